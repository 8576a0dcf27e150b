// The karaoke sessions as the cloud reports them to the host, and how its staff
// replies change the list. A reply that changes nothing returns the list it was given.
import { isObject, staffReplyOf, type OnSongEnd, type PlayerOptionsRecord, type PlaylistMode, type SessionMode } from "./messages";

export interface SongRef {
  id: string | number;
  artist?: string | null;
  title?: string | null;
  [k: string]: unknown;
}

export interface RequestedSong {
  id: string;
  song: SongRef;
  requestedAtS?: number | null;
  guestName?: string | null;
  guestNote?: string | null;
  guestLastSingTimeS?: number | null;
  guestLastRequestTimeS?: number | null;
  status?: string | null;
  [k: string]: unknown;
}

export interface PlaylistView {
  songs: RequestedSong[];
  idx?: number | null;
  [k: string]: unknown;
}

export type { OnSongEnd };

/** A session's player options as the console reads them: every key may be missing. */
export type PlayerOptions = Partial<PlayerOptionsRecord>;

export interface StaffPlayerView {
  sessionId: string;
  joinCode?: string | null;
  locationCode?: string | null;
  volume?: number | null;
  playState?: string | null;
  options?: PlayerOptions | null;
  [k: string]: unknown;
}

export interface KaraokeSession {
  playerState: StaffPlayerView;
  playlist?: PlaylistView | null;
  requestedSongs?: PlaylistView | null;
  playlistMode?: PlaylistMode | null;
  sessionMode?: SessionMode | null;
  [k: string]: unknown;
}

export type Sessions = KaraokeSession[] | null;

export function sessionIdOf(s: unknown): string | null {
  if (!isObject(s) || !isObject(s.playerState)) return null;
  const id = s.playerState.sessionId;
  return typeof id === "string" && id ? id : null;
}

function isSession(v: unknown): v is KaraokeSession {
  return sessionIdOf(v) !== null;
}

export function sessionList(v: unknown): KaraokeSession[] | null {
  return Array.isArray(v) ? v.filter(isSession) : null;
}

/** The list with the session `id` changed by `f`; the same list when there is no such session. */
export function updateSession(list: Sessions, id: unknown, f: (s: KaraokeSession) => KaraokeSession): Sessions {
  if (!list || typeof id !== "string") return list;
  const i = list.findIndex((s) => sessionIdOf(s) === id);
  if (i < 0) return list;
  const next = list.slice();
  next[i] = f(list[i]);
  return next;
}

/** Puts `s` in place of the session `id`, or at the end when there is none. */
function replaceOrAppend(list: Sessions, id: string | null, s: KaraokeSession): KaraokeSession[] {
  const cur = list ?? [];
  const i = id === null ? -1 : cur.findIndex((x) => sessionIdOf(x) === id);
  if (i < 0) return [...cur, s];
  const next = cur.slice();
  next[i] = s;
  return next;
}

function playlistOf(v: unknown): PlaylistView | null {
  return isObject(v) && Array.isArray(v.songs) ? (v as PlaylistView) : null;
}

/** How a list takes a new session that replaces none: the host console adds it, the player page does not. */
export interface StaffReplyRules {
  addsUnmatchedNewSession: boolean;
}

/** Applies one staff reply of the cloud (a value of any form) to the host's sessions. */
export function applyStaffReplyToSessions(list: Sessions, value: unknown, rules: StaffReplyRules = { addsUnmatchedNewSession: true }): Sessions {
  const reply = staffReplyOf(value);
  if (!reply) {
    console.debug("[KVR REDUCER] UNHANDLED CLOUD_RESPONSE_STAFF_ACTION", isObject(value) ? value.type : undefined);
    return list;
  }
  const p: unknown = reply.payload;
  switch (reply.type) {
    case "OK":
    case "PONG":
    case "JOIN_STAFF_ERROR":
    case "JOIN_KVR_ERROR":
    case "CONNECTION_CLOSED":
      return list;
    case "JOINED_STAFF":
    case "JOINED_KVR":
      return (isObject(p) && sessionList(p.sessions)) || list;
    case "UPDATE_ALL_SESSIONS":
      return sessionList(p) ?? list;
    case "UPDATE_PLAYER_VIEW":
      if (!isObject(p) || typeof p.sessionId !== "string") return list;
      return updateSession(list, p.sessionId, (s) => ({ ...s, playerState: p as StaffPlayerView }));
    case "UPDATE_SESSION_REQUEST_LIST":
    case "UPDATE_SESSION_PLAYLIST": {
      if (!isObject(p)) return list;
      const pl = playlistOf(p.playlist);
      if (!pl) return list;
      const key = reply.type === "UPDATE_SESSION_PLAYLIST" ? "playlist" : "requestedSongs";
      return updateSession(list, p.sessionId, (s) => ({ ...s, [key]: pl }));
    }
    case "PLAYER_SESSION_UPDATE":
      return isSession(p) ? replaceOrAppend(list, sessionIdOf(p), p) : list;
    case "NEW_SESSION": {
      if (!isObject(p) || !isSession(p.session)) return list;
      const prev = typeof p.prevId === "string" ? p.prevId : null;
      if (!rules.addsUnmatchedNewSession && !list?.some((x) => sessionIdOf(x) === prev)) return list;
      return replaceOrAppend(list, prev, p.session);
    }
    case "UPDATE_PLAYER_OPTIONS":
      console.debug("[KVR REDUCER] UNHANDLED CLOUD_RESPONSE_STAFF_ACTION", reply.type);
      return list;
  }
}
