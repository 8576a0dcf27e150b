// The frame of both library grids: the filter box, row selection and pending edits.
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import { Grid, type Column } from "./Grid";
import { allShownSelected, cachedIndex, matching, withEdit, withShownSelection, type Edits } from "./library";

export interface LibraryTools<T> {
  selected: ReadonlySet<number>;
  edits: Edits;
  clearEdits: () => void;
  rows: readonly T[];
}

export interface LibraryViewProps<T> {
  rows: readonly T[];
  columns: Column<T>[];
  idOf: (row: T) => number;
  searchText: (row: T) => string;
  toolbar: (tools: LibraryTools<T>) => ComponentChildren;
  /** Whether the grid's editable cells take edits. */
  editable: boolean;
  loading?: ListLoading;
}

/**
 * What is still coming of the list: "rest", the rows are the first of a list still being
 * read; "all", none of the list asked for has come yet (no rows are held).
 */
export type ListLoading = "all" | "rest" | null;

export function LibraryView<T>(props: LibraryViewProps<T>) {
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState<ReadonlySet<number>>(new Set());
  const [edits, setEdits] = useState<Edits>(new Map());
  const [allColumns, setAllColumns] = useState(false);
  const { rows, idOf, searchText } = props;
  const hasHidden = props.columns.some((c) => c.hidden);
  const columns = useMemo(() => (allColumns ? props.columns : props.columns.filter((c) => !c.hidden)), [props.columns, allColumns]);
  // The index is made after the first rows are shown, or at once when the host types first.
  useEffect(() => {
    const t = setTimeout(() => cachedIndex(rows, searchText), 50);
    return () => clearTimeout(t);
  }, [rows, searchText]);
  const shown = useMemo(() => (query.trim() ? matching(cachedIndex(rows, searchText), query) : null), [rows, searchText, query]);
  const byKey = useMemo(() => new Map(columns.map((c) => [c.key, c])), [columns]);

  const onSelect = (id: number, on: boolean) => {
    const next = new Set(selected);
    if (on) next.add(id);
    else next.delete(id);
    setSelected(next);
  };
  const onSelectAll = (on: boolean) => setSelected(withShownSelection(selected, rows, shown, idOf, on));
  const allSelected = useMemo(() => allShownSelected(rows, shown, idOf, selected), [rows, shown, idOf, selected]);

  return (
    <div class="library">
      <div class="library-tools">
        <input class="filter" type="search" placeholder="Filter" aria-label="Filter" value={query} onInput={(e) => setQuery(e.currentTarget.value)} />
        <span class="count">
          {props.loading === "all" ? "Loading songs…" : `${shown ? `${shown.length} / ${rows.length}` : rows.length} songs${props.loading === "rest" ? ", loading the rest" : ""}`}
        </span>
        {props.toolbar({ selected, edits, clearEdits: () => setEdits(new Map()), rows })}
        {hasHidden && <button onClick={() => setAllColumns(!allColumns)}>{allColumns ? "Fewer Columns" : "All Columns"}</button>}
      </div>
      <Grid
        rows={rows}
        empty={props.loading === "all" ? "" : undefined}
        shown={shown}
        columns={columns}
        idOf={idOf}
        selected={selected}
        allSelected={allSelected}
        onSelect={onSelect}
        onSelectAll={onSelectAll}
        editOf={(id, key) => edits.get(id)?.[key]}
        onEdit={
          props.editable
            ? (row, key, value) => {
                const col = byKey.get(key);
                if (col) setEdits(withEdit(edits, idOf(row), key, value, col.value(row)));
              }
            : undefined
        }
      />
    </div>
  );
}
