// Settings: the host's switches, the local password, the account and the danger zone.
import { useState } from "preact/hooks";
import { ConfirmButton, Switch } from "./ui/index";
import type { Ctx } from "./context";
import type { UserPrefs } from "./types";

function Passcode({ ctx }: { ctx: Ctx }) {
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState("");
  const current = ctx.s.localAccessCode ?? "";
  return (
    <div class="passcode">
      <span class="label">Local Password</span>
      {!editing ? (
        <>
          <span class="masked">********</span>
          <button
            onClick={() => {
              setValue(current);
              setEditing(true);
            }}
          >
            Edit
          </button>
        </>
      ) : (
        <>
          <input name="passcode" type="text" value={value} onInput={(e) => setValue(e.currentTarget.value)} />
          <button onClick={() => setEditing(false)}>Cancel</button>
          <button
            class="primary"
            disabled={value === current || value === ""}
            onClick={() => {
              ctx.client.request("UPDATE_LOCAL_PASSCODE", value);
              setEditing(false);
            }}
          >
            Save
          </button>
        </>
      )}
    </div>
  );
}

export function Settings({ ctx }: { ctx: Ctx }) {
  const [danger, setDanger] = useState(false);
  const prefs = ctx.s.userPrefs;
  const flip = (k: keyof UserPrefs, v: boolean) => ctx.client.request("UPDATE_USER_PREFS", { ...prefs, [k]: v });
  return (
    <div class="settings">
      <p class="version">
        version: {ctx.s.appPublishVersion ?? ""} | {ctx.s.appVersion ?? ""}
      </p>
      <Switch label="Serve Library Media" checked={prefs.serveMediaLocal} onChange={(v) => flip("serveMediaLocal", v)} />
      <Switch label="Require password" checked={prefs.requireLocalLogin} onChange={(v) => flip("requireLocalLogin", v)} />
      <Passcode ctx={ctx} />
      <p class="window">Window: {ctx.addresses.httpBase}</p>
      <div class="row">
        <button onClick={() => ctx.shell.openAccount()}> Account </button>
        <button onClick={() => ctx.notifier.clear()}>Clear Announcements</button>
      </div>
      <button class="danger-toggle" onClick={() => setDanger(!danger)}>
        Danger Zone
      </button>
      {danger && (
        <div class="danger-zone">
          <ConfirmButton label="Clear App Token" question="Are you sure?" yes="Clear App Token" onConfirm={() => ctx.client.request("CLEAR_APP_TOKEN")} />
          <ConfirmButton label="Clear Library" question="Are you sure?" yes="Clear Library" onConfirm={() => ctx.client.request("CLEAR_LIBRARY")} />
        </div>
      )}
    </div>
  );
}
