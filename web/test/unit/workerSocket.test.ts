import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { workerSockets, type FromWorker, type ToWorker } from "../../src/console/workerSocket";
import { cachedIndex } from "../../src/console/ui/library";
import { fromColumns, toColumns } from "../../src/console/rowColumns";
import type { ReadFrame } from "../../src/shared/messages";

// A worker stand-in: records what the page posts and lets the test answer as the worker would.
class FakeWorker {
  static last: FakeWorker;
  posted: ToWorker[] = [];
  onmessage: ((ev: { data: FromWorker }) => void) | null = null;
  onerror: ((ev: { message: string; preventDefault(): void }) => void) | null = null;
  terminated = false;
  constructor() {
    FakeWorker.last = this;
  }
  postMessage(m: ToWorker) {
    this.posted.push(m);
  }
  terminate() {
    this.terminated = true;
  }
  answer(m: FromWorker) {
    this.onmessage?.({ data: m });
  }
}

class PageWebSocket {
  constructor(readonly url: string) {}
}

describe("the console's socket worker, seen from the page", () => {
  const saved = { Worker: globalThis.Worker, WebSocket: globalThis.WebSocket };
  beforeEach(() => {
    Object.assign(globalThis, { Worker: FakeWorker, WebSocket: PageWebSocket });
  });
  afterEach(() => Object.assign(globalThis, saved));

  const make = () => {
    const factory = workerSockets("/* worker */");
    if (!factory) throw new Error("no factory");
    return { factory, worker: FakeWorker.last };
  };

  it("mirrors the worker's socket and puts a list back together from its parts", async () => {
    const { factory, worker } = make();
    const s = factory("ws://h/ws/5");
    expect(worker.posted).toEqual([{ op: "open", sid: 1, url: "ws://h/ws/5" }]);
    expect(() => s.send("early")).toThrow();
    const got: unknown[] = [];
    s.onmessage = (ev) => got.push(ev.data);
    worker.answer({ ev: "open", sid: 1 });
    expect(s.readyState).toBe(1);
    s.send("hello");
    expect(worker.posted.at(-1)).toEqual({ op: "send", sid: 1, text: "hello" });

    worker.answer({ ev: "part", sid: 1, fid: 1, rows: [{ id: 1 }, { id: 2 }], search: ["a b", "c d"] });
    worker.answer({ ev: "part", sid: 1, fid: 1, cols: toColumns([{ id: 3 }])!, search: ["e f"] });
    worker.answer({ ev: "frame", sid: 1, fid: 1, frame: { action: { type: "QUERY_RESULT", payload: { type: "STORED_SONGS", payload: null } }, cmi: "4" }, list: true });
    worker.answer({ ev: "text", sid: 1, text: "ka" });
    expect(got).toHaveLength(2);
    const frame = (await got[0]) as ReadFrame;
    const rows = (frame.action.payload as { payload: unknown[] }).payload;
    expect([frame.cmi, rows]).toEqual(["4", [{ id: 1 }, { id: 2 }, { id: 3 }]]);
    // The search texts made in the worker are the list's index.
    expect(cachedIndex(rows, () => "not made here")).toEqual(["a b", "c d", "e f"]);
    expect(got[1]).toBe("ka");
  });

  it.each<[string, (w: FakeWorker) => void, boolean]>([
    ["a worker socket that never opened", (w) => w.answer({ ev: "close", sid: 1 }), true],
    ["a worker that failed", (w) => w.onerror?.({ message: "refused", preventDefault() {} }), true],
    ["a worker socket that opened and closed later", (w) => (w.answer({ ev: "open", sid: 1 }), w.answer({ ev: "close", sid: 1 })), false],
  ])("the socket made after %s: the page's own or the worker's", (_, happen, pageOwn) => {
    const { factory, worker } = make();
    const first = factory("ws://h/ws/5");
    let closed = 0;
    first.onclose = () => closed++;
    happen(worker);
    expect(closed).toBe(1);
    expect(factory("ws://h/ws/5") instanceof PageWebSocket).toBe(pageOwn);
  });

  it("goes back to the worker after one attempt of the page's own", () => {
    const { factory, worker } = make();
    factory("ws://h/ws/5");
    worker.answer({ ev: "close", sid: 1 });
    expect(factory("ws://h/ws/5") instanceof PageWebSocket).toBe(true);
    expect(factory("ws://h/ws/5") instanceof PageWebSocket).toBe(false);
  });
});

describe("a list part as columns", () => {
  const song = (id: number, artist: string, year: string) => ({ id, artist, title: `Song ${id}`, year, mediaType: "mp3", tags: null });
  it("holds each distinct value of a field once and gives the rows back as they were", () => {
    const rows = [song(1, "Abba", "1976"), song(2, "Abba", ""), song(3, "Beyoncé", "1976")];
    const c = toColumns(rows)!;
    expect(c.keys).toEqual(["id", "artist", "title", "year", "mediaType", "tags"]);
    expect(c.values[1]).toEqual(["Abba", "Beyoncé"]);
    expect(c.values[4]).toEqual(["mp3"]);
    expect(fromColumns(c)).toEqual(rows);
    const back = fromColumns(c);
    expect(Object.keys(back[2])).toEqual(c.keys);
  });

  it.each<[string, unknown[]]>([
    ["no rows", []],
    ["a row with a nested record", [{ id: 1, media: { path: "/a" } }]],
    ["rows of other fields", [{ id: 1, title: "a" }, { id: 2, artist: "b" }]],
    ["rows of the same fields in another order", [{ id: 1, title: "a" }, { title: "b", id: 2 }]],
    ["a row with a field fewer", [{ id: 1, title: "a" }, { id: 2 }]],
    ["a row that is no record", [{ id: 1 }, ["x"]]],
  ])("travels as rows for %s", (_, rows) => {
    expect(toColumns(rows)).toBeNull();
  });
});
