// The player's link to the real kovira-server cut without a FIN across a song's end: the
// page reaches the server through a TCP proxy of the test, which stops forwarding (the
// page's socket sees nothing, its bytes are taken and dropped) and later resets what it
// held. The relay, the stand-in cloud whose session the test plays, gets the song's end
// exactly once, whether the server had received it before the cut or not, and the next
// song starts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { entry, playerState } from "../support/fakeServer.mjs";
import { makeCdg, makeMp3 } from "../support/fixtures.mjs";
import { launch, until } from "../support/harness.mjs";
import { ServerProcess, serverMissing } from "../support/serverProcess.mjs";
import { StandInCloud, standInMissing } from "../support/standInCloud.mjs";
import { HostSocket, answerSnapshots, fromCloud as relayFrame, playerOptions, signIn } from "../support/hostSession.mjs";

const missing = serverMissing() || standInMissing();
if (missing) console.log(`# skipping the player's dropped-link tests: ${missing}`);

const SESSION_ID = "d6e2f3a4-5b6c-4d7e-8f9a-0b1c2d3e4f5a";
const FIRST = "Link Artist - Long Song";
const SECOND = "Link Artist - Next Song";

/**
 * A TCP proxy between the page and the server, on another loopback address at the
 * server's port (so that the page's origin is the server's own). `cut(direction)` stops
 * forwarding on every connection open now, in both directions or only toward the page;
 * connections opened meanwhile are reset at once, and the first line of each is kept.
 * `restore()` resets the connections that were cut and forwards new ones again.
 */
class LinkProxy {
  constructor(host, port) {
    this.host = host;
    this.port = port;
    this.pairs = new Set();
    this.cutting = null;
    /** The first lines of the connections reset during the last cut. */
    this.refused = [];
  }

  async start() {
    this.server = net.createServer((page) => this.accept(page));
    await new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(this.port, "127.0.0.2", resolve);
    });
    return this;
  }

  accept(page) {
    if (this.cutting) {
      page.once("data", (d) => {
        this.refused.push(String(d).split("\r\n")[0]);
        page.resetAndDestroy();
      });
      page.on("error", () => {});
      return;
    }
    const upstream = net.connect(this.port, this.host);
    const pair = { page, upstream, up: true, down: true };
    this.pairs.add(pair);
    page.on("data", (d) => pair.up && upstream.write(d));
    upstream.on("data", (d) => pair.down && page.write(d));
    const end = () => {
      this.pairs.delete(pair);
      page.destroy();
      upstream.destroy();
    };
    for (const s of [page, upstream]) {
      s.on("error", end);
      s.on("close", end);
    }
  }

  cut(direction) {
    this.cutting = [...this.pairs];
    this.refused = [];
    for (const p of this.cutting) {
      p.down = false;
      if (direction === "both") p.up = false;
      // The ends stay open: no FIN goes either way.
      p.page.removeAllListeners("end");
      p.upstream.removeAllListeners("end");
    }
  }

  restore() {
    for (const p of this.cutting ?? []) {
      p.page.resetAndDestroy();
      p.upstream.resetAndDestroy();
    }
    this.cutting = null;
  }

  async stop() {
    this.restore();
    for (const p of this.pairs) p.page.destroy();
    await new Promise((r) => this.server.close(r));
  }
}

let cloud;
let server;
let proxy;
let browser;
let page;
let media;
let userId;
const songIds = {};
let cloudState;

const fromCloud = (kind, type, payload) => relayFrame(userId, kind, type, payload);
const playerFrames = (type, from) => cloud.frames.slice(from).filter((f) => f.json?.msg?.kind === "player" && f.json.msg.type === type);
const el = (fn, arg) => page.locator("audio").evaluate(fn, arg);
/** Whether the stage plays the song of `file`. */
const plays = (file) => el((a, id) => a.src.endsWith("/" + id) && !a.paused && a.currentTime > 0, String(songIds[file]));

/** The cloud makes `current` the session's song. */
function queue(current) {
  cloudState = { ...cloudState, currentSong: current, nextSong: null };
  cloud.send(fromCloud("player", "UPDATE_PLAYLIST_SONGS", { currentSong: current, nextSong: null, upcomingSongs: null, lastSong: null }));
}

before(async () => {
  if (missing) return;
  media = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "kovira-link-media-")));
  // MP3 and CD+G pairs, of lengths of their own (the library keeps one song per audio).
  for (const [name, seconds] of [
    [FIRST, 20],
    [SECOND, 6],
  ]) {
    fs.writeFileSync(path.join(media, name + ".mp3"), makeMp3(seconds));
    fs.writeFileSync(path.join(media, name + ".cdg"), makeCdg(seconds, [{ at: 30, row: 2, col: 5, colour: 1 }]));
  }
  cloud = await new StandInCloud().start();
  server = new ServerProcess({ env: cloud.env });
  await server.start();
  // The host signed in on an earlier night: this start knows the account.
  await signIn(server.origin);
  assert.equal(await server.stop(), 0);
  await server.start();
  const host = new HostSocket(server.origin);
  await host.open;
  userId = await host.userId();
  await host.scan(media, { action: "PARSE_FILENAME_ONLY" });
  await host.libraryHas([FIRST + ".mp3", SECOND + ".mp3"], songIds);
  cloudState = playerState({ sessionId: SESSION_ID, joinCode: "KV42", volume: 60, locationId: userId, locationCode: "VENUE", playerId: userId, options: playerOptions() });
  answerSnapshots(cloud, userId, SESSION_ID, () => cloudState);
  await host.connectCloud();
  host.close();

  proxy = await new LinkProxy(server.host, server.port).start();
  browser = await launch();
  page = browser.page;
  await page.goto(`http://127.0.0.2:${server.port}/player`);
  await page.locator('input[name="username"]').fill("tv");
  await page.locator('input[name="password"]').fill(server.password);
  await page.locator('button[type="submit"]').click();
  await page.locator(".playerapp").waitFor({ timeout: 30000 });
});

after(async () => {
  await browser?.close();
  await proxy?.stop();
  const code = await server?.dispose();
  await cloud?.stop();
  if (media) fs.rmSync(media, { recursive: true, force: true });
  if (code !== undefined && code !== null) assert.equal(code, 0, "the server stops cleanly on SIGTERM");
});

// "both": the page's end is lost with the link; "toward the page": the server has it,
// and the relay's next song is what is lost.
for (const direction of ["both", "toward the page"]) {
  test(`a link cut without a FIN ${direction === "both" ? "both ways" : "toward the page"} across a song's end: the relay gets one end and the next song starts`, { skip: missing }, async () => {
    const from = cloud.frames.length;
    const song = entry(randomUUID(), songIds[FIRST + ".mp3"], "Long Song", "Zoë");
    const next = entry(randomUUID(), songIds[SECOND + ".mp3"], "Next Song", "Zoë");
    const ends = () => playerFrames("ON_SONG_END", from).filter((f) => f.json.msg.payload === song.id);
    // The cloud's session moves on at the song's end.
    const offEnd = cloud.onFrame((f) => {
      if (f.json?.msg?.type === "ON_SONG_END" && f.json.msg.payload === song.id && ends().length === 1) queue(next);
    });
    try {
      queue(song);
      await until(() => plays(FIRST + ".mp3"), 20000, "the first song playing");

      proxy.cut(direction);
      // The song ends while the link is cut.
      await el((a) => (a.currentTime = a.duration - 0.3));
      // The page, having heard nothing for a while, gives the socket up and tries again.
      await until(() => proxy.refused.some((l) => l.startsWith("GET /ws/")), 40000, "a new socket of the page during the cut");
      if (direction === "both") assert.equal(ends().length, 0, "the end was lost with the link");
      else await until(() => ends().length === 1, 20000, "the end at the relay before the cut ends");

      const restored = cloud.frames.length;
      proxy.restore();
      // The page sends the end again before it asks for the session's state.
      await cloud.waitFrame((f) => f.json?.msg?.kind === "player" && f.json.msg.type === "REQUEST_SNAPSHOT", { from: restored, timeoutMs: 30000, what: "the snapshot request after the reconnect" });
      assert.equal(ends().length, 1, "one end of the song at the relay");
      await until(() => plays(SECOND + ".mp3"), 30000, "the next song playing");
      assert.deepEqual(playerFrames("ERROR_REPORT", from), []);
      assert.equal(ends().length, 1, "still one end");
    } finally {
      offEnd();
    }
  });
}
