// The player-token login, shown while the session's cloud login is logged out.
import { useEffect, useState } from "preact/hooks";
import { MAKER_API_BASE, NIL_ID } from "../shared/config";

export interface CloudLogin {
  token: string;
  lastCheckin: number;
  accessToken: string;
  userId: string;
  locationId: string;
  isLoggedIn: boolean;
  isLoggingIn: boolean;
  errors: string | null;
}

export async function playerTokenLogin(userId: string, accessToken: string, currentToken: string, fetchFn: typeof fetch = fetch): Promise<{ token?: string; error?: string }> {
  let res: Response;
  try {
    res = await fetchFn(`${MAKER_API_BASE}${NIL_ID}/vuat`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ userId, accessToken, currentToken }),
    });
  } catch {
    return { error: "network error" };
  }
  if (res.status === 401) return { error: "unauthorized" };
  if (!res.ok) return { error: "error" };
  try {
    const body = await res.json();
    if (body && typeof body.token === "string") return { token: body.token };
  } catch {
    /* falls through */
  }
  return { error: "error" };
}

export function PlayerLogin(props: { cloud: CloudLogin; knownUserId: string; knownLocationId: string; onLoggedIn(token: string, userId: string): void }) {
  const [playerForm, setPlayerForm] = useState(false);
  const [fields, setFields] = useState({ userId: "", zqaToken: "", locationId: "", playerName: "", token: "" });
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (f = fields, player = playerForm) => {
    if (busy) return;
    const accessToken = props.cloud.accessToken || (player ? f.token : f.zqaToken);
    const userId = player ? f.playerName || props.knownUserId : f.userId || props.knownUserId;
    setBusy(true);
    const r = await playerTokenLogin(userId, accessToken, props.cloud.token);
    setBusy(false);
    if (r.token) props.onLoggedIn(r.token, userId);
    else setError(r.error ?? "error");
  };

  useEffect(() => {
    const token = props.cloud.accessToken || props.cloud.token;
    if (props.knownUserId && props.knownLocationId && token) submit();
    // Submits when a form opens, with what is known then; later changes wait for the viewer.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [playerForm]);

  const set = (k: keyof typeof fields) => (e: Event) => setFields({ ...fields, [k]: (e.currentTarget as HTMLInputElement).value });
  const onSubmit = (e: Event) => {
    e.preventDefault();
    submit();
  };
  return (
    <div class="playerlogin">
      <button type="button" onClick={() => setPlayerForm(!playerForm)}>
        Switch to {playerForm ? "login" : "player login"}
      </button>
      {playerForm ? (
        <form onSubmit={onSubmit}>
          <label>Location<input name="locationId" value={fields.locationId} onInput={set("locationId")} /></label>
          <label>Name<input name="playerName" value={fields.playerName} onInput={set("playerName")} /></label>
          <label>Token<input name="token" type="password" value={fields.token} onInput={set("token")} /></label>
          <button type="submit">enter</button>
        </form>
      ) : (
        <form onSubmit={onSubmit}>
          <label>UserId<input name="userId" value={fields.userId} onInput={set("userId")} /></label>
          <label>Token<input name="zqaToken" type="password" value={fields.zqaToken} onInput={set("zqaToken")} /></label>
          <button type="submit">enter</button>
        </form>
      )}
      {error && <div class="loginerror">{error}</div>}
    </div>
  );
}
