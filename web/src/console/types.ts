// What the local server sends the host console, as the console reads it.
import type { UserLogin } from "../shared/storage";
import type { Sessions } from "../shared/sessions";

import type { DbSongUpdate, PageRequests, Pagenation, WireAction } from "../shared/messages";

export type { Pagenation };
/** An action of a server frame. */
export type Action = WireAction;

export interface DirEntry {
  name: string;
  path: string;
  fileType: string;
  isDir: boolean;
  isMedia: boolean;
}

/** A scan job: "status" is a tag text, or {"error": text} for a failed job. */
export interface ScanInfo {
  id?: number | null;
  path: string;
  status: string | { error: string };
  total?: number | null;
  processed?: number | null;
  requestedAt?: number | null;
  scanDuration?: number | null;
}

/** A song row: the fields an edit sends, and the row's media. */
export interface DbSong extends DbSongUpdate {
  path: string;
  filename: string;
  hash?: string;
  duration: string;
  mediaType: string;
  altTitle: string;
  altArtist: string;
  [k: string]: unknown;
}

export interface SongMedia {
  id?: number;
  path: string;
  filename: string;
  duration?: number | string | null;
  mediaType?: string | null;
  sidecarMediaType?: string | null;
  [k: string]: unknown;
}

export interface SongStored {
  id: number;
  artistName: string;
  title: string;
  album: string;
  year: string;
  track: string;
  genre: string;
  altTitle: string;
  altArtist: string;
  artistNorm?: string;
  titleNorm?: string;
  media?: SongMedia | null;
  annotations?: string[] | null;
  [k: string]: unknown;
}

export interface Songlist {
  id: number;
  name: string;
  tags: string[];
  createdAt?: number;
  updatedAt?: number;
  songs?: unknown;
}

export interface UserPrefs {
  serveMediaLocal: boolean;
  serveAdminApp: boolean;
  serveSingerApp: boolean;
  servePlayerApp: boolean;
  requireLocalLogin: boolean;
}

export type MenuState = "main" | "scanner" | "library" | "cloudsync" | "playlist" | "songbook" | "settings" | "session";

export interface ConsoleState {
  dirList: DirEntry[];
  currentDir: string | null;
  prevDir: string;
  dirPageInfo: Pagenation | null;
  isHome: boolean;
  homeDir: string;
  fileSeparator: string;
  os: string;
  localNetAddress: string | null;
  playlists: Songlist[];
  songs: DbSong[] | null;
  storedSongs: SongStored[] | null;
  /** The list shown is only the first rows of a reply still being read. */
  listPreview: boolean;
  /** The "cmi" of the song list asked for last, until its answer arrives. */
  listAsked: string | null;
  pendingScans: ScanInfo[] | null;
  /** Stored-song edits sent and not yet answered, by the "cmi" of their request. */
  sentStoredUpdates: Readonly<Record<string, readonly SongStored[]>>;
  menuState: MenuState;
  waitingForDirlist: boolean;
  waitingForScan: boolean;
  waitingForCloudSync: boolean;
  isCloudSyncing: boolean;
  isCloudConnected: boolean;
  isWaitingForCloudConnection: boolean;
  shouldReconnectCloud: boolean;
  karaokeSessions: Sessions;
  userPrefs: UserPrefs;
  user: UserLogin | null;
  userLoginError: string | null;
  isLoggingOut: boolean;
  isFirstRun: boolean;
  shouldShowTutorial: boolean;
  shouldShowOnboarding: boolean | null;
  /** The host ended the onboarding on this browser; a later dump does not bring it back. */
  onboardingDone: boolean;
  appVersion: string | null;
  appPublishVersion: string | null;
  localAccessCode: string | null;
  locationId: string | null;
  userId: string | null;
  dbId: string | null;
  dbVersion: string | null;
  lastCheckin: string | null;
  dumpLoaded: boolean;
}

/** What a grid sends: the songs grid its rows' edits, the stored-songs grid its records'. */
export type SendEdits = <T extends "UPDATE_SONGS" | "UPDATE_STORED_SONGS">(type: T, payload: PageRequests[T]) => void;
