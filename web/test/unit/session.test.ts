import { beforeEach, describe, expect, it } from "vitest";
import { PageSocket } from "../../src/shared/connection";
import type { KeyStore } from "../../src/shared/storage";
import { SessionModel } from "../../src/player/sessionModel";
import { FakeSocket } from "./fakeSocket";

const HOST = "host-id";
const SESSION = "session-id";

function memoryStore(init: Record<string, string> = {}): KeyStore & { data: Record<string, string> } {
  const data = { ...init };
  return { data, getItem: (k) => data[k] ?? null, setItem: (k, v) => void (data[k] = v), removeItem: (k) => void delete data[k] };
}

function setup(store = memoryStore()) {
  FakeSocket.all = [];
  const socket = new PageSocket("ws://x/ws/5", (u) => new FakeSocket(u) as never);
  const model = new SessionModel({ socket, sessionId: SESSION, hostId: HOST, store, now: () => 1234 });
  const stop = model.start();
  const ws = () => FakeSocket.all[FakeSocket.all.length - 1];
  const sent = () => FakeSocket.all.flatMap((f) => f.sent.map((t) => JSON.parse(t)));
  const player = (action: unknown) => ws().receive({ mid: 0, cst: 0, cmi: null, action: { type: "CLOUD_RESPONSE_PLAYER_ACTION", payload: action }, wantsAck: false });
  return { socket, model, store, stop, ws, sent, player };
}

describe("session model", () => {
  beforeEach(() => (FakeSocket.all = []));

  it("writes the persisted keys back on start and keeps stored values", () => {
    const store = memoryStore({ ZUQ_sessionId: "old", ZUQ_lastUpdated: "5" });
    const { model } = setup(store);
    expect(store.data).toMatchObject({ ZUQ_isLoggedInSocket: "", ZUQ_playerId: HOST, ZUQ_sessionId: "old", ZUQ_lastUpdated: "5" });
    expect(model.state.player.sessionId).toBe(SESSION);
  });

  it("asks for a snapshot each time the socket opens, from the host to the session", () => {
    const { socket, ws, sent } = setup();
    socket.connect();
    ws().open();
    ws().drop();
    socket.connect();
    ws().open();
    const snaps = sent().filter((f) => f.msg?.type === "REQUEST_SNAPSHOT");
    expect(snaps).toHaveLength(2);
    expect(snaps[0]).toMatchObject({ senderId: HOST, destId: SESSION, msg: { type: "REQUEST_SNAPSHOT", kind: "player" } });
    expect(snaps[0].msg).not.toHaveProperty("payload");
  });

  it("JOINED persists the session and marks the socket logged in", () => {
    const { socket, ws, player, store, model } = setup();
    socket.connect();
    ws().open();
    player({ type: "JOINED", payload: { sessionId: "s2", playerId: "p" } });
    expect(store.data).toMatchObject({ ZUQ_sessionId: "s2", ZUQ_isLoggedInSocket: "true", ZUQ_lastUpdated: "1234" });
    expect(model.state.player).toMatchObject({ sessionId: "s2", isLoggedIn: true });
  });

  it.each([
    ["JOIN_ERROR No Credentials", { type: "JOIN_ERROR", payload: "No Credentials" }, true, true],
    ["JOIN_ERROR Failed Join", { type: "JOIN_ERROR", payload: "Failed Join" }, true, true],
    ["another JOIN_ERROR", { type: "JOIN_ERROR", payload: "busy" }, false, true],
    ["failedJoin", { kind: "failedJoin" }, true, false],
  ])("%s", (_, action, loggedOut, reconnects) => {
    const { socket, ws, player, model } = setup();
    socket.connect();
    ws().open();
    player(action);
    expect(model.state.cloud.isLoggedIn).toBe(!loggedOut);
    expect(socket.reconnect).toBe(reconnects);
  });

  it("joins with the cloud token while the socket is down, never without one", () => {
    const { model, sent, ws } = setup();
    expect(sent().filter((f) => f.msg?.type === "PLAYER_JOIN")).toHaveLength(0);
    model.cloudLoggedIn("tok", "user-2");
    ws().open();
    const joins = sent().filter((f) => f.msg?.type === "PLAYER_JOIN");
    expect(joins).toHaveLength(1);
    expect(joins[0]).toMatchObject({ senderId: "user-2", msg: { payload: { locationId: "user-2", playerId: "user-2", token: "tok", sessionCode: null } } });
  });

  it.each([
    ["mediaNotFound", "current", ["ERROR_REPORT:MEDIA NOT FOUND", "ON_SONG_END:e1"]],
    ["media not supported", "current", ["ERROR_REPORT:MEDIA NOT SUPPORTED", "ON_SONG_END:e1"]],
    ["bad id", "current", ["ON_SONG_END:e1"]],
    ["mediaNotFound", "next", ["ERROR_REPORT:MEDIA NOT FOUND"]],
  ] as const)("media error %j of the %s entry", (text, slot, want) => {
    const { model, socket, ws, sent } = setup();
    socket.connect();
    ws().open();
    model.mediaError(text, slot, { id: "e1" });
    const cmds = sent().filter((f) => f.msg && f.msg.type !== "REQUEST_SNAPSHOT");
    expect(cmds.map((f) => `${f.msg.type}:${f.msg.payload}`)).toEqual(want);
  });

  it("a song's end names the current entry, or 0 without one", () => {
    const { model, socket, ws, sent, player } = setup();
    socket.connect();
    ws().open();
    model.songEnded();
    player({ type: "UPDATE_PLAYLIST_SONGS", payload: { currentSong: { id: "e7" } } });
    model.songEnded();
    expect(sent().filter((f) => f.msg?.type === "ON_SONG_END").map((f) => f.msg.payload)).toEqual(["0", "e7"]);
  });

  it("sends a song's end again each time the socket comes back, before the snapshot, until the session moves on", () => {
    const { model, socket, ws, player } = setup();
    const onSocket = () => ws().sent.map((t) => JSON.parse(t)).map((f) => `${f.msg.type}${f.msg.payload ? ":" + f.msg.payload : ""}`);
    const reconnect = () => {
      ws().drop();
      socket.connect();
      ws().open();
      return onSocket();
    };
    socket.connect();
    ws().open();
    player({ type: "UPDATE_PLAYLIST_SONGS", payload: { currentSong: { id: "e7" } } });
    model.songEnded();
    expect(reconnect()).toEqual(["ON_SONG_END:e7", "REQUEST_SNAPSHOT"]);
    // A state that still has the entry current: the end may still be lost.
    player({ type: "UPDATE_STATE", payload: { currentSong: { id: "e7" }, volume: 20 } });
    expect(reconnect()).toEqual(["ON_SONG_END:e7", "REQUEST_SNAPSHOT"]);
    // The session has moved on: nothing more to send again.
    player({ type: "UPDATE_PLAYLIST_SONGS", payload: { currentSong: { id: "e8" } } });
    expect(reconnect()).toEqual(["REQUEST_SNAPSHOT"]);
    // A media error ends the entry as well; the end of no entry is not sent again.
    model.mediaError("mediaNotFound", "current", { id: "e8" });
    expect(reconnect()).toEqual(["ON_SONG_END:e8", "REQUEST_SNAPSHOT"]);
    player({ type: "UPDATE_PLAYLIST_SONGS", payload: { currentSong: null } });
    model.songEnded();
    expect(reconnect()).toEqual(["REQUEST_SNAPSHOT"]);
  });

  it("stops following the socket once stopped", () => {
    const { socket, ws, player, model, stop } = setup();
    socket.connect();
    ws().open();
    stop();
    const before = model.state;
    player({ type: "PAUSE" });
    expect(model.state).toBe(before);
  });
});
