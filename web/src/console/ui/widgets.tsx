// Small building blocks of the console's screens.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";

export function Spinner({ small }: { small?: boolean }) {
  return (
    <div class={small ? "spinner-inline" : "spinner-wrap"}>
      <div class="spinner" />
    </div>
  );
}

export function Modal(props: { title?: string; children: ComponentChildren; onClose?: () => void; class?: string }) {
  return (
    <div class="modal-back" onClick={(e) => e.target === e.currentTarget && props.onClose?.()}>
      <div class={"modal " + (props.class ?? "")} role="dialog">
        {props.title && <h3>{props.title}</h3>}
        {props.children}
      </div>
    </div>
  );
}

/** A button that asks before it acts. */
export function ConfirmButton(props: { label: string; question?: string; yes?: string; no?: string; onConfirm: () => void; class?: string; disabled?: boolean }) {
  const [asking, setAsking] = useState(false);
  if (!asking) {
    return (
      <button class={props.class} disabled={props.disabled} onClick={() => setAsking(true)}>
        {props.label}
      </button>
    );
  }
  return (
    <span class="confirm">
      {props.question && <span class="question">{props.question}</span>}
      <button
        class="danger"
        onClick={() => {
          setAsking(false);
          props.onConfirm();
        }}
      >
        {props.yes ?? "Confirm"}
      </button>
      <button onClick={() => setAsking(false)}>{props.no ?? "Cancel"}</button>
    </span>
  );
}

export function Switch(props: { label: string; checked: boolean; disabled?: boolean; onChange?: (v: boolean) => void }) {
  return (
    <label class={"switch" + (props.disabled ? " disabled" : "")}>
      <input type="checkbox" role="switch" checked={props.checked} disabled={props.disabled} onChange={(e) => props.onChange?.(e.currentTarget.checked)} />
      <span class="track" />
      <span class="label">{props.label}</span>
    </label>
  );
}
