// The first rows of a large list reply, read from the start of its text alone, so that a
// library can show them while the whole reply is still being read.
import { frameOf, isObject, type ReadFrame } from "../shared/messages";

/** How much of the text the first rows are read from (some hundreds of rows). */
export const HEAD_CHARS = 128 * 1024;
/** Closes a reply cut inside its list: the list, the result, the action and the frame. */
const CLOSE = "]}}}";
/** Places tried after the start: one that falls inside a text or a nested record does not parse. */
const TRIES = 16;

/**
 * The frame of a list reply's text cut after the first row that ends past `from`
 * characters, with the rows read so far as its list; null when the text is no list reply
 * or no such cut is found. A cut that parses is one between two rows of the list: the
 * parser reads the text up to it as it reads the whole, so the rows are the list's own.
 */
export function listHead(text: string, from: number = HEAD_CHARS): ReadFrame | null {
  let at = from;
  for (let i = 0; i < TRIES; i++) {
    const cut = text.indexOf("},{", at);
    if (cut < 0) return null;
    let value: unknown;
    try {
      value = JSON.parse(text.slice(0, cut + 1) + CLOSE);
    } catch {
      at = cut + 1;
      continue;
    }
    const frame = frameOf(value);
    const result = frame?.action.payload;
    if (!frame || frame.action.type !== "QUERY_RESULT" || !isObject(result) || !Array.isArray(result.payload) || result.payload.length === 0) return null;
    return frame;
  }
  return null;
}
