// Small display rules of the console's screens.
import type { Pagenation, ScanInfo } from "./types";

/** The number on the scan button: the listing's total less the folder itself, else the entries shown. */
export function scanCount(page: Pagenation | null, listed: number): number {
  return page && typeof page.totalItems === "number" ? page.totalItems - 1 : listed;
}

/** Progress in percent with two decimals; 0 when a count is missing. */
export function scanPercent(scan: ScanInfo): string {
  const { processed, total } = scan;
  if (typeof processed !== "number" || typeof total !== "number" || !processed || !total) return "0.00";
  return ((processed / total) * 100).toFixed(2);
}

export function scanStatus(scan: ScanInfo): string {
  return typeof scan.status === "string" ? scan.status : "error";
}

/** A scan that has ended one way or another: its entry can be cleared. */
export function isEnded(scan: ScanInfo): boolean {
  const st = scanStatus(scan);
  return st === "complete" || st === "canceled" || st === "error";
}

export function isRunning(scan: ScanInfo): boolean {
  const st = scanStatus(scan);
  return st === "active" || st === "pending";
}

/** Seconds as m:ss. */
export function formatDuration(v: unknown): string {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  if (!Number.isFinite(n) || n < 0) return "";
  const total = Math.floor(n);
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, "0")}`;
}

/** The installation's id as three groups of four characters. */
export function shortUserId(id: string | null): string {
  if (!id) return "";
  const g = id.split("-");
  if (g.length === 5) return [g[1], g[2], g[3]].join(" ");
  if (id.length === 32) return [id.slice(8, 12), id.slice(12, 16), id.slice(16, 20)].join(" ");
  return id;
}

export interface ZipChoice {
  label: string;
  action: string;
  offered: boolean;
  needsFolder: boolean;
}

export const ZIP_CHOICES: ZipChoice[] = [
  { label: "Ignore", action: "IGNORE", offered: true, needsFolder: false },
  { label: "Parse Filename Only", action: "PARSE_FILENAME_ONLY", offered: true, needsFolder: false },
  { label: "Process in Temp Folder ( Not Stored )", action: "UNZIP_TO_TEMP_DIR", offered: true, needsFolder: false },
  { label: "Unzip in Same Folder", action: "UNZIP_SAME_DIR_LEAVE_ZIP", offered: false, needsFolder: false },
  { label: "Unzip in Same Folder and Delete Zip", action: "UNZIP_SAME_DIR_DELETE_ZIP", offered: false, needsFolder: false },
  { label: "Unzip to New Folder", action: "UNZIP_TO_NEW_DIR", offered: false, needsFolder: true },
  { label: "Unzip to New Folder and Delete Zip", action: "UNZIP_TO_NEW_DIR_DELETE_ZIP", offered: false, needsFolder: true },
];

export const NAME_FORMATS = [
  { label: "Artist - Title", value: "ARTIST_TITLE" },
  { label: "Title - Artist", value: "TITLE_ARTIST" },
  { label: "Brand-TrackId - Artist - Title", value: "DIVE_BAR" },
];

/** The "zipfileStrategy" of a scan request. */
export function zipStrategy(action: string, folder: string): { action: string; payload?: string } | null {
  const c = ZIP_CHOICES.find((z) => z.action === action);
  if (!c?.needsFolder) return { action };
  return folder.trim() ? { action, payload: folder.trim() } : null;
}

/** The venue code: the first session's location code in capitals. */
export function venueCode(sessions: { playerState: { locationCode?: string | null } }[] | null): string {
  const c = sessions?.[0]?.playerState?.locationCode;
  return typeof c === "string" ? c.toUpperCase() : "";
}

/** The guest app's QR page for a venue and, when given, a session's join code. */
export function qrPageUrl(guestAppUrl: string, venue: string, joinCode?: string | null): string {
  const base = guestAppUrl.replace(/\/+$/, "");
  return `${base}/q/${venue}/` + (joinCode ? `?jc=${joinCode}` : "");
}

/** Time of day, hours and minutes, of a time in seconds. */
export function timeOfDay(seconds: unknown): string {
  if (typeof seconds !== "number" || !seconds) return "";
  const d = new Date(seconds * 1000);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}
