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
import os from "node:os";
import path from "node:path";
import { entry, playerState } from "../support/fakeServer.mjs";
import { makeCdg, makeMp3 } from "../support/fixtures.mjs";
import { launch, until } from "../support/harness.mjs";
import { LinkProxy } from "../support/linkProxy.mjs";
import { serverMissing } from "../support/serverProcess.mjs";
import { StandInCloud, standInMissing } from "../support/standInCloud.mjs";
import { answerSnapshots, fromCloud as relayFrame, playerOptions, startHostedServer } from "../support/hostSession.mjs";

const missing = serverMissing() || standInMissing();
if (missing) console.log(`# skipping the player's dropped-link tests: ${missing}`);

const SESSION_ID = "d6e2f3a4-5b6c-4d7e-8f9a-0b1c2d3e4f5a";
const FIRST = "Link Artist - Long Song";
const SECOND = "Link Artist - Next Song";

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
  let host;
  ({ server, host, userId } = await startHostedServer(cloud, media, [FIRST + ".mp3", SECOND + ".mp3"], songIds));
  cloudState = playerState({ sessionId: SESSION_ID, joinCode: "KV42", volume: 60, locationId: userId, locationCode: "VENUE", playerId: userId, options: playerOptions() });
  answerSnapshots(cloud, userId, SESSION_ID, () => cloudState);
  await host.connectCloud();
  host.close();

  proxy = await new LinkProxy("127.0.0.2", server.host, server.port).start();
  browser = await launch();
  page = browser.page;
  await page.goto(proxy.origin + "/player");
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
// and the relay's next song is what is lost. The page's attempts during the cut are
// refused, or dropped: an attempt that was never answered is given up, not waited on.
for (const [direction, drop] of [["both", false], ["toward the page", false], ["both", true]]) {
  const how = `${direction === "both" ? "both ways" : "toward the page"}${drop ? ", new connections dropped," : ""}`;
  test(`a link cut without a FIN ${how} across a song's end: the relay gets one end and the next song starts`, { skip: missing }, async () => {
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

      proxy.cut(direction, { drop });
      // The song ends while the link is cut.
      await el((a) => (a.currentTime = a.duration - 0.3));
      // The page, having heard nothing for a while, gives the socket up and tries again.
      await until(() => proxy.triedAgain(), 40000, "a new socket of the page during the cut");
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
      // A cut left by a failure would fail the tests after it too.
      proxy.restore();
    }
  });
}

test("a media information request that the link fails is made again once it is back, and the song plays", { skip: missing }, async () => {
  const from = cloud.frames.length;
  const song = entry(randomUUID(), songIds[FIRST + ".mp3"], "Long Song", "Zoë");
  proxy.refuseRequests();
  try {
    queue(song);
    await until(() => proxy.refused.some((l) => l.startsWith("POST /mediainfo/")), 20000, "the media information asked for while the link refuses it");
  } finally {
    proxy.restore();
  }
  await until(() => plays(FIRST + ".mp3"), 30000, "the song playing");
  assert.deepEqual(playerFrames("ON_SONG_END", from).filter((f) => f.json.msg.payload === song.id), [], "the song was not given up");
  assert.deepEqual(playerFrames("ERROR_REPORT", from), []);
});
