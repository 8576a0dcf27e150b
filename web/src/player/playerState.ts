// The session view's player state and how actions change it. A payload of the server
// gives the state only the members the state has, each of its own type.
import type { EntryRef, MediaServer } from "../media/media";
import { isObject, PLAY_STATES, SESSION_MODE_TAGS, type MediaMode, type OnSongEnd, type PlayerOptionsRecord, type PlayState, type SessionMode, type WireAction } from "../shared/messages";

/** A requested song as the player shows and plays it. */
export interface PlayerSong extends EntryRef {
  guestName?: string;
  song?: { index?: string; id?: string; title?: string; artist?: string; [k: string]: unknown };
}

/** The session's display options as the player keeps them, with the media address beside them. */
export interface PlayerOptions extends Omit<PlayerOptionsRecord, "allowMessages"> {
  allowMessages?: boolean;
  mediaUrl: string | null;
}

export interface PlayerState {
  lastActiveS: number;
  options: PlayerOptions;
  sessionId: string | null;
  joinCode: string;
  volume: number; // percent, 0 to 100
  playState: PlayState;
  currentSong: PlayerSong | null;
  nextSong: PlayerSong | null;
  upcomingSongs: PlayerSong[] | null;
  lastSong: PlayerSong | null;
  isLoading: boolean;
  isLoggedIn: boolean;
  loginToken: string | null;
  locationId: string;
  locationCode: string;
  playerId: string | null;
  mediaServer: MediaServer;
  lastActive?: number;
}

export function defaultOptions(): PlayerOptions {
  return {
    displayName: "",
    sessionMode: "std",
    showPlaylist: false,
    showMarquee: false,
    showQrcode: true,
    showInfobar: true,
    showSlideshow: false,
    showAnnouncements: true,
    showControls: true,
    showProgress: true,
    showVolume: true,
    showUrl: true,
    showJoinCode: true,
    showOverlay: false,
    overlayImg: null,
    maxSongListLength: 5,
    screensaverImg: null,
    slides: null,
    mediaMode: "cloud",
    mediaUrl: null,
    onSongEnd: "autoplay",
    styles: null,
    bgColor: null,
    guestAppUrl: null,
  };
}

export interface InitialValues {
  sessionId: string | null;
  isLoggedIn: boolean;
  loginToken: string | null;
  locationId: string;
  locationCode: string;
  playerId: string | null;
  nowS: number;
}

export function initialPlayerState(v: InitialValues): PlayerState {
  return {
    lastActiveS: v.nowS,
    options: defaultOptions(),
    sessionId: v.sessionId,
    joinCode: "",
    volume: 0,
    playState: "idle",
    currentSong: null,
    nextSong: null,
    upcomingSongs: null,
    lastSong: null,
    isLoading: false,
    isLoggedIn: v.isLoggedIn,
    loginToken: v.loginToken,
    locationId: v.locationId,
    locationCode: v.locationCode,
    playerId: v.playerId,
    mediaServer: { type: "origin" },
  };
}

type Guard<T> = (v: unknown) => v is T;
/** A check for each member of a record. */
type Readers<T> = { [K in keyof T]-?: Guard<T[K]> };

const isText = (v: unknown): v is string => typeof v === "string";
const isOptText = (v: unknown): v is string | null => v === null || typeof v === "string";
const isFlag = (v: unknown): v is boolean => typeof v === "boolean";
const isCount = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0;
const isSong = (v: unknown): v is PlayerSong => isObject(v) && (v.id === undefined || typeof v.id === "string") && (v.song === undefined || isObject(v.song));
const isOptSong = (v: unknown): v is PlayerSong | null => v === null || isSong(v);
const isOptSongList = (v: unknown): v is PlayerSong[] | null => v === null || (Array.isArray(v) && v.every(isSong));
const isOptTextList = (v: unknown): v is string[] | null => v === null || (Array.isArray(v) && v.every(isText));
const isPlayState = (v: unknown): v is PlayState => typeof v === "string" && (PLAY_STATES as readonly string[]).includes(v);
const isSessionMode = (v: unknown): v is SessionMode => typeof v === "string" && (SESSION_MODE_TAGS as readonly string[]).includes(v);
const isMediaMode = (v: unknown): v is MediaMode => v === "local" || v === "cloud" || v === "cloudA" || v === "cloudG" || (isObject(v) && typeof v.remote === "string");
const isOnSongEnd = (v: unknown): v is OnSongEnd => v === "pause" || v === "autoplay" || (isObject(v) && isCount(v.countdown));
const isMediaServer = (v: unknown): v is MediaServer => isObject(v) && typeof v.type === "string" && (v.url === undefined || typeof v.url === "string");

const OPTION_READERS: Readers<PlayerOptions> = {
  displayName: isText,
  sessionMode: isSessionMode,
  showPlaylist: isFlag,
  showMarquee: isFlag,
  showQrcode: isFlag,
  showUrl: isFlag,
  showJoinCode: isFlag,
  showInfobar: isFlag,
  showVolume: isFlag,
  showControls: isFlag,
  showProgress: isFlag,
  showOverlay: isFlag,
  showSlideshow: isFlag,
  showAnnouncements: isFlag,
  allowMessages: isFlag,
  bgColor: isOptText,
  maxSongListLength: isCount,
  screensaverImg: isOptText,
  overlayImg: isOptText,
  slides: isOptTextList,
  mediaMode: isMediaMode,
  mediaUrl: isOptText,
  guestAppUrl: isOptText,
  onSongEnd: isOnSongEnd,
  styles: isOptText,
};

const STATE_READERS: Readers<Omit<PlayerState, "options">> = {
  lastActiveS: isCount,
  sessionId: isOptText,
  joinCode: isText,
  volume: isCount,
  playState: isPlayState,
  currentSong: isOptSong,
  nextSong: isOptSong,
  upcomingSongs: isOptSongList,
  lastSong: isOptSong,
  isLoading: isFlag,
  isLoggedIn: isFlag,
  loginToken: isOptText,
  locationId: isText,
  locationCode: isText,
  playerId: isOptText,
  mediaServer: isMediaServer,
  lastActive: isCount,
};

/** What a session update of the host's view gives the player state besides its options and songs. */
const VIEW_READERS: Partial<Readers<PlayerState>> = {
  joinCode: isText,
  volume: isCount,
  playState: isPlayState,
  sessionId: isText,
  lastActive: isCount,
};

/** `cur` with the members of `p` that `readers` knows and accepts; `cur` itself when there are none. */
function takeKnown<T extends object>(cur: T, p: Record<string, unknown>, readers: { [K in keyof T]?: Guard<T[K]> }): T {
  let next: T | null = null;
  for (const k of Object.keys(readers) as (keyof T & string)[]) {
    const read = readers[k];
    const v = p[k];
    if (!Object.hasOwn(p, k) || !read?.(v)) continue;
    next ??= { ...cur };
    next[k] = v;
  }
  return next ?? cur;
}

function withOptions(s: PlayerState, options: unknown): PlayerState {
  const next = isObject(options) ? takeKnown(s.options, options, OPTION_READERS) : s.options;
  return next === s.options ? s : { ...s, options: next };
}

function merge(s: PlayerState, p: unknown): PlayerState {
  if (!isObject(p)) return s;
  return withOptions(takeKnown(s, p, STATE_READERS), p.options);
}

const songOf = (v: unknown): PlayerSong | null => (isSong(v) ? v : null);
const songsOf = (v: unknown): PlayerSong[] | null => (Array.isArray(v) && v.every(isSong) ? v : null);

/** Applies one action of the local server, a relayed player action already taken out of its wrapper, to the player state. */
export function applyPlayerAction(s: PlayerState, a: WireAction): PlayerState {
  if (!isObject(a) || typeof a.type !== "string") return s;
  const p = a.payload;
  switch (a.type) {
    case "JOINED":
      if (!isObject(p) || !p.sessionId || !p.playerId) return s;
      return { ...merge(s, p), isLoggedIn: true };
    case "PLAY":
      return { ...s, playState: "playing" };
    case "PAUSE":
      return { ...s, playState: "paused" };
    case "STOP":
      return { ...s, playState: "idle" };
    case "VOLUME":
      // The volume stays a percentage; the stage maps it for the media elements.
      return typeof p === "number" && p >= 0 && p <= 100 ? { ...s, volume: p } : s;
    case "UPDATE_STATE":
      return merge(s, p);
    case "UPDATE_PLAYLIST_SONGS":
      if (!isObject(p)) return s;
      return { ...s, currentSong: songOf(p.currentSong), nextSong: songOf(p.nextSong), upcomingSongs: songsOf(p.upcomingSongs), lastSong: songOf(p.lastSong) };
    case "PLAYER_SESSION_UPDATE": {
      const ps = isObject(p) ? p.playerState : undefined;
      if (!isObject(ps)) return s;
      const next = withOptions(takeKnown(s, ps, VIEW_READERS), ps.options);
      return { ...next, lastSong: songOf(ps.lastSong), currentSong: songOf(ps.currentSong), nextSong: songOf(ps.nextSong), upcomingSongs: songsOf(ps.upcomingSongs) };
    }
    case "UPDATE_LOGIN":
      if (!isObject(p)) return s;
      return {
        ...s,
        locationId: isText(p.location_id) ? p.location_id : s.locationId,
        playerId: isText(p.player_id) ? p.player_id : s.playerId,
        loginToken: isText(p.token) ? p.token : s.loginToken,
      };
    case "JOIN_ERROR":
      return { ...s, isLoggedIn: false };
    default:
      return s;
  }
}

/** The host's user id carried by a start-up dump, if the action is one. */
export function dumpUserId(a: WireAction): string | null {
  if (a?.type !== "START_UP_DUMP" || !isObject(a.payload) || !isObject(a.payload.appInfo)) return null;
  const id = a.payload.appInfo.userId;
  return typeof id === "string" && id ? id : null;
}
