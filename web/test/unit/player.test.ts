import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { errorReport, holdsWhole, layoutMargins, playlistRows, remainingLabel, showsSinger, stageSize, stageVolume, startsOnCue, type Readiness, type StartCue } from "../../src/player/rules";
import { MediaElements, type MediaKind } from "../../src/player/mediaElements";
import { applyPlayerAction, initialPlayerState } from "../../src/player/playerState";
import { unwrapPlayerAction, type WireAction } from "../../src/shared/messages";
import { PageSocket } from "../../src/shared/connection";
import { loadEntryMedia } from "../../src/player/entryMedia";
import { FakeSocket } from "./fakeSocket";
import { answerErrorText, fetchMediaInfo, mediaElementFailure, mediaInfoBody, mediaInfoUrl, mediaOrigin, pairZipEntries, rewriteAddresses } from "../../src/media/media";

describe("volume", () => {
  it.each([[0, 0], [1, 0.01], [30, 0.3], [50, 0.5], [100, 1], [150, 1], [-5, 0], [NaN, 0], [undefined, 0]])("session volume %j plays at %j", (v, want) => {
    expect(stageVolume(v)).toBeCloseTo(want as number, 10);
  });
});

describe("media error texts", () => {
  it.each([
    ["notFound", "notFound"],
    [{ error: "bad id" }, "bad id"],
    [{ mediaNotSupported: "mkv" }, "mkv"],
    [{ mediaNotSupported: null }, "mediaNotSupported"],
    [{}, "mediaNotSupported"],
    [null, "mediaNotSupported"],
  ])("answer data %j gives %j", (data, text) => {
    expect(answerErrorText(data)).toBe(text);
  });

  it.each([
    ["mediaNotFound", "MEDIA NOT FOUND"],
    ["not supported: mkv", "MEDIA NOT SUPPORTED"],
    ["unsupported media", "MEDIA NOT SUPPORTED"],
    ["media not supported", "MEDIA NOT SUPPORTED"],
    ["mediaNotSupported", "MEDIA NOT SUPPORTED"],
    ["bad id", null],
    ["error", null],
    ["notFound", null],
  ])("%j reports %j", (text, report) => {
    expect(errorReport(text)).toBe(report);
  });
});

describe("playlist panel", () => {
  const up = ["u1", "u2", "u3", "u4"];
  it.each([
    [0, ["Now:"]],
    [1, ["Now:", " Next Up:"]],
    [2, ["Now:", " Next Up:", "Last Up:"]],
    [3, ["Now:", " Next Up:", "u1", "Last Up:"]],
    [5, ["Now:", " Next Up:", "u1", "u2", "u3", "Last Up:"]],
    [10, ["Now:", " Next Up:", "u1", "u2", "u3", "u4", "Last Up:"]],
  ])("limit %i", (limit, want) => {
    expect(playlistRows(limit, "c", "n", up, "l").map((r) => r.label || r.song)).toEqual(want);
  });
  it.each([["Guest", false], ["GUEST", false], ["guest", false], ["Alice", true], ["", false]])("singer %j shown: %s", (n, want) => {
    expect(showsSinger(n)).toBe(want);
  });
  it.each([[180, 0, "3:00"], [180, 115, "1:05"], [10, 20, "0:00"]])("remaining of %i after %i is %s", (d, e, want) => {
    expect(remainingLabel(d, e)).toBe(want);
  });
});

describe("layout", () => {
  const all = { showPlaylist: true, showVolume: true, showInfobar: true };
  it.each([
    [{ width: 1280, ...all }, { right: 275, bottom: 200 }],
    [{ width: 1000, ...all }, { right: 275, bottom: 100 }],
    [{ width: 1280, showPlaylist: false, showVolume: true, showInfobar: false }, { right: 50, bottom: 0 }],
  ])("margins %j", (i, want) => expect(layoutMargins(i)).toEqual(want));

  it.each([
    ["video in a wide space is bound by the height", { width: 1280, height: 720, ...all, cdg: false }, { width: 924, height: 520 }],
    ["CD+G in a wide space", { width: 1280, height: 720, ...all, cdg: true }, { width: 722, height: 520 }],
    ["video in a flat space is bound by the width", { width: 1000, height: 2000, showPlaylist: false, showVolume: false, showInfobar: false, cdg: false }, { width: 1000, height: 562 }],
    ["wide but short of width for the height", { width: 800, height: 700, showPlaylist: false, showVolume: false, showInfobar: false, cdg: false }, { width: 800, height: 450 }],
  ])("%s", (_, i, want) => expect(stageSize(i)).toEqual(want));
});

describe("zip pairing", () => {
  it.each([
    [["song.mp3", "song.cdg"], { media: "song.mp3", sidecar: "song.cdg", kind: "zipMp3Cdg" }],
    [["a/SONG.MP3", "a/SONG.CDG"], { media: "a/SONG.MP3", sidecar: "a/SONG.CDG", kind: "zipMp3Cdg" }],
    [["song.mp3", "song.ass"], { media: "song.mp3", sidecar: "song.ass", kind: "zipMp3Ass" }],
    [["song.mp4", "song.cdg"], { media: "song.mp4", sidecar: "song.cdg", kind: "mp4" }],
    [["one.mp3", "two.mp3", "x.cdg", "readme.txt"], { media: "two.mp3", sidecar: "x.cdg", kind: "zipMp3Cdg" }],
    [["song.mp3", "cover.jpg"], null],
    [["song.cdg"], null],
    [["dir.mp3/", "song.cdg"], null],
    [[], null],
  ])("%j", (names, want) => expect(pairZipEntries(names)).toEqual(want));
});

describe("media addresses", () => {
  const origin = "http://10.0.0.5:22280";
  it.each([
    [{ type: "origin" }, `${origin}/mediainfo/p1`, origin],
    [{ type: "local", url: "http://192.168.1.9:8000/base" }, "http://192.168.1.9:8000/base/mediainfo/p1", "http://192.168.1.9:8000"],
    [{ type: "cloud", url: "https://media.example/x/" }, "https://media.example/x/mediainfo/p1", "https://media.example"],
  ])("%j", (server, infoUrl, mOrigin) => {
    expect(mediaInfoUrl(server, origin, "p1")).toBe(infoUrl);
    expect(mediaOrigin(server, origin)).toBe(mOrigin);
  });

  it("rewrites the media and sidecar addresses onto the origin", () => {
    const r = rewriteAddresses({ mediaType: "mp3", mediaUrl: "/media/p/4", sidecarUrl: "/other", sidecarType: "cdg" }, "http://h:1");
    expect(r.mediaUrl).toBe("http://h:1/media/p/4");
    expect(r.sidecarUrl).toBe("http://h:1/media/p/4?sidecar");
    expect(rewriteAddresses({ mediaType: "mp4", mediaUrl: "/m", sidecarUrl: null }, "http://h:1").sidecarUrl).toBeNull();
  });

  it("asks with the entry's ids in order", () => {
    const body = mediaInfoBody({ id: "req", song: { index: "idx", id: "42" } }, "pl");
    expect(Object.entries(body)).toEqual([["playlistId", "pl"], ["playlistSongId", "req"], ["songIndex", "idx"], ["songId", "42"], ["playerId", "pl"], ["requestId", "req"]]);
  });

  const reply = (status: number, body: string) => async () => new Response(body, { status, headers: { "Content-Type": "application/json" } });
  it.each([
    ["a 2xx answer", reply(200, '{"kind":"found","data":{}}'), { kind: "found", data: {} }],
    ["a 404", reply(404, "nope"), { kind: "error", data: "notFound" }],
    ["another status with an object", reply(500, '{"kind":"error","data":"mediaNotFound"}'), { kind: "error", data: "mediaNotFound" }],
    ["another status with a text", reply(500, '"broken"'), { kind: "error", data: "broken" }],
    ["a body that is not JSON", reply(200, "<html>"), { kind: "error", data: "error" }],
    ["a network failure", async () => { throw new TypeError("down"); }, { kind: "error", data: "error" }],
  ])("%s", async (_, f, want) => {
    expect(await fetchMediaInfo("http://h/mediainfo/p", { id: "e" }, "p", f as typeof fetch)).toEqual(want);
  });
});

describe("media element failures", () => {
  const answering = (status: number) => async () => new Response("x", { status });
  it.each([
    ["a file that answers 404", "http://h/media/p/1", answering(404), "mediaNotFound"],
    ["a file that is there but does not play", "http://h/media/p/1", answering(206), "media not supported"],
    ["a server that cannot be reached", "http://h/media/p/1", async () => { throw new TypeError("down"); }, "media not supported"],
    ["unpacked media", "blob:http://h/1234", answering(404), "media not supported"],
  ])("%s", async (_, url, f, want) => {
    expect(await mediaElementFailure(url, false, f as typeof fetch)).toBe(want);
  });

  it("asks with a request that needs no CORS preflight", async () => {
    const calls: unknown[][] = [];
    const f = async (...args: unknown[]) => {
      calls.push(args);
      return new Response("x", { status: 404 });
    };
    await mediaElementFailure("http://h/media/p/1", false, f as typeof fetch);
    expect(calls).toHaveLength(1);
    const init = calls[0][1] as RequestInit | undefined;
    expect(init?.headers).toBeUndefined();
    expect(init?.method ?? "GET").toBe("GET");
  });
});

// A media server for the stage's requests, reached over a link that the test cuts: while
// it is cut every request fails as a fetch does.
function mediaServer(answers: Record<string, () => Response>) {
  const link = { up: true, asked: [] as string[] };
  const fetchFn = async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input);
    link.asked.push(`${init?.method ?? "GET"} ${url}`);
    if (!link.up) throw new TypeError("Failed to fetch");
    const answer = answers[url];
    return answer ? answer() : new Response("", { status: 404 });
  };
  return { link, fetchFn: fetchFn as typeof fetch };
}
const json = (body: unknown, status = 200) => () => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
const found = (media: Record<string, unknown>) => json({ kind: "found", data: { currentMedia: { mediaId: "1", songId: "42", ...media } } });
const cdgSong = found({ mediaType: "mp3", mediaUrl: "/media/p/42", sidecarUrl: "/media/p/42?sidecar", sidecarType: "cdg" });
const sidecar = () => new Response(new Uint8Array(24));
const INFO = "http://h/mediainfo/p";
const ENTRY = { id: "e1", song: { id: "42", index: "7" } };

describe("the media of an entry", () => {
  beforeEach(() => {
    FakeSocket.all = [];
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  const connected = () => {
    const socket = new PageSocket("ws://h/ws/5", (u) => new FakeSocket(u));
    socket.connect();
    FakeSocket.all[0].open();
    return socket;
  };
  const source = (socket: PageSocket) => ({ playerId: "p", mediaServer: { type: "origin" }, originSetting: "http://h", linkBack: (ms: number) => socket.linkBack(ms) });

  it.each([
    ["a song with its CD+G graphics", { [INFO]: cdgSong, "http://h/media/p/42?sidecar": sidecar }, "mp3", ["POST " + INFO, "GET http://h/media/p/42?sidecar"]],
    ["a song the library has lost", { [INFO]: json({ kind: "error", data: "mediaNotFound" }) }, "mediaNotFound", ["POST " + INFO]],
    ["an address that answers 404", {}, "notFound", ["POST " + INFO]],
    ["a kind that does not play", { [INFO]: found({ mediaType: "mkv", mediaUrl: "/media/p/42" }) }, "unsupported media", ["POST " + INFO]],
    ["an answer that is no JSON", { [INFO]: () => new Response("<html>") }, "error", ["POST " + INFO]],
  ])("%s: one request each, its answer taken as it is", async (_, answers, want, asked) => {
    const server = mediaServer(answers);
    const loaded = await loadEntryMedia(ENTRY, source(connected()), server.fetchFn);
    expect("record" in loaded ? loaded.record.mediaType : loaded.error).toBe(want);
    expect(server.link.asked).toEqual(asked);
  });

  it("asks again once the link is back when the link failed a request, and the song plays", async () => {
    const socket = connected();
    const server = mediaServer({ [INFO]: cdgSong, "http://h/media/p/42?sidecar": sidecar });
    server.link.up = false;
    const loading = loadEntryMedia(ENTRY, source(socket), server.fetchFn);
    await vi.advanceTimersByTimeAsync(0);
    // The page finds its socket dead and cannot connect while the link is cut.
    FakeSocket.all[0].drop();
    await vi.advanceTimersByTimeAsync(60000);
    expect(server.link.asked).toEqual(["POST " + INFO]);
    server.link.up = true;
    FakeSocket.all.at(-1)!.open();
    const loaded = await loading;
    expect("record" in loaded && loaded.record.sidecar).toBeTruthy();
    expect(server.link.asked).toEqual(["POST " + INFO, "POST " + INFO, "GET http://h/media/p/42?sidecar"]);
  });

  it("tries a few times while the socket stays up, then gives the song up", async () => {
    const server = mediaServer({ [INFO]: cdgSong });
    server.link.up = false;
    const loading = loadEntryMedia(ENTRY, source(connected()), server.fetchFn);
    await vi.advanceTimersByTimeAsync(1000 + 4000 + 16000);
    expect(await loading).toEqual({ error: "error" });
    expect(server.link.asked).toHaveLength(4);
  });

  it.each([
    ["a network failure of the element, the file there", true, true, "reload"],
    ["a file that could be reached only once the link was back", false, false, "reload"],
    ["a file that answers 404 once the link is back", false, false, "mediaNotFound"],
    ["a file that is there but does not play", false, true, "media not supported"],
  ])("a media element's failure: %s", async (_, networkFailed, upAtFirst, want) => {
    const socket = connected();
    const server = mediaServer(want === "mediaNotFound" ? {} : { "http://h/media/p/42": () => new Response("x") });
    server.link.up = upAtFirst;
    const failure = mediaElementFailure("http://h/media/p/42", networkFailed, server.fetchFn, (ms) => socket.linkBack(ms));
    await vi.advanceTimersByTimeAsync(0);
    server.link.up = true;
    await vi.advanceTimersByTimeAsync(1000);
    expect(await failure).toBe(want);
  });
});

describe("player state", () => {
  const s0 = initialPlayerState({ sessionId: "s", isLoggedIn: false, loginToken: null, locationId: "", locationCode: "", playerId: "host", nowS: 1 });
  const wrap = (a: WireAction) => ({ type: "CLOUD_RESPONSE_PLAYER_ACTION", payload: a });
  // The session view takes a relayed action out of its wrapper where the socket hands it on.
  const apply = (s: typeof s0, a: WireAction) => applyPlayerAction(s, unwrapPlayerAction(a));
  it.each([
    ["PAUSE wrapped", wrap({ type: "PAUSE" }), { playState: "paused" }],
    ["PAUSE bare", { type: "PAUSE" }, { playState: "paused" }],
    ["PLAY", wrap({ type: "PLAY" }), { playState: "playing" }],
    ["STOP", wrap({ type: "STOP" }), { playState: "idle" }],
    ["VOLUME 40 stays a percentage", wrap({ type: "VOLUME", payload: 40 }), { volume: 40 }],
    ["VOLUME 150 is ignored", wrap({ type: "VOLUME", payload: 150 }), { volume: 0 }],
    ["JOINED with ids", wrap({ type: "JOINED", payload: { sessionId: "s2", playerId: "p", joinCode: "J" } }), { isLoggedIn: true, sessionId: "s2", joinCode: "J" }],
    ["JOINED without a player id", wrap({ type: "JOINED", payload: { sessionId: "s2" } }), { isLoggedIn: false, sessionId: "s" }],
    ["JOIN_ERROR", wrap({ type: "JOIN_ERROR", payload: "x" }), { isLoggedIn: false }],
    ["UPDATE_LOGIN", wrap({ type: "UPDATE_LOGIN", payload: { location_id: "L", player_id: "P", token: "T" } }), { locationId: "L", playerId: "P", loginToken: "T" }],
  ])("%s", (_, a, want) => {
    expect(apply(s0, a)).toMatchObject(want);
  });

  it.each([
    ["an action without a type", { payload: 1 }],
    ["UPDATE_SETTINGS", wrap({ type: "UPDATE_SETTINGS", payload: { showQrcode: false } })],
    ["a wrapped action without a payload", { type: "CLOUD_RESPONSE_PLAYER_ACTION" }],
  ])("%s leaves the state as it is", (_, a) => {
    expect(apply(s0, a)).toBe(s0);
  });

  it("UPDATE_STATE merges, keeping options not given; UPDATE_PLAYLIST_SONGS takes the four songs", () => {
    let s = apply(s0, wrap({ type: "UPDATE_STATE", payload: { volume: 70, options: { showPlaylist: true } } }));
    expect(s.volume).toBe(70);
    expect(s.options.showPlaylist).toBe(true);
    expect(s.options.showQrcode).toBe(true);
    s = apply(s, wrap({ type: "UPDATE_PLAYLIST_SONGS", payload: { currentSong: { id: "c" }, nextSong: { id: "n" } } }));
    expect([s.currentSong, s.nextSong, s.upcomingSongs, s.lastSong]).toEqual([{ id: "c" }, { id: "n" }, null, null]);
    s = apply(s, wrap({ type: "PLAYER_SESSION_UPDATE", payload: { playerState: { joinCode: "Z", volume: 5, playState: "paused" } } }));
    expect(s).toMatchObject({ joinCode: "Z", volume: 5, playState: "paused", currentSong: null });
  });

  // The server's payload gives the state only the members it has: a key it does not
  // know, or a known key with a value of another type, leaves the state as it was.
  it.each<[string, WireAction]>([
    ["UPDATE_STATE", { type: "UPDATE_STATE", payload: { volume: 70, isLoading: "yes", surplus: 1, options: { showPlaylist: true, maxSongListLength: -1, surplus: 2 } } }],
    ["JOINED", { type: "JOINED", payload: { sessionId: "s2", playerId: "p", volume: 70, isLoading: "yes", surplus: 1, options: { showPlaylist: true, maxSongListLength: -1, surplus: 2 } } }],
    ["PLAYER_SESSION_UPDATE", { type: "PLAYER_SESSION_UPDATE", payload: { playerState: { volume: 70, isLoading: "yes", surplus: 1, options: { showPlaylist: true, maxSongListLength: -1, surplus: 2 } } } }],
  ])("%s takes only the known members of its payload", (_, a) => {
    const s = apply(s0, wrap(a));
    expect(s).toMatchObject({ volume: 70, isLoading: false, options: { showPlaylist: true, maxSongListLength: 5 } });
    expect(Object.keys(s).sort()).toEqual(Object.keys(s0).sort());
    expect(Object.keys(s.options).sort()).toEqual(Object.keys(s0.options).sort());
  });
});

describe("when a song starts", () => {
  const canPlay = { readyState: 3, inMemory: false, duration: 14.03, buffered: [[0, 6]] } as Readiness;
  // WebKit's in-memory source: canplay at ready state 3 and never canplaythrough, though all is buffered.
  const webkitZip = { readyState: 3, inMemory: true, duration: 14.03, buffered: [[0, 14.0]] } as Readiness;
  const wholeServed = { ...canPlay, buffered: [[0, 14.0]] } as Readiness;
  const notYet = { readyState: 2, inMemory: true, duration: 14.03, buffered: [[0, 14.0]] } as Readiness;
  it.each<[string, StartCue, Readiness, boolean]>([
    ["can play through", "canplaythrough", canPlay, true],
    ["a served song that can play waits", "canplay", canPlay, false],
    ["and waits while it buffers", "progress", canPlay, false],
    ["an in-memory song as soon as it can play", "canplay", webkitZip, true],
    ["a wholly buffered song as soon as it can play", "canplay", wholeServed, true],
    ["a song that becomes wholly buffered", "progress", wholeServed, true],
    ["or whose engine stopped fetching it all", "suspend", wholeServed, true],
    ["a song that can play when its engine stalls", "stalled", canPlay, true],
    ["a song that can play a while after it could", "late", canPlay, true],
    ["not before it can play, in memory or not", "canplay", notYet, false],
    ["nor on a stall before it can play", "stalled", notYet, false],
  ])("%s", (_, cue, r, want) => {
    expect(startsOnCue(cue, r)).toBe(want);
  });
  it.each<[number, [number, number][], boolean]>([
    [14.03, [[0, 14.0]], true],
    [14.03, [[0, 10]], false],
    [14.03, [[0, 3], [3.5, 14.03]], false],
    [14.03, [[2, 14.03]], false],
    [NaN, [[0, 14]], false],
    [Infinity, [[0, 14]], false],
    [14.03, [], false],
  ])("duration %d buffered %j holds the whole song: %s", (duration, buffered, want) => {
    expect(holdsWhole({ duration, buffered })).toBe(want);
  });
});

describe("the stage's media elements", () => {
  class FakeElement {
    calls: string[] = [];
    constructor(readonly kind: MediaKind, private readonly answer: "pending" | "reject" | "throw") {}
    play() {
      this.calls.push("play");
      if (this.answer === "throw") throw new Error("no media here");
      return this.answer === "reject" ? Promise.reject(new DOMException("interrupted", "AbortError")) : new Promise<void>(() => {});
    }
    pause() {
      this.calls.push("pause");
    }
  }
  const elements = (answer: "pending" | "reject" | "throw" = "pending") => {
    const made: FakeElement[] = [];
    const els = new MediaElements((kind) => {
      const el = new FakeElement(kind, answer);
      made.push(el);
      return el;
    });
    return { els, made };
  };

  it("are made once per kind, on first use", () => {
    const { els, made } = elements();
    expect(els.element("audio")).toBe(els.element("audio"));
    expect(els.element("video").kind).toBe("video");
    expect(made.length).toBe(2);
  });

  it("a gesture plays and at once pauses each idle element, once for the page's life", () => {
    const { els } = elements();
    els.gesture();
    els.gesture();
    expect(els.element("audio").calls).toEqual(["play", "pause"]);
    expect(els.element("video").calls).toEqual(["play", "pause"]);
  });

  it("a gesture leaves an element that holds a song to its view, and readies it once let go", () => {
    const { els } = elements();
    const audio = els.element("audio");
    els.hold(audio);
    els.gesture();
    expect(audio.calls).toEqual([]);
    expect(els.element("video").calls).toEqual(["play", "pause"]);
    els.release(audio);
    els.gesture();
    expect(audio.calls).toEqual(["play", "pause"]);
  });

  it.each(["reject", "throw"] as const)("a start that fails (%s) is passed over", async (answer) => {
    const { els } = elements(answer);
    expect(() => els.gesture()).not.toThrow();
    // A rejection left unhandled would fail the run.
    await new Promise((r) => setTimeout(r, 0));
    expect(els.element("audio").calls).toEqual(["play", "pause"]);
  });
});
