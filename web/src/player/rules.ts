// Pure rules of the player page: volume, error reports, playlist panel and layout.
import type { ErrorReportText } from "../shared/messages";
import type { PlayerSong } from "./playerState";

/** A session volume (a percentage, 0 to 100) as a media element volume (0 to 1). */
export function stageVolume(v: unknown): number {
  const n = typeof v === "number" ? v : Number(v);
  if (!Number.isFinite(n)) return 0;
  return Math.min(1, Math.max(0, n / 100));
}

export const REPORT_NOT_FOUND: ErrorReportText = "MEDIA NOT FOUND";
export const REPORT_NOT_SUPPORTED: ErrorReportText = "MEDIA NOT SUPPORTED";
export const ERR_UNSUPPORTED = "unsupported media";
export const ERR_NOT_SUPPORTED = "media not supported";

/** The ERROR_REPORT text for a media error, or null when none is sent. */
export function errorReport(text: string): ErrorReportText | null {
  if (text === "mediaNotFound") return REPORT_NOT_FOUND;
  if (text.startsWith("not supported") || text === ERR_UNSUPPORTED || text === ERR_NOT_SUPPORTED || text === "mediaNotSupported") {
    return REPORT_NOT_SUPPORTED;
  }
  return null;
}

export const PLAYABLE_KINDS = ["mp3", "mp4", "cdg"];
export const isPlayable = (mediaType: unknown) => typeof mediaType === "string" && PLAYABLE_KINDS.includes(mediaType);

export interface PlaylistRow<S = PlayerSong> {
  label: string;
  song: S | null;
}

/** The rows of the playlist panel for the list-length limit. */
export function playlistRows<S = PlayerSong>(limit: number, current: S | null | undefined, next: S | null | undefined, upcoming: S[] | null | undefined, last: S | null | undefined): PlaylistRow<S>[] {
  const rows: PlaylistRow<S>[] = [{ label: "Now:", song: current ?? null }];
  if (limit > 0) rows.push({ label: " Next Up:", song: next ?? null });
  if (limit > 2) for (const s of (upcoming ?? []).slice(0, limit - 2)) rows.push({ label: "", song: s });
  if (limit > 1) rows.push({ label: "Last Up:", song: last ?? null });
  return rows;
}

/** Whether a guest's name is shown beside the song ("guest" in any letter case is not). */
export const showsSinger = (name: unknown) => typeof name === "string" && name.length > 0 && name.toLowerCase() !== "guest";

export const CDG_RATIO = 300 / 216;
export const VIDEO_RATIO = 16 / 9;

export interface LayoutInput {
  width: number;
  height: number;
  showPlaylist: boolean;
  showVolume: boolean;
  showInfobar: boolean;
  cdg: boolean;
}

export function layoutMargins(i: Pick<LayoutInput, "width" | "showPlaylist" | "showVolume" | "showInfobar">) {
  const right = (i.showPlaylist ? 225 : 0) + (i.showVolume ? 50 : 0);
  const bottom = i.showInfobar ? (i.width > 1000 ? 200 : 100) : 0;
  return { right, bottom };
}

/** The media stage's size: the largest box of the media's aspect ratio inside the free space. */
export function stageSize(i: LayoutInput): { width: number; height: number } {
  const { right, bottom } = layoutMargins(i);
  const w = Math.max(0, i.width - right);
  const h = Math.max(0, i.height - bottom);
  const r = i.cdg ? CDG_RATIO : VIDEO_RATIO;
  if (w / r < h) return { width: Math.floor(w), height: Math.floor(w / r) };
  return { width: Math.floor(h * r), height: Math.floor(h) };
}

/** Remaining time as m:ss. */
export function remainingLabel(duration: number, elapsed: number): string {
  const left = Math.max(0, Math.floor(duration - elapsed));
  return `${Math.floor(left / 60)}:${String(left % 60).padStart(2, "0")}`;
}

/** What a media element has of its song when a cue comes. */
export interface Readiness {
  readyState: number;
  /** The source is a local object address: the whole song is already in memory. */
  inMemory: boolean;
  duration: number;
  /** The buffered time ranges, as [start, end] pairs in seconds. */
  buffered: [number, number][];
}

export function readiness(el: HTMLMediaElement, inMemory: boolean): Readiness {
  const buffered: [number, number][] = [];
  for (let i = 0; i < el.buffered.length; i++) buffered.push([el.buffered.start(i), el.buffered.end(i)]);
  return { readyState: el.readyState, inMemory, duration: el.duration, buffered };
}

/**
 * The media element's events that may start a song: it can play through; it can play (and
 * buffers more: "progress"; or stopped fetching: "suspend"); it stopped getting data
 * ("stalled"); or a while has passed since it could play ("late").
 */
export type StartCue = "canplaythrough" | "canplay" | "progress" | "suspend" | "stalled" | "late";

/** How long a song that can play waits for the word that it can play through. */
export const LATE_START_MS = 2500;

const HAVE_FUTURE_DATA = 3;
/** The part of a song's end that a buffered range may miss and still hold the whole song. */
const END_SLACK_S = 0.25;

/** Whether the buffered ranges hold the whole song. */
export function holdsWhole(r: Pick<Readiness, "duration" | "buffered">): boolean {
  if (!Number.isFinite(r.duration) || r.duration <= 0) return false;
  return r.buffered.some(([start, end]) => start <= END_SLACK_S && end >= r.duration - END_SLACK_S);
}

/**
 * Whether a song starts on a cue. It starts once it can play through; a song wholly in
 * memory, or wholly buffered, as soon as it can play (some engines never say such a source
 * can play through); and any song that can play once the engine stalls or a while has passed.
 */
export function startsOnCue(cue: StartCue, r: Readiness): boolean {
  if (cue === "canplaythrough") return true;
  if (r.readyState < HAVE_FUTURE_DATA) return false;
  if (cue === "stalled" || cue === "late") return true;
  return r.inMemory || holdsWhole(r);
}
