// The session view's player state and how actions change it.
import type { Action } from "../shared/connection";

export interface PlayerOptions {
  displayName: string;
  sessionMode: string;
  showPlaylist: boolean;
  showMarquee: boolean;
  showQrcode: boolean;
  showInfobar: boolean;
  showSlideshow: boolean;
  showAnnouncements: boolean;
  showControls: boolean;
  showProgress: boolean;
  showVolume: boolean;
  showUrl: boolean;
  showJoinCode: boolean;
  showOverlay: boolean;
  overlayImg: string | null;
  maxSongListLength: number;
  screensaverImg: string | null;
  slides: string[] | null;
  mediaMode: string;
  mediaUrl: string | null;
  onSongEnd: string;
  styles: string | null;
  bgColor: string | null;
  guestAppUrl: string | null;
  [k: string]: any;
}

export interface PlayerState {
  lastActiveS: number;
  options: PlayerOptions;
  sessionId: string | null;
  joinCode: string;
  volume: number; // percent, 0 to 100
  playState: string;
  currentSong: any;
  nextSong: any;
  upcomingSongs: any[] | null;
  lastSong: any;
  isLoading: boolean;
  isLoggedIn: boolean;
  loginToken: string | null;
  locationId: string;
  locationCode: string;
  playerId: string | null;
  mediaServer: { type: string; url?: string };
  lastActive?: number;
  [k: string]: any;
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

function merge(s: PlayerState, p: any): PlayerState {
  if (!p || typeof p !== "object" || Array.isArray(p)) return s;
  const next: PlayerState = { ...s, ...p };
  if (p.options && typeof p.options === "object") next.options = { ...s.options, ...p.options };
  else next.options = s.options;
  return next;
}

/** Applies one action of the local server to the player state. */
export function applyPlayerAction(s: PlayerState, input: Action): PlayerState {
  let a: any = input;
  if (a && a.type === "CLOUD_RESPONSE_PLAYER_ACTION") a = a.payload;
  if (!a || typeof a !== "object" || typeof a.type !== "string") return s;
  const p = a.payload;
  switch (a.type) {
    case "JOINED":
      if (!p || !p.sessionId || !p.playerId) return s;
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
      if (!p || typeof p !== "object") return s;
      return {
        ...s,
        currentSong: p.currentSong ?? null,
        nextSong: p.nextSong ?? null,
        upcomingSongs: p.upcomingSongs ?? null,
        lastSong: p.lastSong ?? null,
      };
    case "PLAYER_SESSION_UPDATE": {
      const ps = p?.playerState;
      if (!ps || typeof ps !== "object") return s;
      return {
        ...s,
        options: ps.options ? { ...s.options, ...ps.options } : s.options,
        joinCode: ps.joinCode ?? s.joinCode,
        volume: typeof ps.volume === "number" ? ps.volume : s.volume,
        playState: ps.playState ?? s.playState,
        sessionId: ps.sessionId ?? s.sessionId,
        lastActive: ps.lastActive ?? s.lastActive,
        lastSong: ps.lastSong ?? null,
        currentSong: ps.currentSong ?? null,
        nextSong: ps.nextSong ?? null,
        upcomingSongs: ps.upcomingSongs ?? null,
      };
    }
    case "UPDATE_LOGIN":
      if (!p || typeof p !== "object") return s;
      return { ...s, locationId: p.location_id ?? s.locationId, playerId: p.player_id ?? s.playerId, loginToken: p.token ?? s.loginToken };
    case "JOIN_ERROR":
      return { ...s, isLoggedIn: false };
    default:
      return s;
  }
}

/** The host's user id carried by a start-up dump, if the action is one. */
export function dumpUserId(a: Action): string | null {
  if (a?.type !== "START_UP_DUMP") return null;
  const id = a.payload?.appInfo?.userId;
  return typeof id === "string" && id ? id : null;
}
