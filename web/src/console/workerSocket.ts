// The page's side of the console's WebSocket worker: each socket the page socket makes
// is a stand-in that mirrors a WebSocket living in the worker. The worker is made from
// the source the build placed in this script (no page file of its own); where no worker
// can be made, or it fails, the page's own WebSocket is used.
import type { ReadFrame } from "../shared/messages";
import { primeIndex } from "./ui/index";
import { fromColumns, type RowColumns } from "./rowColumns";

declare const __SOCKET_WORKER__: string | undefined;

export type ToWorker = { op: "open"; sid: number; url: string } | { op: "send"; sid: number; text: string } | { op: "close"; sid: number; code?: number };

export type FromWorker =
  | { ev: "open" | "error" | "close"; sid: number }
  | { ev: "text"; sid: number; text: string }
  /** A text the worker could not send: its socket was no longer open. */
  | { ev: "unsent"; sid: number; text: string }
  /** Rows of a list, as they are or as columns. */
  | { ev: "part"; sid: number; fid: number; rows: unknown[]; search: string[] }
  | { ev: "part"; sid: number; fid: number; cols: RowColumns; search: string[] }
  /** The first rows of a list frame, ahead of its parts. */
  | { ev: "head"; sid: number; fid: number; frame: ReadFrame }
  /** A large frame, read; for a list, with the rows of the parts before it in place of its null list. */
  | { ev: "frame"; sid: number; fid: number; frame: ReadFrame | null; list?: boolean };

/** What the page socket uses of a WebSocket. */
export interface SocketLike {
  readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  /** `preview`: the first rows of a list frame that `data` (a promise) is still reading. */
  onmessage: ((ev: { data: unknown; preview?: ReadFrame }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(data: string): void;
  close(code?: number): void;
}

const CONNECTING = 0;
const OPEN = 1;
const CLOSING = 2;
const CLOSED = 3;

/** A list frame of the worker with its rows put back. */
export function assembled(frame: ReadFrame, rows: unknown[], search: string[]): ReadFrame {
  const result = frame.action.payload as Record<string, unknown>;
  primeIndex(rows, search);
  return { ...frame, action: { ...frame.action, payload: { ...result, payload: rows } } };
}

class WorkerSocket implements SocketLike {
  readyState = CONNECTING;
  onopen: SocketLike["onopen"] = null;
  onclose: SocketLike["onclose"] = null;
  onmessage: SocketLike["onmessage"] = null;
  onerror: SocketLike["onerror"] = null;
  /** Parts of the large frame being received. */
  rows: unknown[] = [];
  search: string[] = [];
  opened = false;
  /** Settles the frame whose first rows were handed on; it is still being read. */
  settle: ((frame: ReadFrame | undefined) => void) | null = null;

  constructor(
    readonly sid: number,
    private post: (m: ToWorker) => void,
  ) {}

  send(text: string): void {
    if (this.readyState !== OPEN) throw new Error("socket not open");
    this.post({ op: "send", sid: this.sid, text });
  }

  close(code?: number): void {
    if (this.readyState >= CLOSING) return;
    this.readyState = CLOSING;
    this.post({ op: "close", sid: this.sid, code });
  }

  /** Hands on a frame read whole, or settles the one whose first rows went ahead. */
  received(frame: ReadFrame | undefined): void {
    const settle = this.settle;
    this.settle = null;
    if (settle) settle(frame);
    else this.onmessage?.({ data: Promise.resolve(frame) });
  }

  closed(): void {
    if (this.readyState === CLOSED) return;
    this.readyState = CLOSED;
    // A frame cut off by a failed worker is one that could not be read.
    this.settle?.(undefined);
    this.settle = null;
    this.onclose?.({});
  }
}

/**
 * A maker of sockets for the page socket, each a WebSocket in one worker made from
 * `source`; null where no worker can be made. Once the worker has failed, the sockets
 * made are the page's own.
 */
export function workerSockets(
  source: string | undefined = typeof __SOCKET_WORKER__ === "string" ? __SOCKET_WORKER__ : undefined,
): ((url: string) => SocketLike) | null {
  if (!source || typeof Worker === "undefined" || typeof Blob === "undefined" || typeof URL.createObjectURL !== "function") return null;
  let worker: Worker;
  const url = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
  try {
    worker = new Worker(url);
  } catch (e) {
    console.debug("no socket worker", e);
    return null;
  } finally {
    // The worker was made from the address: revoked, it no longer keeps the script's text for the page's whole life.
    URL.revokeObjectURL(url);
  }
  let failed = false;
  // A worker socket that closed before it opened may be one the worker cannot make at all
  // (a page scheme that lets the page connect but not its workers): the next attempt is
  // the page's own, so the page is never left without a connection.
  let workerUnopened = false;
  let next = 1;
  const sockets = new Map<number, WorkerSocket>();
  const post = (m: ToWorker) => worker.postMessage(m);
  worker.onmessage = (ev: MessageEvent<FromWorker>) => {
    const m = ev.data;
    const s = sockets.get(m.sid);
    if (!s) return;
    switch (m.ev) {
      case "open":
        if (s.readyState !== CONNECTING) return;
        s.readyState = OPEN;
        s.opened = true;
        workerUnopened = false;
        s.onopen?.({});
        return;
      case "error":
        s.onerror?.({});
        return;
      case "close":
        sockets.delete(m.sid);
        // One the page gave up before it opened (a link that drops packets) says nothing
        // of the worker.
        if (!s.opened && s.readyState !== CLOSING) workerUnopened = true;
        s.closed();
        return;
      case "text":
        s.onmessage?.({ data: m.text });
        return;
      case "unsent":
        console.debug("frame not sent: its socket closed", m.text.length);
        return;
      case "part":
        for (const r of "cols" in m ? fromColumns(m.cols) : m.rows) s.rows.push(r);
        for (const t of m.search) s.search.push(t);
        return;
      case "head": {
        s.settle?.(undefined);
        const data = new Promise<ReadFrame | undefined>((resolve) => (s.settle = resolve));
        s.onmessage?.({ data, preview: m.frame });
        return;
      }
      case "frame": {
        const { rows, search } = s;
        s.rows = [];
        s.search = [];
        s.received(m.frame && m.list ? assembled(m.frame, rows, search) : (m.frame ?? undefined));
        return;
      }
    }
  };
  // A worker that cannot run (a page scheme that refuses it): its sockets close, and the
  // page socket's next attempt opens a WebSocket of the page.
  worker.onerror = (ev) => {
    ev.preventDefault?.();
    console.debug("socket worker failed", ev.message);
    failed = true;
    worker.terminate();
    const open = [...sockets.values()];
    sockets.clear();
    for (const s of open) s.closed();
  };
  return (url) => {
    if (failed || workerUnopened) {
      workerUnopened = false;
      return new WebSocket(url) as unknown as SocketLike;
    }
    const s = new WorkerSocket(next++, post);
    sockets.set(s.sid, s);
    post({ op: "open", sid: s.sid, url });
    return s;
  };
}
