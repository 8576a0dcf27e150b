// The host console: start-up, login, the socket and the main layout.
import { useEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import type { ServerAddresses } from "../shared/config";
import type { UnitRequest } from "../shared/messages";
import { watchStaleLogin, type PageSocket } from "../shared/connection";
import { clearLogin, readStoredLogin, readStoredSettings, storeLogin, storeSettings } from "../shared/storage";
import { Spinner } from "./ui/index";
import { ConsoleClient } from "./client";
import type { Ctx } from "./context";
import { Layout } from "./Layout";
import { loadGrid } from "./Library";
import { logout, postLogin } from "./login";
import { Notifications } from "./Notifications";
import { failureNoteOf, noteOf, Notifier } from "./notify";
import type { Shell } from "./shell";
import { initialState, reduce } from "./state";
import { Onboarding, Welcome } from "./Start";
import { LoginForm } from "../shared/LoginForm";
import type { Action, MenuState } from "./types";

export const START_REQUESTS: readonly UnitRequest[] = ["GET_LOCAL_ADDRESS", "GET_START_DUMP", "GET_ALL_SONGS_ORDER_BY_ARTIST", "GET_SONGLISTS"];

export interface AppProps {
  socket: PageSocket;
  addresses: ServerAddresses;
  shell: Shell;
  /** The welcome screen's message when the page was opened after a failed sign-in. */
  signInError: string | null;
  fetchFn?: typeof fetch;
}

export function App(props: AppProps) {
  const { socket, addresses } = props;
  const fetchFn = props.fetchFn ?? fetch;
  const [s, dispatch] = useReducer(reduce, null, () => initialState(readStoredLogin(), readStoredSettings()));
  const client = useMemo(() => new ConsoleClient(socket), [socket]);
  const notifier = useMemo(() => new Notifier(), []);
  const [connected, setConnected] = useState(socket.connected);
  const [dark, setDark] = useState(true);
  const menuRef = useRef<MenuState>(s.menuState);
  menuRef.current = s.menuState;
  // The song list asked for and not yet answered, and whether it went out on an open
  // socket: a reply lost with its connection is asked for again on the next one.
  const listAsked = useRef<{ cmi: string; sent: boolean } | null>(null);
  const askList = useMemo(
    () => () => {
      const sent = socket.connected;
      const cmi = client.request("GET_ALL_SONGS_ORDER_BY_ARTIST");
      listAsked.current = { cmi, sent };
      dispatch({ kind: "listAsked", cmi });
    },
    [socket, client],
  );

  useEffect(() => {
    const offAction = socket.onAction((a, cmi) => {
      const action = a as Action;
      if (cmi !== null && cmi === listAsked.current?.cmi && action.type === "QUERY_RESULT") listAsked.current = null;
      const note = noteOf(action);
      if (note) {
        notifier.add(note);
        return;
      }
      const failure = failureNoteOf(action);
      if (failure) notifier.add(failure);
      dispatch({ kind: "reply", action, cmi });
    });
    const offPreview = socket.onPreview((action, cmi) => dispatch({ kind: "preview", action: action as Action | null, cmi }));
    // What the console shows of the server's own state (switches, passcode, cloud link,
    // scans) was told to it while it was connected: after a lost connection (a restart
    // of the server, a dropped network) it asks for it again.
    let opened = socket.connected;
    const offStatus = socket.onStatus((up) => {
      setConnected(up);
      if (!up) return;
      if (opened) {
        client.request("GET_START_DUMP");
        client.request("GET_SCANS_UPDATE");
        if (listAsked.current?.sent) askList();
        else if (listAsked.current) listAsked.current.sent = true;
      }
      opened = true;
    });
    const offStale = watchStaleLogin(
      socket,
      addresses,
      () => readStoredLogin() !== null,
      () => {
        clearLogin();
        dispatch({ kind: "logout" });
      },
      fetchFn,
    );
    const onVisible = () => {
      if (document.visibilityState !== "visible") return;
      if (!socket.connected && readStoredLogin()) socket.connect();
      if (menuRef.current === "scanner") client.request("GET_SCANS_UPDATE");
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      offAction();
      offPreview();
      offStatus();
      offStale();
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [socket, client, notifier, addresses, fetchFn, askList]);

  useEffect(() => {
    fetchFn(addresses.appInfoUrl)
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error("status " + r.status))))
      .then((info: unknown) => dispatch({ kind: "appInfo", info }))
      .catch((e: unknown) => console.error("start-up information failed", e instanceof Error ? e.message : e));
  }, [addresses, fetchFn]);

  const started = useRef(false);
  useEffect(() => {
    if (!s.dumpLoaded || started.current) return;
    started.current = true;
    for (const t of START_REQUESTS) {
      if (t === "GET_ALL_SONGS_ORDER_BY_ARTIST") askList();
      else client.request(t);
    }
  }, [s.dumpLoaded, client, askList]);

  const hasUser = s.user !== null;
  useEffect(() => {
    if (s.dumpLoaded && hasUser) socket.connect();
  }, [s.dumpLoaded, hasUser, socket]);

  useEffect(() => {
    document.documentElement.classList.toggle("light", !dark);
  }, [dark]);

  const hasSongs = s.songs !== null || s.storedSongs !== null;
  const hasStored = s.storedSongs !== null;
  useEffect(() => {
    if (hasSongs) void loadGrid(hasStored);
  }, [hasSongs, hasStored]);

  const select = (menu: MenuState) => {
    if (menu === "scanner") {
      dispatch({ kind: "waitDir" });
      // The folder last shown; the drive list shows as the empty folder.
      client.request("LIST_DIR", s.currentDir === "" ? "__DRIVES__" : (s.currentDir ?? (s.prevDir || "__HOME__")));
    } else if (menu === "library") askList();
    else if (menu === "playlist") client.request("GET_SONGLISTS");
    dispatch({ kind: "menu", menu });
  };

  const ctx: Ctx = { s, dispatch, client, connected, addresses, shell: props.shell, notifier, select };

  const body = (() => {
    if (!s.dumpLoaded) return <Spinner />;
    if (props.signInError !== null) {
      return <Welcome message={props.signInError} isFirstRun={s.isFirstRun} httpBase={addresses.httpBase} version={s.appVersion} publishVersion={s.appPublishVersion} />;
    }
    if (s.shouldShowOnboarding) {
      return (
        <Onboarding
          onDone={() => {
            storeSettings({ isFirstRun: false, shouldShowTutorial: false });
            dispatch({ kind: "firstRunDone" });
            client.request("GET_START_DUMP");
          }}
        />
      );
    }
    if (!s.user) {
      return (
        <LoginForm
          userPlaceholder="username"
          disabled={!s.userPrefs.requireLocalLogin}
          error={s.userLoginError}
          onSubmit={async (u, p) => {
            const r = await postLogin(addresses.loginUrl, u, p, fetchFn);
            if ("user" in r) {
              storeLogin(r.user);
              dispatch({ kind: "login", user: r.user });
            } else dispatch({ kind: "loginError", message: r.error.message ?? "Couldn't log in" });
          }}
        />
      );
    }
    return (
      <Layout
        ctx={ctx}
        dark={dark}
        onTheme={() => setDark(!dark)}
        onLogout={() => {
          void logout(addresses.loginUrl, fetchFn);
          clearLogin();
          dispatch({ kind: "logout" });
        }}
      />
    );
  })();

  return (
    <>
      {body}
      <Notifications notifier={notifier} />
    </>
  );
}
