// The console's notifications: at most two shown at once, the rest waiting in order.
import type { Action } from "./types";

export type NoteKind = "error" | "success" | "warning" | "info";

export interface Note {
  id: number;
  kind: NoteKind;
  message: string;
  autodismiss: boolean;
}

export const MAX_SHOWN = 2;
export const AUTODISMISS_MS = 5000;

export function noteKind(status: unknown): NoteKind {
  switch (status) {
    case "Error":
      return "error";
    case "Success":
      return "success";
    case "Warning":
      return "warning";
    default:
      return "info";
  }
}

/** The notification an incoming action stands for, or null when it goes to the state. */
export function noteOf(a: Action): Omit<Note, "id"> | null {
  const p = a.payload;
  const o = typeof p === "object" && p !== null ? (p as Record<string, unknown>) : null;
  switch (a.type) {
    case "FLASH_MESSAGE":
      return { kind: noteKind(o?.status), message: String(o?.message ?? ""), autodismiss: o?.autodismiss === true };
    case "FEATURE_NOT_ENABLED":
      return { kind: "error", message: "Feature not enabled: " + String(p ?? ""), autodismiss: true };
    case "ANNOUNCEMENT":
      return { kind: "info", message: String(o ? (o.message ?? "") : (p ?? "")), autodismiss: o?.autodismiss !== false };
    default:
      return null;
  }
}

/**
 * The error notification of a failed reply (a failed query, a failed sync), or null. The
 * reply still goes to the state, which may hold work waiting on it.
 */
export function failureNoteOf(a: Action): Omit<Note, "id"> | null {
  const p = a.payload;
  if (a.type === "SYNC_FAILED") return { kind: "error", message: "Sync failed: " + (typeof p === "string" && p ? p : "Unknown error"), autodismiss: true };
  if (a.type !== "QUERY_RESULT" || typeof p !== "object" || p === null) return null;
  const r = p as Record<string, unknown>;
  if (r.type !== "FAILURE") return null;
  return { kind: "error", message: typeof r.payload === "string" && r.payload ? r.payload : "Request failed", autodismiss: true };
}

export class Notifier {
  shown: Note[] = [];
  waiting: Note[] = [];
  private next = 1;
  private timers = new Map<number, ReturnType<typeof setTimeout>>();
  private listeners = new Set<() => void>();

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  private changed() {
    for (const l of [...this.listeners]) l();
  }

  private show(n: Note) {
    this.shown = [...this.shown, n];
    if (n.autodismiss) this.timers.set(n.id, setTimeout(() => this.dismiss(n.id), AUTODISMISS_MS));
  }

  add(note: Omit<Note, "id">): number {
    const n = { ...note, id: this.next++ };
    if (this.shown.length < MAX_SHOWN) this.show(n);
    else this.waiting = [...this.waiting, n];
    this.changed();
    return n.id;
  }

  dismiss(id: number): void {
    const t = this.timers.get(id);
    if (t !== undefined) clearTimeout(t);
    this.timers.delete(id);
    const before = this.shown.length + this.waiting.length;
    this.shown = this.shown.filter((n) => n.id !== id);
    this.waiting = this.waiting.filter((n) => n.id !== id);
    while (this.shown.length < MAX_SHOWN && this.waiting.length > 0) {
      const [first, ...rest] = this.waiting;
      this.waiting = rest;
      this.show(first);
    }
    if (before !== this.shown.length + this.waiting.length) this.changed();
  }

  /** Dismisses every notification and empties the waiting queue. */
  clear(): void {
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
    this.shown = [];
    this.waiting = [];
    this.changed();
  }
}
