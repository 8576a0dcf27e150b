import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { workerSockets, type FromWorker, type SocketLike, type ToWorker } from "../../src/console/workerSocket";
import { LARGE_FRAME, PART_ROWS, socketServer, type WorkerWebSocket } from "../../src/console/workerSide";
import { cachedIndex, searchIndex, songSearchText, storedSearchText } from "../../src/console/ui/library";
import { columnBuffers, fromColumns, toColumns, type RowColumns } from "../../src/console/rowColumns";
import { listHead } from "../../src/console/listHead";
import { frameOf, type ReadFrame } from "../../src/shared/messages";

// A worker stand-in: records what the page posts and lets the test answer as the worker would.
class FakeWorker {
  static last: FakeWorker;
  posted: ToWorker[] = [];
  constructor(readonly url: string) {
    FakeWorker.last = this;
  }
  onmessage: ((ev: { data: FromWorker }) => void) | null = null;
  onerror: ((ev: { message: string; preventDefault(): void }) => void) | null = null;
  terminated = false;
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

  it.each<[string, boolean]>([
    ["made", true],
    ["refused", false],
  ])("frees the worker's script address once the worker is %s", (_, made) => {
    const revoked: string[] = [];
    const revoke = URL.revokeObjectURL;
    URL.revokeObjectURL = (url: string) => revoked.push(url);
    const Refusing = class {
      constructor() {
        throw new Error("refused");
      }
    };
    if (!made) Object.assign(globalThis, { Worker: Refusing });
    try {
      const factory = workerSockets("/* worker */");
      expect(factory !== null).toBe(made);
      expect(revoked).toHaveLength(1);
      expect(revoked[0]).toMatch(/^blob:/);
      if (made) expect(FakeWorker.last.url).toBe(revoked[0]);
    } finally {
      URL.revokeObjectURL = revoke;
    }
  });

  it("goes back to the worker after one attempt of the page's own", () => {
    const { factory, worker } = make();
    factory("ws://h/ws/5");
    worker.answer({ ev: "close", sid: 1 });
    expect(factory("ws://h/ws/5") instanceof PageWebSocket).toBe(true);
    expect(factory("ws://h/ws/5") instanceof PageWebSocket).toBe(false);
  });

  it("stays with the worker after an attempt that the page gave up before it opened", () => {
    const { factory, worker } = make();
    factory("ws://h/ws/5").close();
    expect(worker.posted.at(-1)).toEqual({ op: "close", sid: 1, code: undefined });
    worker.answer({ ev: "close", sid: 1 });
    expect(factory("ws://h/ws/5") instanceof PageWebSocket).toBe(false);
  });
});

// A WebSocket of the worker: the test opens it and hands it frames.
class WorkerWs implements WorkerWebSocket {
  readyState = 0;
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  sent: string[] = [];
  closes: (number | undefined)[] = [];
  constructor(readonly url: string) {}
  send(text: string) {
    this.sent.push(text);
  }
  close(code?: number) {
    this.closes.push(code);
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
}

describe("the console's socket worker, on its own side", () => {
  const saved = { Worker: globalThis.Worker, WebSocket: globalThis.WebSocket };
  beforeEach(() => {
    Object.assign(globalThis, { Worker: FakeWorker, WebSocket: PageWebSocket });
  });
  afterEach(() => Object.assign(globalThis, saved));

  /** The worker's side alone: what it posts, and the sockets it made. */
  const serve = (refuse = false) => {
    const posts: FromWorker[] = [];
    const made: WorkerWs[] = [];
    const answer = socketServer(
      (m) => posts.push(m),
      (url) => {
        if (refuse) throw new SyntaxError("bad address");
        const ws = new WorkerWs(url);
        made.push(ws);
        return ws;
      },
    );
    return { posts, made, answer };
  };

  /** Both sides, joined: the page's socket, and the worker's socket it stands for, open. */
  const joined = () => {
    const worker = serve();
    const factory = workerSockets("/* worker */")!;
    const page = FakeWorker.last;
    page.postMessage = (m) => worker.answer(m);
    const socket: SocketLike = factory("ws://h/ws/5");
    const got: { data: unknown; preview?: ReadFrame }[] = [];
    socket.onmessage = (ev) => got.push(ev);
    const pass = () => worker.posts.splice(0).forEach((m) => page.answer(m));
    worker.made[0].open();
    pass();
    return { worker, socket, got, pass, ws: worker.made[0] };
  };

  const reply = (cmi: string, action: unknown) => JSON.stringify({ mid: 0, cst: 1, cmi, action, wantsAck: false });
  const list = (type: string, rows: unknown[]) => ({ type: "QUERY_RESULT", payload: { type, payload: rows } });
  const media = (id: number) => ({ path: `/karaoke/disc ${id}/song ${id}.mp3`, filename: `song ${id}.mp3`, duration: 200 + id, mediaType: "mp3", sidecarMediaType: "cdg" });
  const stored = (id: number) => ({ id, artistName: id % 7 ? `Artist ${id}` : `Beyoncé ${id}`, title: `Title of song ${id}`, album: "", altArtist: "", altTitle: "", media: media(id), annotations: [] });
  const song = (id: number) => ({ id, artist: id % 7 ? `Artist ${id}` : `Motörhead ${id}`, title: `Title of song ${id}`, album: "", altArtist: "", altTitle: "", ...media(id) });
  const ROWS = 2 * PART_ROWS + 500;

  it.each<[string, string, (id: number) => Record<string, unknown>, (r: never) => string, "rows" | "cols"]>([
    ["stored songs", "STORED_SONGS", stored, storedSearchText, "cols"],
    ["stored songs, some without media", "STORED_SONGS", (id) => ({ ...stored(id), media: id % 9 ? media(id) : null }), storedSearchText, "rows"],
    ["song rows", "SONGS", song, songSearchText, "cols"],
  ])("a list of %s goes to the page as its first rows, its parts and its frame, with the number of its request", async (_, type, row, search, form) => {
    const { worker, got, pass, ws } = joined();
    const rows = Array.from({ length: ROWS }, (_, i) => row(i + 1));
    const text = reply("7", list(type, rows));
    expect(text.length).toBeGreaterThanOrEqual(LARGE_FRAME);
    ws.onmessage?.({ data: text });

    const posts = worker.posts.slice();
    expect(posts.map((m) => m.ev)).toEqual(["head", "part", "part", "part", "frame"]);
    expect(posts.every((m) => m.sid === 1)).toBe(true);
    const parts = posts.filter((m) => m.ev === "part");
    expect(parts.map((m) => ("cols" in m ? fromColumns(m.cols) : m.rows).length)).toEqual([PART_ROWS, PART_ROWS, 500]);
    expect(parts.every((m) => (form === "cols") === "cols" in m)).toBe(true);
    const head = posts[0].ev === "head" ? posts[0].frame : null;
    expect(head?.cmi).toBe("7");
    expect(posts[4]).toMatchObject({ ev: "frame", list: true, frame: { cmi: "7", action: { type: "QUERY_RESULT", payload: { type, payload: null } } } });

    pass();
    expect(got).toHaveLength(1);
    expect(got[0].preview).toEqual(head);
    const frame = (await got[0].data) as ReadFrame;
    expect(frame).toEqual(frameOf(JSON.parse(text)));
    // The search texts made in the worker are the list's index, accents folded.
    const index = cachedIndex((frame.action.payload as { payload: unknown[] }).payload, () => "not made here");
    expect(index).toEqual(searchIndex(rows as never[], search));
    expect(index[6]).toMatch(/^(beyonce|motorhead) 7 /);
  });

  const big = (n: number) => Array.from({ length: n }, (_, i) => ({ name: `entry ${i}`, path: `/music/a folder with a long name/entry ${i}`, fileType: "", isDir: true, isMedia: false }));
  it.each<[string, string, ReadFrame | null]>([
    ["a large reply that is no list", reply("3", { type: "DIR_LIST", payload: { list: big(5000), dir: "/music", page: null } }), { cmi: "3", action: { type: "DIR_LIST", payload: { list: big(5000), dir: "/music", page: null } } }],
    ["a large result of no song list", reply("4", list("SONGLISTS", big(5000))), { cmi: "4", action: list("SONGLISTS", big(5000)) }],
    ["a large text that is no JSON", "[" + reply("5", list("SONGS", big(5000))), null],
  ])("%s goes to the page whole, as its read frame", async (_, text, want) => {
    const { worker, got, pass, ws } = joined();
    expect(text.length).toBeGreaterThanOrEqual(LARGE_FRAME);
    ws.onmessage?.({ data: text });
    expect(worker.posts.filter((m) => m.ev === "part")).toEqual([]);
    expect(worker.posts.at(-1)).toEqual({ ev: "frame", sid: 1, fid: 1, frame: want });
    pass();
    expect(await got[0].data).toEqual(want ?? undefined);
  });

  it("hands a small frame and the heartbeat on as their text, and drops a binary one", () => {
    const { worker, got, pass, ws } = joined();
    const small = reply("2", list("SONGS", [song(1)]));
    for (const data of [small, "ka", new ArrayBuffer(8)]) ws.onmessage?.({ data });
    expect(worker.posts).toEqual([
      { ev: "text", sid: 1, text: small },
      { ev: "text", sid: 1, text: "ka" },
    ]);
    pass();
    expect(got.map((m) => m.data)).toEqual([small, "ka"]);
  });

  it("opens, sends on and closes the page's sockets, and says what it could not send", () => {
    const { posts, made, answer } = serve();
    answer({ op: "open", sid: 3, url: "ws://h/ws/5" });
    expect(made.map((w) => w.url)).toEqual(["ws://h/ws/5"]);
    answer({ op: "send", sid: 3, text: "too early" });
    made[0].open();
    answer({ op: "send", sid: 3, text: "hello" });
    made[0].onerror?.();
    answer({ op: "close", sid: 3, code: 3999 });
    made[0].onclose?.();
    answer({ op: "send", sid: 3, text: "too late" });
    expect(made[0].sent).toEqual(["hello"]);
    expect(made[0].closes).toEqual([3999]);
    expect(posts).toEqual([
      { ev: "unsent", sid: 3, text: "too early" },
      { ev: "open", sid: 3 },
      { ev: "error", sid: 3 },
      { ev: "close", sid: 3 },
      { ev: "unsent", sid: 3, text: "too late" },
    ]);
  });

  it("closes a socket it cannot make at once", () => {
    const { posts, answer } = serve(true);
    answer({ op: "open", sid: 1, url: "no address" });
    expect(posts).toEqual([{ ev: "close", sid: 1 }]);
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

  it("makes a field that holds a record in every row columns of its own, and a field of lists keeps each distinct list once", () => {
    const stored = (id: number, annotations: string[]) => ({ id, title: `Song ${id}`, media: { path: `/k/${id}.mp3`, mediaType: "mp3", karaokeBrand: null }, annotations });
    const rows = [stored(1, []), stored(2, ["no cdg"]), stored(3, [])];
    const c = toColumns(rows)!;
    expect(c.keys).toEqual(["id", "title", "media", "annotations"]);
    expect((c.values[2] as RowColumns).values[1]).toEqual(["mp3"]);
    expect(c.values[3]).toEqual([[], ["no cdg"]]);
    const back = fromColumns(c);
    expect(back).toEqual(rows);
    expect(Object.keys(back[0].media as object)).toEqual(["path", "mediaType", "karaokeBrand"]);
    // Rows that held equal lists do not share one.
    expect(back[0].annotations).not.toBe(back[2].annotations);
    // Every buffer of the columns, the record's own among them, is handed over with the part.
    expect(columnBuffers(c)).toHaveLength(3 + 3);
  });

  it.each<[string, unknown[]]>([
    ["no rows", []],
    ["a record in one row and none in another", [{ id: 1, media: { path: "/a" } }, { id: 2, media: null }]],
    ["records of other fields", [{ id: 1, media: { path: "/a" } }, { id: 2, media: { file: "a" } }]],
    ["a list that holds a record", [{ id: 1, tags: [{ name: "a" }] }]],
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
