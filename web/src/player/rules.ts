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
