import { describe, expect, it, vi, beforeEach, afterEach } from "vitest";
import { serverAddresses } from "../../src/shared/config";
import { decodeLogin, encodeLogin, parsePersisted, persistedText, readStoredLogin, type KeyStore } from "../../src/shared/storage";
import { DEAD_LINK_MS, PageSocket, heartbeatInRange, reconnectDelay, requestFrame, sessionEnvelope } from "../../src/shared/connection";
import { FakeSocket } from "./fakeSocket";
import { applyShellAction, chosenSessionId, initialAppState, needsSnapshots } from "../../src/shared/appState";
import type { KaraokeSession } from "../../src/shared/sessions";
import type { WireAction } from "../../src/shared/messages";

const WS_QUERY = "/ws/5?loc_id=00000000-0000-0000-0000-000000000000&token=tid.91742";

describe("server addresses", () => {
  it.each([
    ["http page on another port", { protocol: "http:", host: "192.168.1.20:8080" }, "http://192.168.1.20:8080", "ws://192.168.1.20:8080"],
    ["http page on the default port", { protocol: "http:", host: "localhost:22280" }, "http://localhost:22280", "ws://localhost:22280"],
    ["https page", { protocol: "https:", host: "karaoke.example:443" }, "https://karaoke.example:443", "wss://karaoke.example:443"],
    ["desktop window (custom scheme)", { protocol: "tauri:", host: "localhost" }, "http://localhost:22280", "ws://localhost:22280"],
    ["no origin at all", { protocol: "file:", host: "" }, "http://localhost:22280", "ws://localhost:22280"],
  ])("%s", (_, loc, http, ws) => {
    const a = serverAddresses(loc);
    expect(a.httpBase).toBe(http);
    expect(a.appInfoUrl).toBe(http + "/getinfo/5");
    expect(a.loginUrl).toBe(http + "/login/5");
    expect(a.wsUrl).toBe(ws + WS_QUERY);
  });
});

function memoryStore(init: Record<string, string> = {}): KeyStore & { data: Record<string, string> } {
  const data = { ...init };
  return { data, getItem: (k) => (k in data ? data[k] : null), setItem: (k, v) => void (data[k] = v), removeItem: (k) => void delete data[k] };
}

describe("stored login", () => {
  it("round-trips non-Latin names as Base64 of UTF-8", () => {
    const login = { id: "1", username: "Ляля 歌手 🎤", token: "t" };
    const text = encodeLogin(login);
    expect(Buffer.from(text, "base64").toString("utf8")).toBe(JSON.stringify(login));
    expect(decodeLogin(text)).toEqual(login);
  });

  it.each([
    ["not Base64", "%%%"],
    ["Base64 of non-JSON", Buffer.from("hello").toString("base64")],
    ["Base64 of a JSON array", Buffer.from("[1]").toString("base64")],
    ["Base64 of invalid UTF-8", Buffer.from([0x7b, 0xff, 0x7d]).toString("base64")],
  ])("a value that is %s is cleared", (_, raw) => {
    const store = memoryStore({ zuqtoken: raw });
    expect(readStoredLogin(store)).toBeNull();
    expect(store.data.zuqtoken).toBe("");
  });
});

describe("persisted keys", () => {
  it.each([
    [null, 5, 5],
    ["", 5, 5],
    ["null", "x", "x"],
    ["undefined", true, true],
    ["12", 0, 12],
    ["abc", 3, 3],
    ["true", false, true],
    ["false", false, true], // any non-empty text is true; false itself is stored as ""
    ["some-id", null, "some-id"],
  ])("%j with default %j reads as %j", (raw, def, want) => {
    expect(parsePersisted(raw as string | null, def as any)).toBe(want);
  });

  it.each([[false, ""], [0, ""], [null, ""], [true, "true"], [7, "7"], ["id", "id"]])("%j is stored as %j", (v, text) => {
    expect(persistedText(v as any)).toBe(text);
  });
});

describe("connection timing", () => {
  it.each([[1, 1000], [2, 1500], [3, 2000], [8, 4500], [9, 5000], [20, 5000]])("reconnect after attempt %i waits %i ms", (n, ms) => {
    expect(reconnectDelay(n)).toBe(ms);
  });
  it.each([[5000, true], [5499, true], [4501, true], [5500, false], [4500, false], [12000, false]])("heartbeat gap %i in range: %s", (gap, ok) => {
    expect(heartbeatInRange(gap)).toBe(ok);
  });
});

describe("page socket", () => {
  beforeEach(() => {
    FakeSocket.all = [];
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());
  const make = () => new PageSocket("ws://x/ws/5", (u) => new FakeSocket(u));

  it("queues frames while closed and sends them in order once, on opening", () => {
    const s = make();
    s.sendText("a");
    s.sendText("b");
    s.sendText("a");
    expect(FakeSocket.all).toHaveLength(1);
    FakeSocket.all[0].open();
    expect(FakeSocket.all[0].sent).toEqual(["a", "b"]);
    s.sendText("c");
    expect(FakeSocket.all[0].sent).toEqual(["a", "b", "c"]);
  });

  it("reconnects after a close with growing delays, and not after reconnection is switched off", () => {
    const s = make();
    s.connect();
    FakeSocket.all[0].open();
    FakeSocket.all[0].drop();
    expect(s.connected).toBe(false);
    vi.advanceTimersByTime(999);
    expect(FakeSocket.all).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(FakeSocket.all).toHaveLength(2);
    FakeSocket.all[1].open();
    FakeSocket.all[1].drop();
    vi.advanceTimersByTime(1499);
    expect(FakeSocket.all).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(FakeSocket.all).toHaveLength(3);
    s.reconnect = false;
    FakeSocket.all[2].open();
    FakeSocket.all[2].drop();
    vi.advanceTimersByTime(10000);
    expect(FakeSocket.all).toHaveLength(3);
  });

  it("retries an attempt that never opens after attempts × 500 ms, and ignores connect while connecting", () => {
    const s = make();
    s.connect();
    s.connect();
    expect(FakeSocket.all).toHaveLength(1);
    FakeSocket.all[0].readyState = 3; // failed without a close event
    vi.advanceTimersByTime(500);
    expect(FakeSocket.all).toHaveLength(2);
  });

  // Each attempt's socket and the time (from the first attempt) at which it was made.
  const attemptTimes = (until: number, settle: (ws: FakeSocket) => void) => {
    const t0 = Date.now();
    const times = new Map<FakeSocket, number>();
    while (Date.now() - t0 <= until) {
      for (const ws of FakeSocket.all) {
        if (!times.has(ws)) {
          times.set(ws, Date.now() - t0);
          settle(ws);
        }
      }
      vi.advanceTimersByTime(10);
    }
    return [...times.values()];
  };

  it.each([
    // The packets are dropped: an attempt waits for its watchdog, which makes the next.
    ["never opens", () => {}, [0, 500, 1500, 3000, 5000, 7500, 10500, 14000, 18000, 22500, 27500, 32500]],
    // The attempt is refused at once: the next waits the reconnection delay.
    ["is refused", (ws: FakeSocket) => ws.drop(), [0, 1000, 2500, 4500, 7000, 10000, 13500, 17500, 22000, 27000, 32000]],
  ])("makes another attempt when one %s, at waits that grow by 500 ms and stay at 5 s", (_, settle, want) => {
    const s = make();
    s.connect();
    expect(attemptTimes(33000, settle)).toEqual(want);
    // Each attempt given up is closed and heeded no more.
    const status: boolean[] = [];
    s.onStatus((c) => status.push(c));
    for (const ws of FakeSocket.all.slice(0, -1)) {
      expect(ws.readyState).toBe(3);
      ws.open();
    }
    expect(status).toEqual([]);
    FakeSocket.all.at(-1)!.open();
    expect(status).toEqual([true]);
  });

  it("gives a socket made while a reconnection is pending its own watchdog", () => {
    const s = make();
    s.connect();
    FakeSocket.all[0].open();
    FakeSocket.all[0].drop();
    // A frame sent during the wait connects at once; that attempt hangs.
    s.sendText("a");
    expect(FakeSocket.all).toHaveLength(2);
    vi.advanceTimersByTime(1000);
    expect(FakeSocket.all).toHaveLength(3);
    expect(FakeSocket.all[1].readyState).toBe(3);
    FakeSocket.all[2].open();
    expect(FakeSocket.all[2].sent).toEqual(["a"]);
  });

  it("lets a socket that has brought nothing for the dead-link limit go and opens another at once", () => {
    const s = new PageSocket("ws://x/ws/5", (u) => new FakeSocket(u), { deadLinkMs: DEAD_LINK_MS });
    const status: boolean[] = [];
    s.onStatus((c) => status.push(c));
    s.connect();
    const first = FakeSocket.all[0];
    first.open();
    // Heartbeats and replies keep it: the limit counts from the last frame.
    vi.advanceTimersByTime(DEAD_LINK_MS - 1);
    first.onmessage!({ data: "ka" });
    vi.advanceTimersByTime(DEAD_LINK_MS - 1);
    first.receive({ mid: 0, cst: 0, cmi: null, action: { type: "PLAY" }, wantsAck: false });
    vi.advanceTimersByTime(DEAD_LINK_MS - 1);
    expect(FakeSocket.all).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(FakeSocket.all).toHaveLength(2);
    expect(first.readyState).toBe(3);
    expect(status).toEqual([true, false]);
    // The one let go is heeded no more; the new one is watched in its turn.
    first.drop();
    first.receive({ mid: 0, cst: 0, cmi: null, action: { type: "PAUSE" }, wantsAck: false });
    s.sendText("queued");
    FakeSocket.all[1].open();
    expect(status).toEqual([true, false, true]);
    expect(FakeSocket.all[1].sent).toEqual(["queued"]);
    vi.advanceTimersByTime(DEAD_LINK_MS);
    expect(FakeSocket.all).toHaveLength(3);
    // Without reconnection none is opened; without the limit none is let go.
    s.reconnect = false;
    FakeSocket.all[2].open();
    vi.advanceTimersByTime(DEAD_LINK_MS);
    expect(FakeSocket.all).toHaveLength(3);
    expect(s.connected).toBe(false);
    const plain = make();
    plain.connect();
    FakeSocket.all[3].open();
    vi.advanceTimersByTime(10 * DEAD_LINK_MS);
    expect(FakeSocket.all).toHaveLength(4);
    expect(plain.connected).toBe(true);
  });

  it("passes each frame's action to the listeners, but not heartbeats or non-JSON", () => {
    const s = make();
    const got: WireAction[] = [];
    s.onAction((a) => got.push(a));
    s.connect();
    const ws = FakeSocket.all[0];
    ws.open();
    ws.onmessage!({ data: "ka" });
    ws.onmessage!({ data: "not json" });
    ws.onmessage!({ data: JSON.stringify({ mid: 0, cst: 0, cmi: null, action: { type: "PLAY" }, wantsAck: true }) });
    expect(got).toEqual([{ type: "PLAY" }]);
    s.close();
    expect(ws.closedWith).toBe(3999);
  });

  it("calls every listener of a frame when one of them throws", () => {
    const s = make();
    const got: string[] = [];
    const failed = vi.spyOn(console, "error").mockImplementation(() => {});
    s.onAction((a) => got.push(`first ${a.type}`));
    s.onAction(() => {
      throw new Error("broken view");
    });
    s.onAction((a) => got.push(`last ${a.type}`));
    s.connect();
    const ws = FakeSocket.all[0];
    ws.open();
    ws.receive({ mid: 0, cst: 0, cmi: null, action: { type: "PLAY" }, wantsAck: false });
    ws.receive({ mid: 0, cst: 0, cmi: null, action: { type: "PAUSE" }, wantsAck: false });
    expect(got).toEqual(["first PLAY", "last PLAY", "first PAUSE", "last PAUSE"]);
    expect(failed).toHaveBeenCalledTimes(2);
    failed.mockRestore();
  });

  it("writes request frames and player envelopes with their own counters", () => {
    const a = requestFrame("GET_START_DUMP");
    const b = requestFrame("GET_START_DUMP");
    expect(Number(b.cmi)).toBe(Number(a.cmi) + 1);
    expect(a).toMatchObject({ action: { type: "GET_START_DUMP" }, page: null });
    expect("payload" in a.action).toBe(false);
    const e = sessionEnvelope("s", "d", "player", "ON_SONG_END", "0");
    expect(e).toMatchObject({ senderId: "s", destId: "d", msg: { type: "ON_SONG_END", payload: "0", kind: "player" } });
    expect(Object.keys(e.msg)).toEqual(["type", "payload", "kind"]);
  });
});

const session = (id: string, extra: Record<string, unknown> = {}): KaraokeSession => ({ playerState: { sessionId: id, ...extra }, playlist: null, requestedSongs: null });
const staff = (type: string, payload: unknown) => ({ type: "CLOUD_RESPONSE_STAFF_ACTION", payload: { type, payload } });

describe("shell state", () => {
  const base = { ...initialAppState(null), userId: "host", isCloudConnected: true };
  it.each<[string, KaraokeSession[], WireAction, string[]]>([
    ["UPDATE_ALL_SESSIONS replaces the list", [session("a")], staff("UPDATE_ALL_SESSIONS", [session("b")]), ["b"]],
    ["PLAYER_SESSION_UPDATE replaces a known session", [session("a", { v: 1 })], staff("PLAYER_SESSION_UPDATE", session("a", { v: 2 })), ["a"]],
    ["PLAYER_SESSION_UPDATE adds a new session", [session("a")], staff("PLAYER_SESSION_UPDATE", session("b")), ["a", "b"]],
    ["NEW_SESSION replaces the previous one", [session("a"), session("c")], staff("NEW_SESSION", { prevId: "a", session: session("b") }), ["b", "c"]],
    ["NEW_SESSION without its previous one adds nothing", [session("a")], staff("NEW_SESSION", { prevId: "z", session: session("b") }), ["a"]],
    ["CLOUD_CONNECTION_DUMP takes its sessions", [], { type: "CLOUD_CONNECTION_DUMP", payload: { isCloudConnected: true, sessions: [session("d")] } }, ["d"]],
    ["FLASH_MESSAGE is ignored", [session("a")], { type: "FLASH_MESSAGE", payload: { sessions: [] } }, ["a"]],
  ])("%s", (_, list, action, ids) => {
    const s = applyShellAction({ ...base, karaokeSessions: list }, action);
    expect(s.karaokeSessions.map((x) => x.playerState.sessionId)).toEqual(ids);
  });

  it("takes the start-up dump and chooses the first session with an id", () => {
    let s = applyShellAction(initialAppState(null), { type: "START_UP_DUMP", payload: { appInfo: { userId: "host" }, isCloudConnected: true } });
    expect(s.userId).toBe("host");
    expect(needsSnapshots(s)).toBe(true);
    s = applyShellAction(s, staff("UPDATE_ALL_SESSIONS", [session("first"), session("second")]));
    expect(needsSnapshots(s)).toBe(false);
    expect(chosenSessionId(s)).toBe("first");
    s = applyShellAction(s, staff("UPDATE_PLAYER_VIEW", { sessionId: "first", joinCode: "J" }));
    expect(s.karaokeSessions[0].playerState.joinCode).toBe("J");
    s = applyShellAction(s, { type: "REQUESTED_SONGS_UPDATE", payload: { sessionId: "second", playlist: { songs: [] } } });
    expect(s.karaokeSessions[1].playlist).toEqual({ songs: [] });
  });
});
