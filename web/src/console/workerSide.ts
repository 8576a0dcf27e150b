// The worker's side of the console's WebSocket worker: the sockets the page asks for, and
// the reading of their large frames. A reply of tens of megabytes is received, decoded
// and read here, away from the page's thread. Small frames go to the page as their text;
// a large one as its read frame, a song list in parts of a thousand rows (as columns
// where they allow it) with their search texts, so that taking it in never holds the page
// for long. A list's first rows, read from the start of its text, go ahead of the rest,
// so that the page can show them while the whole is read.
import { frameOf } from "../shared/messages";
import { foldText, listSearchText } from "./ui/library";
import { listHead } from "./listHead";
import { columnBuffers, toColumns } from "./rowColumns";
import type { FromWorker, ToWorker } from "./workerSocket";

/** Frames from this size on are read here. */
export const LARGE_FRAME = 256 * 1024;
/** Rows a part of a list carries. */
export const PART_ROWS = 1000;

/** Posts a message to the page, handing over the buffers named. */
export type Post = (m: FromWorker, transfer?: Transferable[]) => void;

/** What the worker uses of a WebSocket. */
export interface WorkerWebSocket {
  readonly readyState: number;
  onopen: (() => void) | null;
  onerror: (() => void) | null;
  onclose: (() => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  send(text: string): void;
  close(code?: number): void;
}

const OPEN = 1;

/**
 * Reads a large frame's text and posts it to the page as frame `fid` of socket `sid`: a
 * list as its first rows, then its parts, then the frame with a null list and the "cmi"
 * of the request it answers; any other frame read whole, or null when it is no frame.
 */
export function postLarge(post: Post, sid: number, fid: number, text: string): void {
  const head = listHead(text);
  if (head) post({ ev: "head", sid, fid, frame: head });
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    post({ ev: "frame", sid, fid, frame: null });
    return;
  }
  const frame = frameOf(value);
  const result = frame?.action.payload as { type?: unknown; payload?: unknown } | undefined;
  const rows = result && typeof result === "object" && Array.isArray(result.payload) ? (result.payload as never[]) : null;
  const fields = rows && frame?.action.type === "QUERY_RESULT" ? listSearchText(result!.type) : null;
  if (!frame || !rows || !fields) {
    post({ ev: "frame", sid, fid, frame: frame ?? null });
    return;
  }
  for (let i = 0; i < rows.length; i += PART_ROWS) {
    const part = rows.slice(i, i + PART_ROWS);
    const search = part.map((r) => foldText(fields(r)));
    const cols = toColumns(part);
    if (cols) post({ ev: "part", sid, fid, cols, search }, columnBuffers(cols));
    else post({ ev: "part", sid, fid, rows: part, search });
  }
  post({ ev: "frame", sid, fid, frame: { action: { ...frame.action, payload: { ...result, payload: null } }, cmi: frame.cmi }, list: true });
}

/**
 * The worker's answer to the page's messages: it opens, sends on and closes the sockets
 * the page asks for, made by `open`, and posts what each of them receives.
 */
export function socketServer(post: Post, open: (url: string) => WorkerWebSocket = (url) => new WebSocket(url) as unknown as WorkerWebSocket): (m: ToWorker) => void {
  const sockets = new Map<number, WorkerWebSocket>();
  let nextFrame = 1;
  return (m) => {
    switch (m.op) {
      case "open": {
        let ws: WorkerWebSocket;
        try {
          ws = open(m.url);
        } catch {
          post({ ev: "close", sid: m.sid });
          return;
        }
        sockets.set(m.sid, ws);
        ws.onopen = () => post({ ev: "open", sid: m.sid });
        ws.onerror = () => post({ ev: "error", sid: m.sid });
        ws.onclose = () => {
          sockets.delete(m.sid);
          post({ ev: "close", sid: m.sid });
        };
        ws.onmessage = (e) => {
          if (typeof e.data !== "string") return;
          if (e.data.length < LARGE_FRAME) post({ ev: "text", sid: m.sid, text: e.data });
          else postLarge(post, m.sid, nextFrame++, e.data);
        };
        return;
      }
      case "send": {
        const ws = sockets.get(m.sid);
        if (ws && ws.readyState === OPEN) ws.send(m.text);
        else post({ ev: "unsent", sid: m.sid, text: m.text });
        return;
      }
      case "close": {
        sockets.get(m.sid)?.close(m.code);
        return;
      }
    }
  };
}
