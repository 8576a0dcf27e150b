// The host console's state and the one function that changes it: every reply of the
// local server and every local event goes through `reduce`. A message that changes
// nothing returns the state it was given, so nothing is redrawn.
import { applyStaffReplyToSessions, type Sessions } from "../shared/sessions";
import { isObject, isPageReply, isQueryResult, type PageReplyTag } from "../shared/messages";
import type { StoredSettings, UserLogin } from "../shared/storage";
import type { Action, ConsoleState, DbSong, DirEntry, MenuState, Pagenation, ScanInfo, SongStored, Songlist, UserPrefs } from "./types";

const LOG = "[KVR REDUCER] ";

export const DEFAULT_USER_PREFS: UserPrefs = {
  serveAdminApp: false,
  serveMediaLocal: false,
  servePlayerApp: false,
  serveSingerApp: false,
  requireLocalLogin: true,
};

export function initialState(user: UserLogin | null, settings: StoredSettings | null): ConsoleState {
  return {
    dirList: [],
    currentDir: null,
    prevDir: "",
    dirPageInfo: null,
    isHome: false,
    homeDir: "",
    fileSeparator: "",
    os: "",
    localNetAddress: null,
    playlists: [],
    songs: null,
    storedSongs: null,
    listPreview: false,
    listAsked: null,
    pendingScans: null,
    sentStoredUpdates: {},
    menuState: "main",
    waitingForDirlist: false,
    waitingForScan: false,
    waitingForCloudSync: false,
    isCloudSyncing: false,
    isCloudConnected: false,
    isWaitingForCloudConnection: false,
    shouldReconnectCloud: false,
    karaokeSessions: null,
    userPrefs: DEFAULT_USER_PREFS,
    user,
    userLoginError: null,
    isLoggingOut: false,
    isFirstRun: settings ? settings.isFirstRun : true,
    shouldShowTutorial: settings ? settings.shouldShowTutorial : false,
    shouldShowOnboarding: null,
    onboardingDone: settings !== null && !settings.isFirstRun,
    appVersion: null,
    appPublishVersion: null,
    localAccessCode: null,
    locationId: null,
    userId: null,
    dbId: null,
    dbVersion: null,
    lastCheckin: null,
    dumpLoaded: false,
  };
}

/** The local events of the page; server replies come as "reply". */
export type ConsoleMsg =
  /** A reply, with the "cmi" of the request it answers (null for an update). */
  | { kind: "reply"; action: Action; cmi?: string | null }
  /** The first rows of a list reply still being read, with its "cmi"; null when that reply could not be read. */
  | { kind: "preview"; action: Action | null; cmi?: string | null }
  /** The song list was asked for under the request number `cmi`. */
  | { kind: "listAsked"; cmi: string }
  /** Stored songs sent with UPDATE_STORED_SONGS under the request number `cmi`. */
  | { kind: "storedUpdateSent"; cmi: string; songs: readonly SongStored[] }
  | { kind: "appInfo"; info: unknown }
  | { kind: "menu"; menu: MenuState }
  | { kind: "waitDir" }
  | { kind: "waitScan" }
  | { kind: "waitSync" }
  | { kind: "login"; user: UserLogin }
  | { kind: "loginError"; message: string }
  | { kind: "logout" }
  | { kind: "firstRunDone" };

const optText = (v: unknown): string | null => (typeof v === "string" ? v : null);
const text = (v: unknown, def: string): string => (typeof v === "string" ? v : def);
const flag = (v: unknown, def: boolean): boolean => (typeof v === "boolean" ? v : def);

/** `s` with the members of `p`; `s` itself when none of them differs. */
function patch(s: ConsoleState, p: Partial<ConsoleState>): ConsoleState {
  for (const k of Object.keys(p) as (keyof ConsoleState)[]) {
    if (!Object.is(s[k], p[k])) return { ...s, ...p };
  }
  return s;
}

function readPrefs(v: unknown, cur: UserPrefs): UserPrefs {
  if (!isObject(v)) return cur;
  const next: UserPrefs = {
    serveMediaLocal: flag(v.serveMediaLocal, cur.serveMediaLocal),
    serveAdminApp: flag(v.serveAdminApp, cur.serveAdminApp),
    serveSingerApp: flag(v.serveSingerApp, cur.serveSingerApp),
    servePlayerApp: flag(v.servePlayerApp, cur.servePlayerApp),
    requireLocalLogin: flag(v.requireLocalLogin, cur.requireLocalLogin),
  };
  return (Object.keys(next) as (keyof UserPrefs)[]).every((k) => next[k] === cur[k]) ? cur : next;
}

/** Entries the folder browser shows: folders, media files and zip archives. */
export function visibleEntries(list: unknown): DirEntry[] {
  if (!Array.isArray(list)) return [];
  return list.filter((e): e is DirEntry => isObject(e) && typeof e.path === "string" && (e.isDir === true || e.isMedia === true || e.fileType === "zip"));
}

function pageOf(v: unknown): Pagenation | null {
  if (!isObject(v)) return null;
  const n = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : 0);
  return { currentPage: n(v.currentPage), pageSize: n(v.pageSize), totalPages: n(v.totalPages), totalItems: n(v.totalItems) };
}

function scanList(v: unknown): ScanInfo[] | null {
  return Array.isArray(v) ? v.filter((x): x is ScanInfo => isObject(x) && typeof x.path === "string") : null;
}

function byId<T extends { id: number }>(list: T[] | null, updates: unknown[]): T[] | null {
  if (!list) return list;
  const map = new Map<number, T>();
  for (const u of updates) if (isObject(u) && typeof u.id === "number") map.set(u.id, u as unknown as T);
  if (map.size === 0) return list;
  let changed = false;
  const next = list.map((x) => {
    const u = map.get(x.id);
    if (u === undefined) return x;
    changed = true;
    return u;
  });
  return changed ? next : list;
}

function applyQueryResult(s: ConsoleState, r: unknown): ConsoleState {
  if (!isQueryResult(r)) {
    console.debug(LOG + "QUERY_RESULT", isObject(r) ? r.type : r);
    return s;
  }
  const p = r.payload;
  switch (r.type) {
    case "SONGS":
      return Array.isArray(p) ? patch(s, { songs: p as DbSong[], listPreview: false }) : s;
    case "SONG_UPDATED":
      return patch(s, { songs: byId(s.songs, [p]) });
    case "SONGS_UPDATED":
      return Array.isArray(p) ? patch(s, { songs: byId(s.songs, p) }) : s;
    case "STORED_SONGS":
      return Array.isArray(p) ? patch(s, { storedSongs: p as SongStored[], listPreview: false }) : s;
    case "SONGLIST":
      return isObject(p) ? patch(s, { playlists: [...s.playlists, p as unknown as Songlist] }) : s;
    case "SONGLISTS":
      return Array.isArray(p) ? patch(s, { playlists: p as Songlist[] }) : s;
    default:
      console.debug(LOG + "QUERY_RESULT", r.type);
      return s;
  }
}

function applyStartUpDump(s: ConsoleState, p: Record<string, unknown>): ConsoleState {
  const info = isObject(p.appInfo) ? p.appInfo : {};
  return patch(s, {
    homeDir: text(p.homeDir, s.homeDir),
    fileSeparator: text(p.fileSeparator, s.fileSeparator),
    os: text(p.os, s.os),
    isFirstRun: flag(info.isFirstRun, s.isFirstRun),
    shouldShowOnboarding: typeof info.needsOnboarding === "boolean" ? info.needsOnboarding && !s.onboardingDone : s.shouldShowOnboarding,
    appVersion: optText(info.appVersion) ?? s.appVersion,
    appPublishVersion: optText(info.appPublishVersion) ?? s.appPublishVersion,
    userPrefs: readPrefs(info.userPrefs, s.userPrefs),
    localAccessCode: "localAccessCode" in info ? optText(info.localAccessCode) : s.localAccessCode,
    locationId: optText(info.locationId) ?? s.locationId,
    userId: optText(info.userId) ?? s.userId,
    dbId: optText(info.dbId) ?? s.dbId,
    dbVersion: info.dbVersion === undefined || info.dbVersion === null ? s.dbVersion : String(info.dbVersion),
    lastCheckin: optText(info.lastCheckin) ?? s.lastCheckin,
    isCloudConnected: flag(p.isCloudConnected, s.isCloudConnected),
    shouldReconnectCloud: flag(p.shouldReconnectCloud, s.shouldReconnectCloud),
    dumpLoaded: true,
  });
}

function cloudFlags(s: ConsoleState, p: Record<string, unknown>): Partial<ConsoleState> {
  return {
    isCloudConnected: flag(p.isCloudConnected, s.isCloudConnected),
    isWaitingForCloudConnection: flag(p.isWaitingForCloudConnection, s.isWaitingForCloudConnection),
    shouldReconnectCloud: flag(p.shouldReconnectCloud, s.shouldReconnectCloud),
  };
}

function withSessions(s: ConsoleState, list: Sessions): ConsoleState {
  return list === s.karaokeSessions ? s : { ...s, karaokeSessions: list };
}

/** What a reply of one tag changes in the state, from its payload. */
type ReplyReducer = (s: ConsoleState, p: unknown) => ConsoleState;

/**
 * The replies the state takes nothing from: the notices go to the notifier (notify.ts),
 * the relay's session replies other than the staff's are the player page's, and the
 * console never asks for the sign-in address, nor waits for the library's change.
 */
export const IGNORED_REPLY_TAGS = [
  "ANNOUNCEMENT",
  "FLASH_MESSAGE",
  "FEATURE_NOT_ENABLED",
  "LIBRARY_WAS_UPDATED",
  "LOGIN_CB_URL",
  "CLOUD_RESPONSE_ACTION",
  "CLOUD_RESPONSE_PLAYER_ACTION",
] as const satisfies readonly PageReplyTag[];
type ReducedReplyTag = Exclude<PageReplyTag, (typeof IGNORED_REPLY_TAGS)[number]>;

const scansReply: ReplyReducer = (s, p) => {
  const list = scanList(p);
  return patch(s, list ? { pendingScans: list, waitingForScan: false } : { waitingForScan: false });
};
const syncEnded: ReplyReducer = (s) => patch(s, { waitingForCloudSync: false, isCloudSyncing: false });

/** Every reply the page knows that is not ignored, by its tag. */
const REPLY_REDUCERS: Record<ReducedReplyTag, ReplyReducer> = {
  LOCAL_NET_ADDRESS: (s, p) => patch(s, { localNetAddress: optText(p) }),
  USER_PREFS: (s, p) => patch(s, { userPrefs: readPrefs(p, s.userPrefs) }),
  DIR_LIST: (s, p) => {
    if (!isObject(p)) return s;
    const dir = text(p.dir, "");
    return {
      ...s,
      dirList: visibleEntries(p.list),
      prevDir: s.currentDir ?? dir,
      currentDir: dir,
      dirPageInfo: pageOf(p.page),
      isHome: dir !== "" && dir === s.homeDir,
      waitingForDirlist: false,
    };
  },
  SCAN_UPDATE: (s, p) => {
    if (!isObject(p) || typeof p.path !== "string") return s;
    const scan = p as unknown as ScanInfo;
    // The server reports a scan's end as an update too; progress that trails it changes nothing.
    const ended = scan.status === "complete" || scan.status === "canceled";
    if (!s.pendingScans || s.pendingScans.length === 0) {
      return { ...s, pendingScans: [{ ...scan, status: ended ? scan.status : "active" }], waitingForScan: false };
    }
    const i = s.pendingScans.findIndex((x) => x.path === scan.path);
    if (i < 0) return patch(s, { waitingForScan: false });
    const cur = s.pendingScans[i];
    const done = cur.status === "complete" || cur.status === "canceled";
    if (done || (cur.processed === scan.processed && cur.total === scan.total && !ended)) return patch(s, { waitingForScan: false });
    const next = s.pendingScans.slice();
    next[i] = ended ? { ...cur, ...scan } : { ...cur, processed: scan.processed, total: scan.total };
    return { ...s, pendingScans: next, waitingForScan: false };
  },
  HOME_DIR: (s, p) => patch(s, { homeDir: text(p, s.homeDir) }),
  DIR_INFO: (s, p) => {
    if (!isObject(p)) return s;
    return patch(s, { homeDir: text(p.homeDir, s.homeDir), fileSeparator: text(p.fileSeparator, s.fileSeparator), os: text(p.os, s.os) });
  },
  START_UP_DUMP: (s, p) => (isObject(p) ? applyStartUpDump(s, p) : s),
  SCAN_INFO: scansReply,
  PENDING_SCANS: scansReply,
  QUERY_RESULT: applyQueryResult,
  SYNC_STARTED: (s) => patch(s, { waitingForCloudSync: false, isCloudSyncing: true }),
  SYNC_FAILED: syncEnded,
  SYNC_COMPLETE: syncEnded,
  CLOUD_CONNECTION_STATUS: (s, p) => (isObject(p) ? patch(s, cloudFlags(s, p)) : s),
  CLOUD_CONNECTION_DUMP: (s, p) => {
    if (!isObject(p)) return s;
    const flags = cloudFlags(s, p);
    return patch(s, Array.isArray(p.sessions) ? { ...flags, karaokeSessions: applyStaffReplyToSessions(s.karaokeSessions, { type: "UPDATE_ALL_SESSIONS", payload: p.sessions }) } : flags);
  },
  REQUESTED_SONGS_UPDATE: (s, p) => {
    if (!isObject(p)) return s;
    return withSessions(s, applyStaffReplyToSessions(s.karaokeSessions, { type: "UPDATE_SESSION_PLAYLIST", payload: p }));
  },
  CLOUD_RESPONSE_STAFF_ACTION: (s, p) => (isObject(p) ? withSessions(s, applyStaffReplyToSessions(s.karaokeSessions, p)) : s),
};

/** The tags of the replies that change the state. */
export const REDUCED_REPLY_TAGS = Object.keys(REPLY_REDUCERS) as readonly ReducedReplyTag[];

const isReduced = (tag: string): tag is ReducedReplyTag => Object.hasOwn(REPLY_REDUCERS, tag);
const isIgnored = (tag: string) => (IGNORED_REPLY_TAGS as readonly string[]).includes(tag);

/** Applies one reply of the local server. */
export function applyReply(s: ConsoleState, action: Action): ConsoleState {
  if (isPageReply(action) && isReduced(action.type)) return REPLY_REDUCERS[action.type](s, action.payload);
  if (!isIgnored(String(action.type))) console.debug(LOG + "Unhandled action type: " + String(action.type));
  return s;
}

/**
 * The answer to a stored-song edit: a count says they were stored, and the held list
 * shows them; any other answer (a failure) leaves the list as it was.
 */
function answerStoredUpdate(s: ConsoleState, cmi: string | null | undefined, a: Action): ConsoleState {
  if (!cmi || a.type !== "QUERY_RESULT" || !Object.hasOwn(s.sentStoredUpdates, cmi)) return s;
  const { [cmi]: songs, ...rest } = s.sentStoredUpdates;
  const stored = isObject(a.payload) && a.payload.type === "COUNT";
  return { ...s, sentStoredUpdates: rest, storedSongs: stored ? byId(s.storedSongs, songs as unknown[]) : s.storedSongs };
}

/**
 * The first rows of a list reply, shown while no list is: a list already shown stays until
 * the whole reply replaces it. A preview whose reply could not be read is taken back.
 */
function applyPreview(s: ConsoleState, a: Action | null): ConsoleState {
  if (a === null) return s.listPreview ? patch(s, { songs: null, storedSongs: null, listPreview: false }) : s;
  if (s.songs !== null || s.storedSongs !== null || a.type !== "QUERY_RESULT") return s;
  const r = a.payload;
  if (!isObject(r) || (r.type !== "SONGS" && r.type !== "STORED_SONGS")) return s;
  const next = applyQueryResult(s, r);
  return next === s ? s : { ...next, listPreview: true };
}

/** The song list asked for is no longer awaited once its answer came, read or not. */
function listAnswered(s: ConsoleState, cmi: string | null | undefined): ConsoleState {
  return cmi && cmi === s.listAsked ? { ...s, listAsked: null } : s;
}

export function reduce(s: ConsoleState, m: ConsoleMsg): ConsoleState {
  switch (m.kind) {
    case "reply": {
      const next = answerStoredUpdate(applyReply(s, m.action), m.cmi, m.action);
      return m.action.type === "QUERY_RESULT" ? listAnswered(next, m.cmi) : next;
    }
    case "preview": {
      const next = applyPreview(s, m.action);
      return m.action === null ? listAnswered(next, m.cmi) : next;
    }
    case "listAsked":
      return patch(s, { listAsked: m.cmi });
    case "storedUpdateSent":
      return { ...s, sentStoredUpdates: { ...s.sentStoredUpdates, [m.cmi]: m.songs } };
    case "appInfo": {
      if (!isObject(m.info)) return s;
      const i = m.info;
      return patch(s, {
        isFirstRun: flag(i.isFirstRun, s.isFirstRun),
        // Known here already, so the login form is not shown first and then replaced by the welcome.
        shouldShowOnboarding: typeof i.needsOnboarding === "boolean" && s.shouldShowOnboarding === null ? i.needsOnboarding && !s.onboardingDone : s.shouldShowOnboarding,
        appVersion: optText(i.appVersion) ?? s.appVersion,
        appPublishVersion: optText(i.appPublishVersion) ?? s.appPublishVersion,
        userPrefs: readPrefs({ requireLocalLogin: i.useLac }, s.userPrefs),
        dumpLoaded: true,
      });
    }
    case "menu":
      return patch(s, { menuState: m.menu });
    case "waitDir":
      return patch(s, { waitingForDirlist: true });
    case "waitScan":
      return patch(s, { waitingForScan: true });
    case "waitSync":
      return patch(s, { waitingForCloudSync: true });
    case "login":
      return { ...s, user: m.user, userLoginError: null };
    case "loginError":
      return patch(s, { userLoginError: m.message });
    case "logout":
      return patch(s, { user: null, isLoggingOut: false });
    case "firstRunDone":
      return patch(s, { isFirstRun: false, shouldShowTutorial: false, shouldShowOnboarding: false, onboardingDone: true });
  }
}
