// The page's one WebSocket: connects on demand and when sending, queues frames while
// closed, reconnects with a growing delay, and hands the "action" of every frame to
// its listeners.

import { readFrame, type PageRequest, type PayloadArgs, type PlayerCommand, type PlayerCommands, type ReadFrame, type RequestArgs, type RequestFrame, type SessionEnvelope, type StaffCommand, type StaffCommands, type WireAction } from "./messages";
import type { ServerAddresses } from "./config";

export const BASE_INTERVAL_MS = 500;
export const MAX_RECONNECT_MS = 5000;
export const HEARTBEAT = "ka";
export const HEARTBEAT_MS = 5000;
export const HEARTBEAT_SLACK_MS = 500;
/**
 * A socket that has brought nothing for three heartbeats is taken for dead: a link cut
 * without a FIN shows the page's socket nothing, however long it lasts.
 */
export const DEAD_LINK_MS = 3 * HEARTBEAT_MS;
export const TEARDOWN_CODE = 3999;

/** Delay before reconnecting after a close, for the attempt counter's value. */
export function reconnectDelay(attempt: number): number {
  return Math.min(MAX_RECONNECT_MS, BASE_INTERVAL_MS * attempt + BASE_INTERVAL_MS);
}

/**
 * How long a connection attempt may take to open before it is given up and another made:
 * a link that drops packets would keep it waiting on the kernel's resends for a minute.
 */
export function watchdogDelay(attempt: number): number {
  return Math.min(MAX_RECONNECT_MS, attempt * BASE_INTERVAL_MS);
}

/** Whether the gap between two heartbeats is within the expected range. */
export function heartbeatInRange(gapMs: number): boolean {
  return Math.abs(gapMs - HEARTBEAT_MS) < HEARTBEAT_SLACK_MS;
}

/** The action of a server frame. */
export type Action = WireAction;
/** Told each frame's action and the "cmi" of the request it answers (null for an update). */
export type ActionListener = (action: Action, cmi: string | null) => void;
/**
 * A frame as a socket hands it on: its text, or a frame being read away from the page's
 * thread (undefined for a text that was no frame).
 */
export type FrameData = string | Promise<ReadFrame | undefined>;
export type StatusListener = (connected: boolean) => void;
/**
 * Told the action of a list frame's first rows while the rest is still being read, and
 * null when that frame then could not be read after all.
 */
export type PreviewListener = (action: Action | null, cmi: string | null) => void;
/** Told the number of connection attempts in a row that closed before they opened. */
export type OpenFailureListener = (failuresInARow: number) => void;

interface SocketLike {
  readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown; preview?: ReadFrame }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(data: string): void;
  close(code?: number): void;
}

const CONNECTING = 0;
const OPEN = 1;
const CLOSING = 2;
export const NORMAL_CLOSE_CODE = 1000;

export interface PageSocketOptions {
  /**
   * Once a socket has brought no frame for this long it is let go and another opened
   * (0: never). Only for a page whose frames are small: a large frame arrives whole,
   * and may take longer than this on a slow link.
   */
  deadLinkMs?: number;
}

/** Closes a socket that is no longer heeded: nothing it does afterwards is told. */
function forget(ws: SocketLike, code?: number) {
  ws.onclose = ws.onopen = ws.onmessage = ws.onerror = null;
  try {
    ws.close(code);
  } catch {
    /* already gone */
  }
}

export class PageSocket {
  attempts = 0;
  connected = false;
  reconnect = true;
  private ws: SocketLike | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private queue: string[] = [];
  private lastHeartbeat = 0;
  private listeners = new Set<ActionListener>();
  private statusListeners = new Set<StatusListener>();
  private failureListeners = new Set<OpenFailureListener>();
  private previewListeners = new Set<PreviewListener>();
  private opened = false;
  /** Frames received and not yet handed on, the first of them still being read. */
  private backlog = 0;
  private delivered: Promise<void> = Promise.resolve();
  /** Attempts in a row whose socket closed without ever opening. */
  failedOpens = 0;
  private readonly deadLinkMs: number;
  private lastFrameAt = 0;
  private linkWatch: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private url: string,
    private makeSocket: (url: string) => SocketLike = (u) => new WebSocket(u) as unknown as SocketLike,
    options: PageSocketOptions = {},
  ) {
    this.deadLinkMs = options.deadLinkMs ?? 0;
  }

  onAction(l: ActionListener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  onStatus(l: StatusListener): () => void {
    this.statusListeners.add(l);
    return () => this.statusListeners.delete(l);
  }

  /** Listens for the first rows of list frames that are handed on before anything else. */
  onPreview(l: PreviewListener): () => void {
    this.previewListeners.add(l);
    return () => this.previewListeners.delete(l);
  }

  private tellPreview(action: Action | null, cmi: string | null) {
    for (const l of [...this.previewListeners]) {
      try {
        l(action, cmi);
      } catch (e) {
        console.error("listener failed", e);
      }
    }
  }

  onOpenFailure(l: OpenFailureListener): () => void {
    this.failureListeners.add(l);
    return () => this.failureListeners.delete(l);
  }

  private setConnected(v: boolean) {
    if (this.connected === v) return;
    this.connected = v;
    for (const l of [...this.statusListeners]) l(v);
  }

  private clearTimer() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private clearLinkWatch() {
    if (this.linkWatch !== null) clearTimeout(this.linkWatch);
    this.linkWatch = null;
  }

  // Looks again when the open socket would have been quiet for the limit.
  private watchLink(ws: SocketLike) {
    this.clearLinkWatch();
    if (!this.deadLinkMs) return;
    const wait = Math.max(0, this.lastFrameAt + this.deadLinkMs - Date.now());
    this.linkWatch = setTimeout(() => {
      this.linkWatch = null;
      if (ws !== this.ws) return;
      if (Date.now() - this.lastFrameAt < this.deadLinkMs) return this.watchLink(ws);
      console.debug("no frame for", Date.now() - this.lastFrameAt, "ms: the link is taken for dead");
      this.letGo(ws);
    }, wait);
  }

  // A socket that is open but brings nothing: it is closed and no longer heeded (its
  // close may never come), and another is opened at once.
  private letGo(ws: SocketLike) {
    forget(ws);
    this.ws = null;
    this.setConnected(false);
    this.clearTimer();
    if (this.reconnect) this.connect();
    else console.debug("skipping reconnect");
  }

  connect(): void {
    const cur = this.ws;
    if (cur && (cur.readyState === OPEN || cur.readyState === CONNECTING || cur.readyState === CLOSING)) return;
    this.attempts += 1;
    if (cur) forget(cur);
    const ws = this.makeSocket(this.url);
    this.ws = ws;
    this.opened = false;
    ws.onopen = () => this.handleOpen(ws);
    ws.onclose = () => this.handleClose(ws);
    ws.onerror = () => {};
    ws.onmessage = (ev) => this.handleMessage(ev.data, ev.preview);
    // The attempt's own watchdog takes the place of a reconnection still pending: that
    // one would find this socket connecting and leave it waiting.
    this.clearTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      if (ws === this.ws && ws.readyState === CONNECTING) this.abandon(ws);
      this.connect();
    }, watchdogDelay(this.attempts));
  }

  // An attempt that has not opened in its time is no longer heeded; the next one is
  // made at once.
  private abandon(ws: SocketLike) {
    console.debug("connection attempt", this.attempts, "not open in time: another is made");
    forget(ws);
    this.ws = null;
  }

  private handleOpen(ws: SocketLike) {
    if (ws !== this.ws) return;
    this.clearTimer();
    this.opened = true;
    this.failedOpens = 0;
    this.lastFrameAt = Date.now();
    this.watchLink(ws);
    this.setConnected(true);
    const pending = this.queue;
    this.queue = [];
    const sent = new Set<string>();
    for (const text of pending) {
      if (sent.has(text)) continue;
      try {
        ws.send(text);
        sent.add(text);
      } catch {
        if (!this.queue.includes(text)) this.queue.push(text);
      }
    }
  }

  private handleClose(ws: SocketLike) {
    if (ws !== this.ws) return;
    this.clearLinkWatch();
    this.setConnected(false);
    this.clearTimer();
    if (this.reconnect) {
      this.timer = setTimeout(() => {
        this.timer = null;
        this.connect();
      }, reconnectDelay(this.attempts));
    } else console.debug("skipping reconnect");
    if (!this.opened) {
      this.failedOpens += 1;
      for (const l of [...this.failureListeners]) l(this.failedOpens);
    }
  }

  // Frames are handed on in the order they arrived: those behind one still being read
  // wait for it. The first rows of a frame being read are told at once when nothing is
  // ahead of it.
  private handleMessage(data: unknown, preview?: ReadFrame) {
    this.lastFrameAt = Date.now();
    if (data instanceof Promise) {
      let frame = data.catch(() => undefined) as Promise<ReadFrame | undefined>;
      if (preview && this.backlog === 0) {
        this.tellPreview(preview.action, preview.cmi);
        frame = frame.then((f) => {
          if (f === undefined) this.tellPreview(null, preview.cmi);
          return f;
        });
      }
      this.later(frame, -1);
      return;
    }
    if (typeof data !== "string") return;
    if (data === HEARTBEAT) {
      const now = Date.now();
      if (this.lastHeartbeat && !heartbeatInRange(now - this.lastHeartbeat)) console.debug("ka OUT OF RANGE", now - this.lastHeartbeat);
      this.lastHeartbeat = now;
      return;
    }
    if (this.backlog === 0) this.deliver(readFrame(data), data.length);
    else this.later(readFrame(data), data.length);
  }

  private later(frame: ReadFrame | undefined | Promise<ReadFrame | undefined>, size: number) {
    this.backlog += 1;
    this.delivered = this.delivered
      .then(() => frame)
      .then((f) => {
        this.backlog -= 1;
        this.deliver(f, size);
      });
  }

  private deliver(frame: ReadFrame | undefined, size: number) {
    if (frame === undefined) {
      console.error("ERROR parsing", size);
      return;
    }
    for (const l of [...this.listeners]) {
      try {
        l(frame.action, frame.cmi);
      } catch (e) {
        console.error("listener failed", e);
      }
    }
  }

  /**
   * Resolves at the socket's next opening, or once `pauseMs` have passed with it open: then
   * a request that failed for want of a link is worth making again.
   */
  linkBack(pauseMs: number): Promise<void> {
    return new Promise((resolve) => {
      const done = () => {
        off();
        clearTimeout(pause);
        resolve();
      };
      const off = this.onStatus((up) => up && done());
      const pause = setTimeout(() => this.connected && done(), pauseMs);
    });
  }

  sendText(text: string): void {
    const ws = this.ws;
    if (ws && ws.readyState === OPEN) {
      try {
        ws.send(text);
        return;
      } catch {
        /* queued below */
      }
    }
    this.queue.push(text);
    this.connect();
  }

  send(obj: unknown): void {
    this.sendText(JSON.stringify(obj));
  }

  /** Closes the socket for good: 3999 when the page goes away, 1000 for an explicit disconnect. */
  close(code: number = TEARDOWN_CODE): void {
    this.reconnect = false;
    this.clearTimer();
    this.clearLinkWatch();
    const ws = this.ws;
    this.ws = null;
    if (ws) forget(ws, code);
    this.setConnected(false);
  }
}

// Message ids of the two frame kinds, counting 1, 2, 3... from page load.
let requestCounter = 0;
let commandCounter = 0;

export function nextRequestCmi(): string {
  requestCounter += 1;
  return String(requestCounter);
}

export function nextCommandCmi(): string {
  commandCounter += 1;
  return String(commandCounter);
}

/** A request frame of the local server's vocabulary, numbered `cmi`. */
export function numberedRequestFrame<T extends PageRequest>(cmi: string, type: T, ...[payload, page = null]: RequestArgs<T>): RequestFrame {
  const action = (payload !== undefined ? { type, payload } : { type }) as RequestFrame["action"];
  return { cmi, cst: Date.now(), action, page };
}

/** A request frame of the local server's vocabulary, numbered by the page's request counter. */
export function requestFrame<T extends PageRequest>(type: T, ...args: RequestArgs<T>): RequestFrame {
  return numberedRequestFrame(nextRequestCmi(), type, ...args);
}

/** A bare relay envelope carrying one session message. */
export function sessionEnvelope<T extends string, P = unknown>(
  senderId: string,
  destId: string,
  kind: "player" | "staff",
  type: T,
  payload?: P,
  cmi: string = nextCommandCmi(),
): SessionEnvelope<T, P> {
  // Member order as the relay's peers write it: type, payload, kind.
  const msg = (payload !== undefined ? { type, payload, kind } : { type, kind }) as SessionEnvelope<T, P>["msg"];
  return { senderId, destId, msg, sentAt: Date.now(), cmi };
}

/** A player command to the session, typed by its tag. */
export function playerCommand<T extends PlayerCommand>(senderId: string, destId: string, type: T, payload: PlayerCommands[T]): SessionEnvelope<T, PlayerCommands[T]> {
  return sessionEnvelope(senderId, destId, "player", type, payload);
}

/** A staff command to a session in its envelope, typed by its tag; the caller numbers the envelope. */
export function staffCommand<T extends StaffCommand>(senderId: string, destId: string, cmi: string, type: T, ...payload: PayloadArgs<StaffCommands, T>): SessionEnvelope<T, StaffCommands[T]> {
  return sessionEnvelope(senderId, destId, "staff", type, payload[0] as StaffCommands[T] | undefined, cmi);
}

/**
 * Whether the server has forgotten the stored login (a restart, an expiry): its login
 * check, which reads the login cookie, answers an empty body. A check that cannot be
 * made says nothing.
 */
export async function loginIsStale(loginCheckUrl: string, fetchFn: typeof fetch = fetch): Promise<boolean> {
  try {
    const res = await fetchFn(loginCheckUrl);
    if (!res.ok) return false;
    return (await res.text()).trim() === "";
  } catch {
    return false;
  }
}

/**
 * Watches a page's socket and runs the login check after every second open that failed
 * in a row. A page from another origin sends no cookie, so the check would always
 * answer "no login": such a page is not watched.
 */
export function watchStaleLogin(socket: PageSocket, server: Pick<ServerAddresses, "loginCheckUrl" | "sameOrigin">, hasLogin: () => boolean, onStale: () => void, fetchFn: typeof fetch = fetch): () => void {
  if (!server.sameOrigin) return () => {};
  const loginCheckUrl = server.loginCheckUrl;
  let checking = false;
  return socket.onOpenFailure((n) => {
    if (n % 2 !== 0 || checking || !hasLogin()) return;
    checking = true;
    void loginIsStale(loginCheckUrl, fetchFn).then((stale) => {
      checking = false;
      if (stale && hasLogin()) onStale();
    });
  });
}
