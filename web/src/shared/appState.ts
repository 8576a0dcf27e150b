// State model of the page shell, shared with the host console.
import type { Action } from "./connection";
import type { UserLogin } from "./storage";

export interface SessionUpdate {
  playerState: { sessionId?: string | null; [k: string]: any };
  playlist?: any;
  requestedSongs?: any;
  [k: string]: any;
}

export interface AppState {
  user: UserLogin | null;
  userLoginError: string;
  dumpLoaded: boolean;
  isFirstRun: boolean;
  appVersion: string;
  appPublishVersion: string;
  userPrefs: { requireLocalLogin: boolean; [k: string]: any };
  userId: string | null;
  isCloudConnected: boolean;
  karaokeSessions: SessionUpdate[];
}

export function initialAppState(user: UserLogin | null): AppState {
  return {
    user,
    userLoginError: "",
    dumpLoaded: false,
    isFirstRun: false,
    appVersion: "",
    appPublishVersion: "",
    userPrefs: { requireLocalLogin: true },
    userId: null,
    isCloudConnected: false,
    karaokeSessions: [],
  };
}

/** Takes the app information of the local server. */
export function applyAppInfo(s: AppState, info: any): AppState {
  return {
    ...s,
    isFirstRun: !!info?.isFirstRun,
    appVersion: String(info?.appVersion ?? ""),
    appPublishVersion: String(info?.appPublishVersion ?? ""),
    userPrefs: { ...s.userPrefs, requireLocalLogin: !!info?.useLac },
    dumpLoaded: true,
  };
}

const sessionIdOf = (x: SessionUpdate | undefined | null) => x?.playerState?.sessionId ?? null;

function replaceSession(list: SessionUpdate[], id: string | null, f: (x: SessionUpdate) => SessionUpdate): SessionUpdate[] {
  return list.map((x) => (id !== null && sessionIdOf(x) === id ? f(x) : x));
}

function applyStaffReply(s: AppState, r: Action): AppState {
  const p = r.payload;
  switch (r.type) {
    case "UPDATE_ALL_SESSIONS":
      return Array.isArray(p) ? { ...s, karaokeSessions: p } : s;
    case "JOINED_KVR":
    case "JOINED_STAFF":
      return Array.isArray(p?.sessions) ? { ...s, karaokeSessions: p.sessions } : s;
    case "PLAYER_SESSION_UPDATE": {
      if (!p || typeof p !== "object") return s;
      const id = sessionIdOf(p);
      const found = id !== null && s.karaokeSessions.some((x) => sessionIdOf(x) === id);
      return {
        ...s,
        karaokeSessions: found ? replaceSession(s.karaokeSessions, id, () => p) : [...s.karaokeSessions, p],
      };
    }
    case "NEW_SESSION":
      if (!p?.session || typeof p.prevId !== "string") return s;
      return { ...s, karaokeSessions: replaceSession(s.karaokeSessions, p.prevId, () => p.session) };
    case "UPDATE_PLAYER_VIEW":
      if (!p || typeof p !== "object") return s;
      return { ...s, karaokeSessions: replaceSession(s.karaokeSessions, p.sessionId ?? null, (x) => ({ ...x, playerState: p })) };
    case "UPDATE_SESSION_REQUEST_LIST":
      if (!p?.sessionId) return s;
      return { ...s, karaokeSessions: replaceSession(s.karaokeSessions, p.sessionId, (x) => ({ ...x, requestedSongs: p.playlist })) };
    case "UPDATE_SESSION_PLAYLIST":
      if (!p?.sessionId) return s;
      return { ...s, karaokeSessions: replaceSession(s.karaokeSessions, p.sessionId, (x) => ({ ...x, playlist: p.playlist })) };
    default:
      return s;
  }
}

/** The shell's handling of one action of the local server. */
export function applyShellAction(s: AppState, a: Action): AppState {
  if (!a || typeof a !== "object") return s;
  const p = a.payload;
  switch (a.type) {
    case "FLASH_MESSAGE":
    case "ANNOUNCEMENT":
    case "FEATURE_NOT_ENABLED":
      return s;
    case "START_UP_DUMP": {
      if (!p || typeof p !== "object") return s;
      const info = p.appInfo ?? {};
      return {
        ...s,
        userId: typeof info.userId === "string" && info.userId ? info.userId : s.userId,
        userPrefs: info.userPrefs && typeof info.userPrefs === "object" ? { ...s.userPrefs, ...info.userPrefs } : s.userPrefs,
        isCloudConnected: typeof p.isCloudConnected === "boolean" ? p.isCloudConnected : s.isCloudConnected,
      };
    }
    case "CLOUD_CONNECTION_STATUS":
      return typeof p?.isCloudConnected === "boolean" ? { ...s, isCloudConnected: p.isCloudConnected } : s;
    case "CLOUD_CONNECTION_DUMP": {
      const next = typeof p?.isCloudConnected === "boolean" ? { ...s, isCloudConnected: p.isCloudConnected } : s;
      return Array.isArray(p?.sessions) ? { ...next, karaokeSessions: p.sessions } : next;
    }
    case "CLOUD_RESPONSE_STAFF_ACTION":
      return p && typeof p === "object" ? applyStaffReply(s, p) : s;
    case "REQUESTED_SONGS_UPDATE":
      if (!p?.sessionId) return s;
      return { ...s, karaokeSessions: replaceSession(s.karaokeSessions, p.sessionId, (x) => ({ ...x, playlist: p.playlist })) };
    default:
      return s;
  }
}

/** Whether the shell should ask the relay for the host's sessions. */
export function needsSnapshots(s: AppState): boolean {
  return !!s.userId && s.isCloudConnected && s.karaokeSessions.length === 0;
}

/** The session the player follows: the first of the host's sessions, once it has an id. */
export function chosenSessionId(s: AppState): string | null {
  if (!s.userId) return null;
  const id = s.karaokeSessions[0]?.playerState?.sessionId;
  return typeof id === "string" && id ? id : null;
}
