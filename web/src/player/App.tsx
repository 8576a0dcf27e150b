// The player page's shell: app information, local login, connection and session choice.
import { useEffect, useReducer, useRef } from "preact/hooks";
import {
  applyAppInfo,
  applyShellAction,
  chosenSessionId,
  initialAppState,
  needsSnapshots,
  type AppState,
} from "../shared/appState";
import { nextRequestCmi, numberedRequestFrame, requestFrame, staffCommand, watchStaleLogin, type Action, type PageSocket } from "../shared/connection";
import { isObject } from "../shared/messages";
import { clearLogin, readStoredLogin, storeLogin, type UserLogin } from "../shared/storage";
import type { ServerAddresses } from "../shared/config";
import { ErrorBoundary, SessionView } from "./SessionView";
import { Spinner } from "./widgets";
import { LoginForm } from "../shared/LoginForm";

type Msg = { t: "info"; info: unknown } | { t: "action"; a: Action } | { t: "user"; user: UserLogin } | { t: "loginError"; text: string } | { t: "loggedOut" };

function reduce(s: AppState, m: Msg): AppState {
  switch (m.t) {
    case "info":
      return applyAppInfo(s, m.info);
    case "action":
      return applyShellAction(s, m.a);
    case "user":
      return { ...s, user: m.user, userLoginError: "" };
    case "loginError":
      return { ...s, userLoginError: m.text };
    case "loggedOut":
      return { ...s, user: null };
  }
}

/** Posts the local login; the login reply on success, else the text to show. */
export async function localLogin(url: string, username: string, password: string, fetchFn: typeof fetch = fetch): Promise<{ user?: UserLogin; error?: string }> {
  if (!username || !password) return { error: "Username and password are required" };
  try {
    const res = await fetchFn(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ username, password }),
    });
    let body: unknown = null;
    try {
      body = await res.json();
    } catch {
      body = null;
    }
    if (!isObject(body)) return { error: "Couldn't log in" };
    const { token, message } = body;
    if (res.ok && typeof token === "string") return { user: { ...body, token } };
    if (!res.ok && typeof message === "string") return { error: message };
  } catch {
    /* falls through */
  }
  return { error: "Couldn't log in" };
}

export function App(props: { socket: PageSocket; addresses: ServerAddresses; appInfo: Promise<unknown>; mediaOrigin: string }) {
  const [s, dispatch] = useReducer(reduce, null, () => initialAppState(readStoredLogin()));
  const { socket } = props;
  const sessionRef = useRef<string | null>(null);

  useEffect(() => {
    props.appInfo.then((info) => info && dispatch({ t: "info", info })).catch(() => {});
    const off = socket.onAction((a) => dispatch({ t: "action", a }));
    const onVisible = () => {
      if (document.visibilityState === "visible" && !socket.connected && readStoredLogin()) socket.connect();
    };
    document.addEventListener("visibilitychange", onVisible);
    // A login the server has forgotten (restart, expiry) brings the login form back.
    const offStale = watchStaleLogin(
      socket,
      props.addresses,
      () => readStoredLogin() !== null,
      () => {
        clearLogin();
        dispatch({ t: "loggedOut" });
      },
    );
    return () => {
      off();
      offStale();
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [props.appInfo, props.addresses, socket]);

  useEffect(() => {
    if (s.dumpLoaded) socket.send(requestFrame("GET_START_DUMP"));
  }, [s.dumpLoaded, socket]);

  useEffect(() => {
    if (s.user) socket.connect();
  }, [s.user, socket]);

  // Holds exactly while the user is known, the cloud is connected and no session is listed.
  const wantsSnapshots = needsSnapshots(s);
  useEffect(() => {
    if (!wantsSnapshots || !s.userId) return;
    // The frame and its envelope share their number.
    const cmi = nextRequestCmi();
    socket.send(numberedRequestFrame(cmi, "CLOUD_ACTION", staffCommand(s.userId, s.userId, cmi, "REQUEST_SNAPSHOTS")));
  }, [wantsSnapshots, s.userId, socket]);

  if (!s.dumpLoaded) return <Spinner />;
  if (!s.user) {
    return (
      <LoginForm
        disabled={!s.userPrefs.requireLocalLogin}
        error={s.userLoginError}
        onSubmit={async (u, p) => {
          const r = await localLogin(props.addresses.loginUrl, u, p);
          if (r.user) {
            storeLogin(r.user);
            dispatch({ t: "user", user: r.user });
          } else dispatch({ t: "loginError", text: r.error ?? "Couldn't log in" });
        }}
      />
    );
  }
  // The view keeps the session it was opened with.
  const chosen = chosenSessionId(s);
  if (chosen && !sessionRef.current) sessionRef.current = chosen;
  if (!sessionRef.current || !s.userId) return <Spinner />;
  return (
    <ErrorBoundary>
      <SessionView socket={socket} sessionId={sessionRef.current} hostId={s.userId} mediaOrigin={props.mediaOrigin} />
    </ErrorBoundary>
  );
}
