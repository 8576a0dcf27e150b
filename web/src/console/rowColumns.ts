// A part of a song list as the worker hands it to the page: one column per field, each a
// list of the distinct values and, per row, the place of its value there. A library repeats
// most of its values (artists, albums, years, media types, durations), and the page then
// holds one string per distinct value of a part instead of one per row and field, which
// keeps what it allocates, and its collector's work, small. A field that holds a record in
// every row (a stored song's media) is itself columns, and one that holds a list of plain
// values (its annotations) keeps each distinct list once.
//
// The rows themselves are made on the page, by its own code: rows that arrive whole from a
// structured clone are all new objects that all stay alive, and the page's collector copies
// every one of them from its young space, in pauses that grow with the list.
import { isObject } from "../shared/messages";

export interface RowColumns {
  /** The fields, in the order of the rows' own. */
  keys: string[];
  /** Per field, its distinct values, or the columns of its records. */
  values: (unknown[] | RowColumns)[];
  /** Per field of values, per row, the place of the row's value in `values` (empty for a field of records). */
  at: Uint16Array[];
}

const plain = (v: unknown) => v === null || typeof v === "string" || typeof v === "number" || typeof v === "boolean";
const isList = (v: unknown): v is unknown[] => Array.isArray(v) && v.every(plain);

/** The columns of one field of the rows; null when its values are neither all plain (or lists of plain values) nor all records. */
function column(rows: readonly Record<string, unknown>[], key: string): { values: unknown[] | RowColumns; at: Uint16Array } | null {
  if (isObject(rows[0][key])) {
    const records: Record<string, unknown>[] = new Array(rows.length);
    for (let i = 0; i < rows.length; i++) {
      const v = rows[i][key];
      if (!isObject(v)) return null;
      records[i] = v;
    }
    const sub = toColumns(records);
    return sub && { values: sub, at: new Uint16Array(0) };
  }
  const values: unknown[] = [];
  const places = new Map<unknown, number>();
  // Lists are told apart by their text, apart from the plain values.
  const lists = new Map<string, number>();
  const at = new Uint16Array(rows.length);
  for (let i = 0; i < rows.length; i++) {
    const v = rows[i][key];
    let p: number | undefined;
    if (plain(v)) {
      p = places.get(v);
      if (p === undefined) places.set(v, (p = values.push(v) - 1));
    } else if (isList(v)) {
      const text = JSON.stringify(v);
      p = lists.get(text);
      if (p === undefined) lists.set(text, (p = values.push(v) - 1));
    } else return null;
    at[i] = p;
  }
  return { values, at };
}

/**
 * The columns of rows that all have the same fields in the same order, each a plain value
 * (text, number, boolean or null), a list of plain values, or in every row a record of
 * such fields; null for any other rows, which travel as they are. At most 65,536 rows.
 */
export function toColumns(rows: readonly unknown[]): RowColumns | null {
  if (rows.length === 0 || rows.length > 0x10000) return null;
  const first = rows[0];
  if (!isObject(first)) return null;
  const keys = Object.keys(first);
  for (let i = 1; i < rows.length; i++) {
    const r = rows[i];
    if (!isObject(r)) return null;
    const rk = Object.keys(r);
    if (rk.length !== keys.length) return null;
    for (let k = 0; k < keys.length; k++) if (rk[k] !== keys[k]) return null;
  }
  const records = rows as readonly Record<string, unknown>[];
  const values: (unknown[] | RowColumns)[] = [];
  const at: Uint16Array[] = [];
  for (const key of keys) {
    const c = column(records, key);
    if (!c) return null;
    values.push(c.values);
    at.push(c.at);
  }
  return { keys, values, at };
}

/** The buffers of a part's columns, which the worker hands over with it. */
export function columnBuffers(c: RowColumns, into: ArrayBuffer[] = []): ArrayBuffer[] {
  c.at.forEach((a, k) => {
    const v = c.values[k];
    if (Array.isArray(v)) into.push(a.buffer as ArrayBuffer);
    else columnBuffers(v, into);
  });
  return into;
}

const rowCount = (c: RowColumns): number => {
  if (c.keys.length === 0) return 0;
  const v = c.values[0];
  return Array.isArray(v) ? c.at[0].length : rowCount(v);
};

/** The rows of a part's columns; each row has lists of its own. */
export function fromColumns(c: RowColumns): Record<string, unknown>[] {
  const n = rowCount(c);
  const { keys, values, at } = c;
  const fields = values.map((v) => (Array.isArray(v) ? null : fromColumns(v)));
  const rows: Record<string, unknown>[] = new Array(n);
  for (let i = 0; i < n; i++) {
    const r: Record<string, unknown> = {};
    for (let k = 0; k < keys.length; k++) {
      const f = fields[k];
      if (f) r[keys[k]] = f[i];
      else {
        const v = (values[k] as unknown[])[at[k][i]];
        r[keys[k]] = Array.isArray(v) ? v.slice() : v;
      }
    }
    rows[i] = r;
  }
  return rows;
}
