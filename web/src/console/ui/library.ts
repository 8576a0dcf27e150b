// Pending edits of the library grids and the records they send.
import type { DbSongUpdate } from "../../shared/messages";
import type { DbSong, SongStored } from "../types";

/** Edited cells by song id, then by column key. */
export type Edits = ReadonlyMap<number, Readonly<Record<string, string>>>;

/** Records an edit; an edit back to the first value withdraws the pending change. */
export function withEdit(edits: Edits, id: number, field: string, value: string, original: string): Edits {
  const next = new Map(edits);
  const row = { ...(next.get(id) ?? {}) };
  if (value === original) delete row[field];
  else row[field] = value;
  if (Object.keys(row).length === 0) next.delete(id);
  else next.set(id, row);
  return next;
}

function updateOf(s: DbSong, over: Partial<DbSongUpdate> = {}): DbSongUpdate {
  return { id: s.id, artist: s.artist, title: s.title, album: s.album, year: s.year, track: s.track, genre: s.genre, ...over };
}

/** One record per edited song, with all of its pending edits. */
export function songUpdates(rows: readonly DbSong[], edits: Edits): DbSongUpdate[] {
  const out: DbSongUpdate[] = [];
  for (const s of rows) {
    const e = edits.get(s.id);
    if (e) out.push(updateOf(s, { ...(e.artist !== undefined ? { artist: e.artist } : {}), ...(e.title !== undefined ? { title: e.title } : {}) }));
  }
  return out;
}

/** The selected songs with artist and title swapped. */
export function swappedSongs(rows: readonly DbSong[], selected: ReadonlySet<number>): DbSongUpdate[] {
  return rows.filter((s) => selected.has(s.id)).map((s) => updateOf(s, { artist: s.title, title: s.artist }));
}

/** The selected stored songs with artist and title swapped. */
export function swappedStored(rows: readonly SongStored[], selected: ReadonlySet<number>): SongStored[] {
  return rows.filter((s) => selected.has(s.id)).map((s) => ({ ...s, artistName: s.title, title: s.artistName }));
}

const NOT_ASCII = /[^\x00-\x7f]/;

/** Text as the filter compares it: lower case, accents aside, however they are encoded. */
export function foldText(s: string): string {
  return NOT_ASCII.test(s) ? s.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase() : s.toLowerCase();
}

/** What the filter searches in a song row. */
export const songSearchText = (s: DbSong) => `${s.artist} ${s.title} ${s.altArtist ?? ""} ${s.altTitle ?? ""}`;
/** What the filter searches in a stored song. */
export const storedSearchText = (s: SongStored) => `${s.artistName} ${s.title} ${s.altArtist ?? ""} ${s.altTitle ?? ""}`;

/** The search text of the rows of a list reply, by the reply's result tag; null for other results. */
export function listSearchText(resultType: unknown): ((row: never) => string) | null {
  if (resultType === "STORED_SONGS") return storedSearchText;
  if (resultType === "SONGS") return songSearchText;
  return null;
}

/** The search text of each row. */
export function searchIndex<T>(rows: readonly T[], fields: (row: T) => string): string[] {
  return rows.map((r) => foldText(fields(r)));
}

const indexes = new WeakMap<readonly unknown[], string[]>();

/** Takes the search index of a list made elsewhere (with `searchIndex` and the list's own fields). */
export function primeIndex(rows: readonly unknown[], index: string[]): void {
  if (index.length === rows.length) indexes.set(rows, index);
}

/** The search index of a list, made once per list and kept while the list lives. */
export function cachedIndex<T>(rows: readonly T[], fields: (row: T) => string): string[] {
  let idx = indexes.get(rows);
  if (!idx) {
    idx = searchIndex(rows, fields);
    indexes.set(rows, idx);
  }
  return idx;
}

/** Indexes of the rows whose search text holds every word of the query. */
export function matching(index: readonly string[], query: string): number[] | null {
  const words = foldText(query).split(/\s+/).filter(Boolean);
  if (words.length === 0) return null;
  const out: number[] = [];
  for (let i = 0; i < index.length; i++) {
    const t = index[i];
    if (words.every((w) => t.includes(w))) out.push(i);
  }
  return out;
}

/** Whether every row shown (`shown`: indexes into rows, null for all) is selected; false when none is shown. */
export function allShownSelected<T>(rows: readonly T[], shown: readonly number[] | null, idOf: (row: T) => number, selected: ReadonlySet<number>): boolean {
  const count = shown ? shown.length : rows.length;
  if (count === 0 || selected.size < count) return false;
  for (let i = 0; i < count; i++) if (!selected.has(idOf(rows[shown ? shown[i] : i]))) return false;
  return true;
}

/** The selection with every row shown added (`on`) or taken out; rows the filter hides keep their state. */
export function withShownSelection<T>(selected: ReadonlySet<number>, rows: readonly T[], shown: readonly number[] | null, idOf: (row: T) => number, on: boolean): ReadonlySet<number> {
  const next = new Set(selected);
  const count = shown ? shown.length : rows.length;
  for (let i = 0; i < count; i++) {
    const id = idOf(rows[shown ? shown[i] : i]);
    if (on) next.add(id);
    else next.delete(id);
  }
  return next;
}
