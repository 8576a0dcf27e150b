import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { workerSockets, type FromWorker, type ToWorker } from "../../src/console/workerSocket";
import { cachedIndex } from "../../src/console/ui/library";
import { fromColumns, toColumns } from "../../src/console/rowColumns";
import { listHead } from "../../src/console/listHead";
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

  it("hands on a list's first rows with the frame that is still read, and settles it once read", async () => {
    const { factory, worker } = make();
    const s = factory("ws://h/ws/5");
    const got: { data: unknown; preview?: ReadFrame }[] = [];
    s.onmessage = (ev) => got.push(ev);
    worker.answer({ ev: "open", sid: 1 });
    const head: ReadFrame = { action: { type: "QUERY_RESULT", payload: { type: "STORED_SONGS", payload: [{ id: 1 }] } }, cmi: "3" };
    worker.answer({ ev: "head", sid: 1, fid: 1, frame: head });
    expect(got).toHaveLength(1);
    expect(got[0].preview).toEqual(head);
    worker.answer({ ev: "part", sid: 1, fid: 1, rows: [{ id: 1 }, { id: 2 }], search: ["a", "b"] });
    worker.answer({ ev: "frame", sid: 1, fid: 1, frame: { action: { type: "QUERY_RESULT", payload: { type: "STORED_SONGS", payload: null } }, cmi: "3" }, list: true });
    expect(got).toHaveLength(1);
    const frame = (await got[0].data) as ReadFrame;
    expect((frame.action.payload as { payload: unknown[] }).payload).toEqual([{ id: 1 }, { id: 2 }]);

    // A worker that fails while a list is read: that frame could not be read.
    worker.answer({ ev: "head", sid: 1, fid: 2, frame: head });
    worker.onerror?.({ message: "gone", preventDefault() {} });
    expect(await got[1].data).toBeUndefined();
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

describe("the first rows of a list reply", () => {
  const row = (id: number, title = `Song ${id}`) => ({ id, title, media: { path: `/k/${id}.mp3`, duration: 200 }, annotations: [] });
  const reply = (rows: unknown[], type = "STORED_SONGS") => JSON.stringify({ mid: 0, cst: 1, cmi: "3", action: { type: "QUERY_RESULT", payload: { type, payload: rows } }, wantsAck: false });
  const rows = Array.from({ length: 400 }, (_, i) => row(i + 1));
  const headRows = (text: string, from: number) => (listHead(text, from)?.action.payload as { payload: unknown[] } | undefined)?.payload ?? null;

  // From where the cut is looked for: the start of the fourth row.
  const fourth = (text: string) => text.indexOf('{"id":4,');
  it.each<[string, unknown[]]>([
    ["rows with nested records", rows],
    // At the cut, a title holding the text between two rows and ending in an escape.
    ["a title that looks like the end of a row", rows.map((r, i) => (i === 3 ? row(r.id, 'a"},{"id":9},{"b\\') : r))],
  ])("are the list's own first rows for %s", (_, list) => {
    const text = reply(list);
    expect(headRows(text, fourth(text))).toEqual(list.slice(0, 4));
    expect(listHead(text, fourth(text))?.cmi).toBe("3");
  });

  it.each<[string, string]>([
    ["a reply that is no list", JSON.stringify({ mid: 0, cmi: "3", action: { type: "DIR_LIST", payload: { list: rows, dir: "/" } }, wantsAck: false })],
    ["a list shorter than the place to cut", reply(rows.slice(0, 2))],
    ["a text that is no JSON", "{" + reply(rows).slice(2)],
  ])("are none for %s", (_, text) => {
    expect(listHead(text, 2000)).toBeNull();
  });
});
