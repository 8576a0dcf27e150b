// A part of a song list as the worker hands it to the page: one column per field, each a
// list of the distinct values and, per row, the place of its value there. A library repeats
// most of its values (artists, albums, years, media types, durations), and the page then
// holds one string per distinct value of a part instead of one per row and field, which
// keeps what it allocates, and its collector's work, small.

export interface RowColumns {
  /** The fields, in the order of the rows' own. */
  keys: string[];
  /** Per field, its distinct values. */
  values: unknown[][];
  /** Per field, per row, the place of the row's value in `values`. */
  at: Uint16Array[];
}

const plain = (v: unknown) => v === null || typeof v === "string" || typeof v === "number" || typeof v === "boolean";

/**
 * The columns of rows that all have the same fields in the same order, each a plain value
 * (text, number, boolean or null); null for any other rows, which travel as they are.
 * At most 65,536 rows.
 */
export function toColumns(rows: readonly unknown[]): RowColumns | null {
  if (rows.length === 0 || rows.length > 0x10000) return null;
  const first = rows[0];
  if (typeof first !== "object" || first === null || Array.isArray(first)) return null;
  const keys = Object.keys(first);
  const values: unknown[][] = keys.map(() => []);
  const places = keys.map(() => new Map<unknown, number>());
  const at = keys.map(() => new Uint16Array(rows.length));
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i];
    if (typeof r !== "object" || r === null || Array.isArray(r)) return null;
    const rk = Object.keys(r);
    if (rk.length !== keys.length) return null;
    for (let k = 0; k < keys.length; k++) {
      if (rk[k] !== keys[k]) return null;
      const v = (r as Record<string, unknown>)[keys[k]];
      if (!plain(v)) return null;
      let p = places[k].get(v);
      if (p === undefined) {
        p = values[k].length;
        values[k].push(v);
        places[k].set(v, p);
      }
      at[k][i] = p;
    }
  }
  return { keys, values, at };
}

/** The rows of a part's columns. */
export function fromColumns(c: RowColumns): Record<string, unknown>[] {
  const n = c.at.length > 0 ? c.at[0].length : 0;
  const rows: Record<string, unknown>[] = new Array(n);
  const { keys, values, at } = c;
  for (let i = 0; i < n; i++) {
    const r: Record<string, unknown> = {};
    for (let k = 0; k < keys.length; k++) r[keys[k]] = values[k][at[k][i]];
    rows[i] = r;
  }
  return rows;
}
