// State model of the page shell, shared with the host console.
import type { Action } from "./connection";
import { isObject } from "./messages";
import { applyStaffReplyToSessions, sessionIdOf, sessionList, type KaraokeSession } from "./sessions";
import type { UserLogin } from "./storage";

export interface AppState {
  user: UserLogin | null;
  userLoginError: string;
  dumpLoaded: boolean;
  isFirstRun: boolean;
  appVersion: string;
  appPublishVersion: string;
  userPrefs: { requireLocalLogin: boolean };
  userId: string | null;
  isCloudConnected: boolean;
  karaokeSessions: KaraokeSession[];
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
export function applyAppInfo(s: AppState, value: unknown): AppState {
  const info = isObject(value) ? value : {};
  return {
    ...s,
    isFirstRun: !!info.isFirstRun,
    appVersion: String(info.appVersion ?? ""),
    appPublishVersion: String(info.appPublishVersion ?? ""),
    userPrefs: { ...s.userPrefs, requireLocalLogin: !!info.useLac },
    dumpLoaded: true,
  };
}

/** The player page keeps a new session only in place of the one it replaces. */
const SHELL_RULES = { addsUnmatchedNewSession: false };

const withSessions = (s: AppState, list: KaraokeSession[] | null): AppState => (list === null || list === s.karaokeSessions ? s : { ...s, karaokeSessions: list });
const cloudConnected = (p: Record<string, unknown>, s: AppState): boolean => (typeof p.isCloudConnected === "boolean" ? p.isCloudConnected : s.isCloudConnected);

/** The shell's handling of one action of the local server. */
export function applyShellAction(s: AppState, a: Action): AppState {
  if (!a || typeof a !== "object") return s;
  const p = isObject(a.payload) ? a.payload : null;
  switch (a.type) {
    case "FLASH_MESSAGE":
    case "ANNOUNCEMENT":
    case "FEATURE_NOT_ENABLED":
      return s;
    case "START_UP_DUMP": {
      if (!p) return s;
      const info = isObject(p.appInfo) ? p.appInfo : {};
      const prefs = isObject(info.userPrefs) ? info.userPrefs : {};
      return {
        ...s,
        userId: typeof info.userId === "string" && info.userId ? info.userId : s.userId,
        userPrefs: typeof prefs.requireLocalLogin === "boolean" ? { ...s.userPrefs, requireLocalLogin: prefs.requireLocalLogin } : s.userPrefs,
        isCloudConnected: cloudConnected(p, s),
      };
    }
    case "CLOUD_CONNECTION_STATUS":
      return p && typeof p.isCloudConnected === "boolean" ? { ...s, isCloudConnected: p.isCloudConnected } : s;
    case "CLOUD_CONNECTION_DUMP": {
      if (!p) return s;
      const next = typeof p.isCloudConnected === "boolean" ? { ...s, isCloudConnected: p.isCloudConnected } : s;
      return withSessions(next, sessionList(p.sessions));
    }
    case "CLOUD_RESPONSE_STAFF_ACTION":
      return p ? withSessions(s, applyStaffReplyToSessions(s.karaokeSessions, p, SHELL_RULES)) : s;
    case "REQUESTED_SONGS_UPDATE":
      return p ? withSessions(s, applyStaffReplyToSessions(s.karaokeSessions, { type: "UPDATE_SESSION_PLAYLIST", payload: p }, SHELL_RULES)) : s;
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
  return sessionIdOf(s.karaokeSessions[0]);
}
