// The frames the pages exchange with the local server over the WebSocket.

/** Any JSON value. */
export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };

/** The "action" of a frame: a tag, a payload and, on relay messages, a kind. */
export interface WireAction {
  type?: string;
  kind?: string;
  payload?: unknown;
}

/** The paging of a listing. */
export interface Pagenation {
  currentPage: number;
  pageSize: number;
  totalPages: number;
  totalItems: number;
}

/** A request of the manager's vocabulary, as the pages send it; "page" only for a paged listing. */
export interface RequestFrame {
  cmi: string;
  cst: number;
  action: { type: string; payload?: unknown };
  page: Pagenation | null;
}

/** A frame of the local server: a reply or an update. */
export interface ReplyFrame {
  mid: number;
  cst: number;
  cmi: string | null;
  action: WireAction;
  wantsAck: boolean;
}

/** A session message in its relay envelope. */
export interface SessionEnvelope<T extends string = string, P = unknown> {
  senderId: string;
  destId: string;
  msg: { type: T; payload?: P; kind: "player" | "staff" };
  sentAt: number;
  cmi: string;
}

/** The reports a player sends when a song's media fails. */
export type ErrorReportText = "MEDIA NOT FOUND" | "MEDIA NOT SUPPORTED";

/** The player's commands to its session and their payloads. */
export interface PlayerCommands {
  REQUEST_SNAPSHOT: undefined;
  PLAYER_JOIN: { locationId: string; playerId: string; token: string; sessionCode: null };
  PLAYER_PLAY: undefined;
  ON_SONG_END: string;
  ERROR_REPORT: ErrorReportText;
}
export type PlayerCommand = keyof PlayerCommands;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** What the pages use of a server frame: its action and the "cmi" of the request it answers. */
export interface ReadFrame {
  action: WireAction;
  cmi: string | null;
}

/** The action and request number of a parsed server frame; undefined for a value that is no such frame. */
export function frameOf(frame: unknown): ReadFrame | undefined {
  if (!isObject(frame) || frame.action === undefined) return undefined;
  return { action: isObject(frame.action) ? (frame.action as WireAction) : {}, cmi: typeof frame.cmi === "string" ? frame.cmi : null };
}

/** The frame of a server frame's text; undefined for a text that is no such frame. */
export function readFrame(text: string): ReadFrame | undefined {
  let frame: unknown;
  try {
    frame = JSON.parse(text);
  } catch {
    return undefined;
  }
  return frameOf(frame);
}

/** The action of a server frame's text; undefined for a text that is no such frame. */
export function frameAction(text: string): WireAction | undefined {
  return readFrame(text)?.action;
}

/** A CLOUD_RESPONSE_PLAYER_ACTION's own action, else the action itself. */
export function unwrapPlayerAction(a: WireAction): WireAction {
  return a.type === "CLOUD_RESPONSE_PLAYER_ACTION" && isObject(a.payload) ? (a.payload as WireAction) : a;
}

export { isObject };
