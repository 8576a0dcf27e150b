// The frames the pages exchange with the local server over the WebSocket.
import type { KaraokeSession, PlayerOptions, PlaylistView, StaffPlayerView } from "./sessions";

/** Any JSON value. */
export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };

/** The "action" of a frame: a tag, a payload and, on relay messages, a kind. */
export interface WireAction {
  type?: string;
  kind?: string;
  payload?: unknown;
}

/** The paging of a listing. */
export interface Pagenation {
  currentPage: number;
  pageSize: number;
  totalPages: number;
  totalItems: number;
}

/** The host's switches as a request sets them: the switches named are changed. */
export interface UserPrefsUpdate {
  serveMediaLocal?: boolean;
  serveAdminApp?: boolean;
  serveSingerApp?: boolean;
  servePlayerApp?: boolean;
  requireLocalLogin?: boolean;
}

/** How a scan treats a zip archive: an action, and the folder for those that unpack into one. */
export interface ZipFileStrategy {
  action: string;
  payload?: string;
}

/** The payload of "SCAN_DIR". */
export interface ScanRequest {
  /** The folder listed last; none before any listing, when no scan is offered. */
  path: string | null;
  parseFormat?: string | null;
  zipfileStrategy?: ZipFileStrategy | null;
}

/** A song row's new names, as the songs grid sends them. */
export interface DbSongUpdate {
  id: number;
  artist: string;
  title: string;
  album: string;
  year: string;
  track: string;
  genre: string;
}

/** A stored song's new fields: those given are changed. */
export interface SongStoredUpdate {
  id: number;
  title?: string;
  titleNorm?: string;
  album?: string;
  year?: string;
  track?: string;
  genre?: string;
  altTitle?: string;
  altArtist?: string;
  artistName?: string;
  artistNorm?: string;
  media?: Record<string, unknown> | null;
}

/** A song list to insert (id null) or to update; "songs" are song ids. */
export interface SonglistUpdate {
  id: number | null;
  name: string;
  tags: string[] | null;
  songs: number[] | null;
}

/** Which songs a direct library query returns, and their payloads. */
export interface SearchDirectiveMap {
  NONE: undefined;
  BY_ARTIST: undefined;
  ARTIST_NAME: string;
  ARTIST_ID: number;
  BY_TITLE: undefined;
  TITLE_NAME: string;
  NEW_SONG_TYPE: undefined;
}

/** The requests of the local server's vocabulary and their payloads; undefined for a request without data. */
export interface PageRequests {
  JOIN: { username: string };
  DISCONNECT: string | null;
  ACK: number;
  CLOUD_CONNECT: string;
  SET_SHOULD_CONNECT_CLOUD: boolean;
  SYNC: undefined;
  GET_START_DUMP: undefined;
  UPDATE_USER_PREFS: UserPrefsUpdate;
  UPDATE_LOCAL_PASSCODE: string;
  GET_LOGIN_CB_URL: undefined;
  CLEAR_APP_TOKEN: undefined;
  CLEAR_CLOUD_SONGS: undefined;
  CLEAR_LIBRARY: undefined;
  GET_LOCAL_ADDRESS: undefined;
  GET_HOME_DIR: undefined;
  GET_DIR_INFO: undefined;
  /** A folder, "__HOME__" or "__DRIVES__". */
  LIST_DIR: string;
  GET_LETTER_DRIVES: undefined;
  SCAN_DIR: ScanRequest;
  GET_SCANS_UPDATE: undefined;
  CANCEL_SCAN_DIR: string;
  CLEAR_SCAN_DIR: string;
  GET_SONG_BY_ID: number;
  GET_SONG_BY_HASH: string;
  GET_SONGS_BY_NAME: string;
  GET_ALL_SONGS_BY_ARTIST_NAME: string;
  GET_ALL_SONGS_BY_ARTIST_ID: number;
  GET_ALL_SONGS: undefined;
  GET_ALL_SONGS_ORDER_BY_ARTIST: undefined;
  GET_ALL_SONGS_ORDER_BY_TITLE: undefined;
  GET_ALL_SONGS_DIRECT: Tagged<SearchDirectiveMap>;
  GET_SONGLISTS: undefined;
  GET_SONGLIST_BY_ID: number;
  INSERT_SONGLIST: SonglistUpdate;
  UPDATE_SONGLIST: SonglistUpdate;
  GENERATE_BACKUP_FILE: undefined;
  PARSE_BACK_FILE: string;
  PARSE_CSV: string;
  UPDATE_SONG: DbSongUpdate;
  UPDATE_SONGS: DbSongUpdate[];
  UPDATE_STORED_SONG: SongStoredUpdate;
  UPDATE_STORED_SONGS: SongStoredUpdate[];
  /** A session command in its envelope, passed on to the cloud. */
  CLOUD_ACTION: SessionEnvelope;
}
export type PageRequest = keyof PageRequests;
/** The requests without data. */
export type UnitRequest = { [T in PageRequest]: PageRequests[T] extends undefined ? T : never }[PageRequest];

/** Every request tag, as a list. */
export const PAGE_REQUEST_TAGS = Object.keys({
  JOIN: true,
  DISCONNECT: true,
  ACK: true,
  CLOUD_CONNECT: true,
  SET_SHOULD_CONNECT_CLOUD: true,
  SYNC: true,
  GET_START_DUMP: true,
  UPDATE_USER_PREFS: true,
  UPDATE_LOCAL_PASSCODE: true,
  GET_LOGIN_CB_URL: true,
  CLEAR_APP_TOKEN: true,
  CLEAR_CLOUD_SONGS: true,
  CLEAR_LIBRARY: true,
  GET_LOCAL_ADDRESS: true,
  GET_HOME_DIR: true,
  GET_DIR_INFO: true,
  LIST_DIR: true,
  GET_LETTER_DRIVES: true,
  SCAN_DIR: true,
  GET_SCANS_UPDATE: true,
  CANCEL_SCAN_DIR: true,
  CLEAR_SCAN_DIR: true,
  GET_SONG_BY_ID: true,
  GET_SONG_BY_HASH: true,
  GET_SONGS_BY_NAME: true,
  GET_ALL_SONGS_BY_ARTIST_NAME: true,
  GET_ALL_SONGS_BY_ARTIST_ID: true,
  GET_ALL_SONGS: true,
  GET_ALL_SONGS_ORDER_BY_ARTIST: true,
  GET_ALL_SONGS_ORDER_BY_TITLE: true,
  GET_ALL_SONGS_DIRECT: true,
  GET_SONGLISTS: true,
  GET_SONGLIST_BY_ID: true,
  INSERT_SONGLIST: true,
  UPDATE_SONGLIST: true,
  GENERATE_BACKUP_FILE: true,
  PARSE_BACK_FILE: true,
  PARSE_CSV: true,
  UPDATE_SONG: true,
  UPDATE_SONGS: true,
  UPDATE_STORED_SONG: true,
  UPDATE_STORED_SONGS: true,
  CLOUD_ACTION: true,
} satisfies Record<PageRequest, true>) as PageRequest[];

/** The data of a request after its tag: none for a request without data; a listing may name its page. */
export type RequestArgs<T extends PageRequest> = PageRequests[T] extends undefined ? [] : [payload: PageRequests[T], page?: Pagenation | null];

/** A request of the local server's vocabulary, as the pages send it; "page" only for a paged listing. */
export interface RequestFrame {
  cmi: string;
  cst: number;
  action: Tagged<PageRequests>;
  page: Pagenation | null;
}

/** The tags of the local server's replies and updates to the pages. */
export const PAGE_REPLY_TAGS = [
  "DIR_LIST",
  "ANNOUNCEMENT",
  "HOME_DIR",
  "LOCAL_NET_ADDRESS",
  "DIR_INFO",
  "LIBRARY_WAS_UPDATED",
  "QUERY_RESULT",
  "SCAN_INFO",
  "SCAN_UPDATE",
  "PENDING_SCANS",
  "SYNC_STARTED",
  "SYNC_FAILED",
  "SYNC_COMPLETE",
  "FLASH_MESSAGE",
  "FEATURE_NOT_ENABLED",
  "START_UP_DUMP",
  "USER_PREFS",
  "LOGIN_CB_URL",
  "CLOUD_CONNECTION_STATUS",
  "CLOUD_CONNECTION_DUMP",
  "CLOUD_RESPONSE_ACTION",
  "CLOUD_RESPONSE_PLAYER_ACTION",
  "CLOUD_RESPONSE_STAFF_ACTION",
  "REQUESTED_SONGS_UPDATE",
] as const;
export type PageReplyTag = (typeof PAGE_REPLY_TAGS)[number];

/** The tags of a QUERY_RESULT's own result. */
export const QUERY_RESULT_TAGS = [
  "SUCCESS",
  "FAILURE",
  "COUNT",
  "INSERTED",
  "INSERTED_SONGS",
  "SONG",
  "SONGS",
  "STORED_SONGS",
  "SONGLIST",
  "SONGLISTS",
  "SONGLIST_INSERTED",
  "SONG_UPDATED",
  "SONGS_UPDATED",
  "NOOP",
] as const;
export type QueryResultTag = (typeof QUERY_RESULT_TAGS)[number];

/**
 * A reply or update of the local server, or a query's result, by its tag. The payload is
 * the server's record, but what a page takes of it is checked where it is taken.
 */
export interface TaggedOf<T extends string> {
  type: T;
  payload?: unknown;
}
export type PageReply = TaggedOf<PageReplyTag>;
export type QueryResult = TaggedOf<QueryResultTag>;

const isTagOf =
  <T extends string>(tags: readonly T[]) =>
  (v: unknown): v is TaggedOf<T> =>
    isObject(v) && typeof v.type === "string" && (tags as readonly string[]).includes(v.type);
/** Whether a value is a reply of the local server by its tag. */
export const isPageReply = isTagOf(PAGE_REPLY_TAGS);
/** Whether a value is a query's result by its tag. */
export const isQueryResult = isTagOf(QUERY_RESULT_TAGS);

/** A frame of the local server: a reply or an update. */
export interface ReplyFrame {
  mid: number;
  cst: number;
  cmi: string | null;
  action: WireAction;
  wantsAck: boolean;
}

/** A session message in its relay envelope. */
export interface SessionEnvelope<T extends string = string, P = unknown> {
  senderId: string;
  destId: string;
  msg: { type: T; payload?: P; kind: "player" | "staff" };
  sentAt: number;
  cmi: string;
}

// The records and enums that the session messages carry, as the server's codecs write them.

/** A session's kind. */
export type SessionMode = "byoPlayer" | "yTPlayer" | "kFPlayer" | "std" | "stdOpen" | "vq" | "requestOnly" | "slideShow" | "disabled" | "other";
/** The order in which the singers' songs are lined up. */
export type PlaylistMode = "std" | "sinceLastSang" | "random" | "surprise";
/** What the player does when a song ends. */
export type OnSongEnd = "pause" | "autoplay" | { countdown: number };
/** Where the player's media come from (an option; the player follows its media server). */
export type MediaMode = "local" | "cloud" | "cloudA" | "cloudG" | { remote: string };
/** The player's play state. */
export type PlayState = "playing" | "paused" | "idle" | "ready" | "loading" | "error";

export const PLAY_STATES: readonly PlayState[] = ["playing", "paused", "idle", "ready", "loading", "error"];
export const SESSION_MODE_TAGS: readonly SessionMode[] = ["byoPlayer", "yTPlayer", "kFPlayer", "std", "stdOpen", "vq", "requestOnly", "slideShow", "disabled", "other"];

/** A session's player options, every key as the server writes it. */
export interface PlayerOptionsRecord {
  displayName: string;
  sessionMode: SessionMode;
  showPlaylist: boolean;
  showMarquee: boolean;
  showQrcode: boolean;
  showUrl: boolean;
  showJoinCode: boolean;
  showInfobar: boolean;
  showVolume: boolean;
  showControls: boolean;
  showProgress: boolean;
  showOverlay: boolean;
  showSlideshow: boolean;
  showAnnouncements: boolean;
  allowMessages: boolean;
  bgColor: string | null;
  maxSongListLength: number;
  screensaverImg: string | null;
  overlayImg: string | null;
  slides: string[] | null;
  mediaMode: MediaMode;
  guestAppUrl: string | null;
  onSongEnd: OnSongEnd;
  styles: string | null;
}

/** A song as a session refers to it. */
export interface SongRecord {
  index: string;
  id: string;
  title: string;
  titleNorm: string;
  artist: string;
  album: string | null;
  duration: number;
}

/** A guest's request of a song; playlists and the player's songs are made of them. */
export interface RequestedSongRecord {
  id: string;
  song: SongRecord;
  requestedAtS: number;
  guestName: string;
  guestId: string;
  guestNote: string | null;
  guestLastSingTimeS: number;
  guestLastRequestTimeS: number;
  status: "pending" | "nonLibRequest" | "accepted" | "rejected" | "skipped" | "played";
  updatedAtS: number;
}

/** The payload of "STAFF_JOIN" and "STAFF_JOIN_WITH_SESSION". */
export interface StaffJoin {
  userId: string;
  username: string;
  token: string;
  locationId: string;
}

/** The payload of "KOVIRA_JOIN". */
export interface KvrJoin {
  userId: string;
  username: string;
  token: string;
  previousToken: string | null;
}

/** The payload of "ACCEPT_REQUEST", "REJECT_REQUEST" and "REMOVE_SONG": the request's id and its song's id. */
export interface RequestedSongAction {
  sessionId: string;
  songRequestId: string;
  songId: string;
}

/** The staff commands to a session and their payloads; undefined for a command without data. */
export interface StaffCommands {
  STAFF_JOIN: StaffJoin;
  STAFF_JOIN_WITH_SESSION: StaffJoin;
  CREATE_DEFAULT_SESSION: undefined;
  KOVIRA_JOIN: KvrJoin;
  UPDATE_MEDIA_SERVER_URL: string;
  PLAY: undefined;
  PAUSE: undefined;
  STOP: undefined;
  NEXT: undefined;
  VOLUME: number;
  REQUEST_SNAPSHOTS: undefined;
  REQUEST_SONG: RequestedSongRecord;
  REQUEST_SONG_NEXT: RequestedSongRecord;
  NEW_SESSION: undefined;
  UPDATE_SESSION_CODE: string;
  NEW_SESSION_CODE: undefined;
  SKIP_SONGS: number;
  UPDATE_PLAYLIST: RequestedSongRecord[];
  UPDATE_PLAYLIST_LAST_UP: RequestedSongRecord;
  UPDATE_SETTINGS: PlayerOptionsRecord;
  UPDATE_DISPLAY_NAME: string;
  SHOW_QRCODE: boolean;
  SHOW_URL: boolean;
  SHOW_JOINCODE: boolean;
  SHOW_VOLUME: boolean;
  SHOW_PLAYLIST: boolean;
  SHOW_MARQUEE: boolean;
  SHOW_INFOBAR: boolean;
  SHOW_ANNOUNCEMENTS: boolean;
  SHOW_CONTROLS: boolean;
  SHOW_PROGRESS: boolean;
  SHOW_OVERLAY: boolean;
  ACCEPT_MESSAGES: boolean;
  UPDATE_PLAY_LIST_MAX_LENGTH: number;
  UPDATE_ON_SONG_END: OnSongEnd;
  CLOSE_SESSION: undefined;
  UPDATE_SESSION_MODE: SessionMode;
  UPDATE_PLAYLIST_MODE: PlaylistMode;
  REJECT_REQUEST: RequestedSongAction;
  ACCEPT_REQUEST: RequestedSongAction;
  CLEAR_REQUEST_LIST: undefined;
  CLEAR_PLAYLIST: undefined;
  REMOVE_SONG: RequestedSongAction;
  PLAY_RANDOM: undefined;
  PING: undefined;
}
export type StaffCommand = keyof StaffCommands;

/** The staff commands that set one display switch. */
export type SwitchCommand = { [T in StaffCommand]: StaffCommands[T] extends boolean ? T : never }[StaffCommand];

/** The payload argument of a command: none for a command without data, else exactly one. */
export type PayloadArgs<M, T extends keyof M> = M[T] extends undefined ? [] : [payload: M[T]];

/** The cloud's replies to the host console and their payloads; undefined for a reply without data. */
export interface StaffReplies {
  OK: undefined;
  PONG: undefined;
  JOINED_STAFF: { id: string; sessions: KaraokeSession[] };
  JOIN_STAFF_ERROR: string;
  JOINED_KVR: { id: string; sessions: KaraokeSession[] };
  JOIN_KVR_ERROR: string;
  CONNECTION_CLOSED: string | null;
  UPDATE_PLAYER_VIEW: StaffPlayerView;
  UPDATE_SESSION_REQUEST_LIST: { sessionId: string; playlist: PlaylistView };
  UPDATE_SESSION_PLAYLIST: { sessionId: string; playlist: PlaylistView };
  PLAYER_SESSION_UPDATE: KaraokeSession;
  UPDATE_PLAYER_OPTIONS: { sessionId: string; options: PlayerOptions };
  NEW_SESSION: { prevId: string; session: KaraokeSession };
  UPDATE_ALL_SESSIONS: KaraokeSession[];
}
export type StaffReplyTag = keyof StaffReplies;

/** One value of a tag-to-payload map as a message: {"type": tag} or {"type": tag, "payload": value}. */
export type Tagged<M> = { [T in keyof M]: M[T] extends undefined ? { type: T; payload?: undefined } : { type: T; payload: M[T] } }[keyof M];
/** A staff reply of the cloud, as the server relays it in CLOUD_RESPONSE_STAFF_ACTION. */
export type StaffReply = Tagged<StaffReplies>;

const STAFF_REPLY_TAGS: Record<StaffReplyTag, true> = {
  OK: true,
  PONG: true,
  JOINED_STAFF: true,
  JOIN_STAFF_ERROR: true,
  JOINED_KVR: true,
  JOIN_KVR_ERROR: true,
  CONNECTION_CLOSED: true,
  UPDATE_PLAYER_VIEW: true,
  UPDATE_SESSION_REQUEST_LIST: true,
  UPDATE_SESSION_PLAYLIST: true,
  PLAYER_SESSION_UPDATE: true,
  UPDATE_PLAYER_OPTIONS: true,
  NEW_SESSION: true,
  UPDATE_ALL_SESSIONS: true,
};

/**
 * The staff reply of a value, by its tag; undefined for a value that is no object or
 * whose tag is none of the replies. The server reads every reply it relays with its
 * codecs and writes it again, so the payload has its record's form; what the pages
 * take of it is still checked where they take it.
 */
export function staffReplyOf(v: unknown): StaffReply | undefined {
  if (!isObject(v) || typeof v.type !== "string" || !Object.hasOwn(STAFF_REPLY_TAGS, v.type)) return undefined;
  return v as StaffReply;
}

/** The reports a player sends when a song's media fails. */
export type ErrorReportText = "MEDIA NOT FOUND" | "MEDIA NOT SUPPORTED";

/** The player's commands to its session and their payloads. */
export interface PlayerCommands {
  REQUEST_SNAPSHOT: undefined;
  PLAYER_JOIN: { locationId: string; playerId: string; token: string; sessionCode: null };
  PLAYER_PLAY: undefined;
  ON_SONG_END: string;
  ERROR_REPORT: ErrorReportText;
}
export type PlayerCommand = keyof PlayerCommands;

/** Whether a value is a JSON object: not null, not an array. */
export const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** What the pages use of a server frame: its action and the "cmi" of the request it answers. */
export interface ReadFrame {
  action: WireAction;
  cmi: string | null;
}

/** The action and request number of a parsed server frame; undefined for a value that is no such frame. */
export function frameOf(frame: unknown): ReadFrame | undefined {
  if (!isObject(frame) || frame.action === undefined) return undefined;
  return { action: isObject(frame.action) ? (frame.action as WireAction) : {}, cmi: typeof frame.cmi === "string" ? frame.cmi : null };
}

/** The frame of a server frame's text; undefined for a text that is no such frame. */
export function readFrame(text: string): ReadFrame | undefined {
  let frame: unknown;
  try {
    frame = JSON.parse(text);
  } catch {
    return undefined;
  }
  return frameOf(frame);
}

/** The action of a server frame's text; undefined for a text that is no such frame. */
export function frameAction(text: string): WireAction | undefined {
  return readFrame(text)?.action;
}

/** A CLOUD_RESPONSE_PLAYER_ACTION's own action, else the action itself. */
export function unwrapPlayerAction(a: WireAction): WireAction {
  return a.type === "CLOUD_RESPONSE_PLAYER_ACTION" && isObject(a.payload) ? (a.payload as WireAction) : a;
}

