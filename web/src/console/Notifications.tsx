// The notifications in the bottom right corner.
import { useEffect, useState } from "preact/hooks";
import type { Notifier } from "./notify";

export function Notifications({ notifier }: { notifier: Notifier }) {
  const [shown, setShown] = useState(notifier.shown);
  useEffect(() => notifier.subscribe(() => setShown(notifier.shown)), [notifier]);
  return (
    <div class="toasts" aria-live="polite">
      {shown.map((n) => (
        <div class={"toast " + n.kind} key={n.id} role="status">
          <span class="msg">{n.message}</span>
          <button aria-label="dismiss" onClick={() => notifier.dismiss(n.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
