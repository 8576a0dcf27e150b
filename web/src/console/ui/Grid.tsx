// A grid that renders only the rows in view, so a library of 100,000 songs stays fast.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";

export interface Column<T> {
  key: string;
  header: string;
  width: number;
  value: (row: T) => string;
  editable?: boolean;
  /** Left out until the host asks for the hidden columns. */
  hidden?: boolean;
}

export interface GridProps<T> {
  rows: readonly T[];
  /** Indexes into rows of those shown, or null for all. */
  shown: readonly number[] | null;
  columns: Column<T>[];
  idOf: (row: T) => number;
  selected: ReadonlySet<number>;
  /** Whether the header's box shows ticked: every row shown is selected. */
  allSelected: boolean;
  onSelect: (id: number, on: boolean) => void;
  onSelectAll: (on: boolean) => void;
  editOf?: (id: number, key: string) => string | undefined;
  onEdit?: (row: T, key: string, value: string) => void;
  empty?: ComponentChildren;
}

export const ROW_HEIGHT = 30;
const OVERSCAN = 8;

/** The first and last row (exclusive) to render for a scroll position. */
export function visibleRange(scrollTop: number, viewHeight: number, count: number, rowHeight: number = ROW_HEIGHT): [number, number] {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - OVERSCAN);
  const last = Math.min(count, Math.ceil((scrollTop + viewHeight) / rowHeight) + OVERSCAN);
  return [first, Math.max(first, last)];
}

export function Grid<T>(props: GridProps<T>) {
  const body = useRef<HTMLDivElement>(null);
  const head = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(600);
  const count = props.shown ? props.shown.length : props.rows.length;

  useEffect(() => {
    const el = body.current;
    if (!el) return;
    const measure = () => setViewHeight(el.clientHeight || 600);
    measure();
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    ro?.observe(el);
    return () => ro?.disconnect();
  }, []);

  useEffect(() => {
    if (body.current) body.current.scrollTop = 0;
    setScrollTop(0);
  }, [props.shown]);

  const width = 36 + props.columns.reduce((a, c) => a + c.width, 0);
  const [first, last] = visibleRange(scrollTop, viewHeight, count);
  const rows: ComponentChildren[] = [];
  for (let i = first; i < last; i++) {
    const row = props.rows[props.shown ? props.shown[i] : i];
    const id = props.idOf(row);
    const sel = props.selected.has(id);
    rows.push(
      <div class={"grid-row" + (sel ? " selected" : "")} key={id} style={{ top: i * ROW_HEIGHT, width }} data-id={id}>
        <span class="grid-cell check">
          <input type="checkbox" aria-label="select" checked={sel} onChange={(e) => props.onSelect(id, e.currentTarget.checked)} />
        </span>
        {props.columns.map((c) => {
          const pending = props.editOf?.(id, c.key);
          const v = pending ?? c.value(row);
          return (
            <span class={"grid-cell" + (pending !== undefined ? " edited" : "")} style={{ width: c.width }} data-col={c.key} key={c.key}>
              {c.editable && props.onEdit ? <input value={v} aria-label={c.header} onInput={(e) => props.onEdit!(row, c.key, e.currentTarget.value)} /> : <span title={v}>{v}</span>}
            </span>
          );
        })}
      </div>,
    );
  }

  return (
    <div class="grid">
      <div class="grid-head" ref={head}>
        <span class="grid-cell check">
          <input type="checkbox" aria-label="select all" checked={props.allSelected} onChange={(e) => props.onSelectAll(e.currentTarget.checked)} />
        </span>
        {props.columns.map((c) => (
          <span class="grid-cell" style={{ width: c.width }} key={c.key}>
            {c.header}
          </span>
        ))}
      </div>
      <div class="grid-body" ref={body} onScroll={(e) => {
          setScrollTop(e.currentTarget.scrollTop);
          if (head.current) head.current.scrollLeft = e.currentTarget.scrollLeft;
        }}>
        {count === 0 ? <div class="grid-empty">{props.empty ?? "No songs"}</div> : <div class="grid-space" style={{ height: count * ROW_HEIGHT, width }}>{rows}</div>}
      </div>
    </div>
  );
}
