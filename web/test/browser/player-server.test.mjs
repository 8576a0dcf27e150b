// The player page against the real kovira-server and the stand-in cloud: the host has
// signed in and scanned a folder, the cloud's session puts a scanned song on the
// player through the relay, and the page served by the server fetches that song's
// media information and files from the server and plays it. The test plays the
// cloud's side: it answers the relay frames the server forwards for the page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { entry, playerState } from "../support/fakeServer.mjs";
import { ZIP_METHODS, makeCdg, makeMp3, makeZip } from "../support/fixtures.mjs";
import { launch, makeMp4, screenshot, until } from "../support/harness.mjs";
import { ServerProcess, serverMissing } from "../support/serverProcess.mjs";
import { StandInCloud, standInMissing } from "../support/standInCloud.mjs";
import { HostSocket, answerSnapshots, fromCloud as relayFrame, playerOptions, signIn } from "../support/hostSession.mjs";

const missing = serverMissing() || standInMissing();
if (missing) console.log(`# skipping the player's end-to-end tests: ${missing}`);
const e2e = (name, fn) => test(name, { skip: missing }, fn);

const SESSION_ID = "c5d1e2f3-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

// Red tile at 0.1 s (row 2, column 5).
const cdg = (seconds) => makeCdg(seconds, [{ at: 30, row: 2, col: 5, colour: 1 }]);
// The names a host's folders hold: spaces, accents and letters beyond Latin.
const PAIR = "Émilie Ødegård - Café Noël Ünïcödé Ελλάδα";
const VIDEO = "Video Band - Neon Nights";
const ZIP_BY_NAME = "Zip Künstler - Gepackte Weise";
const ZIP_UNPACKED = "Unpacked Artist - Temp Tune";
const GONE = "Gone Artist - Moved Away";

let cloud;
let server;
let browser;
let page;
let media;
let dirs;
let host;
let userId;
/** Song id by file name, as the library lists them. */
const songIds = {};
/** What the cloud's session holds now; the relay answers the player's snapshot with it. */
let cloudState;

/** A guest's request of a song of the host's library. */
const request = (file, title) => entry(randomUUID(), songIds[file], title, "Zoë");

/** The player's state in the cloud's session: every member the relay's reader wants. */
const newPlayerState = () =>
  playerState({ sessionId: SESSION_ID, joinCode: "KV42", volume: 60, locationId: userId, locationCode: "VENUE", playerId: userId, options: playerOptions() });

/** A frame of the relay to this installation. */
const fromCloud = (kind, type, payload) => relayFrame(userId, kind, type, payload);

/** The player's commands that reached the relay, of one type. */
const playerFrames = (type, from = 0) => cloud.frames.slice(from).filter((f) => f.json?.msg?.kind === "player" && f.json.msg.type === type);

async function makeMedia(root, mp4) {
  const plain = path.join(root, "Sängerabend Ordner");
  const unpack = path.join(root, "to unpack");
  fs.mkdirSync(plain);
  fs.mkdirSync(unpack);
  // Each MP3 has its own length: the library keeps one song per audio content.
  fs.writeFileSync(path.join(plain, PAIR + ".mp3"), makeMp3(8));
  fs.writeFileSync(path.join(plain, PAIR + ".cdg"), cdg(8));
  fs.writeFileSync(path.join(plain, GONE + ".mp3"), makeMp3(2));
  fs.writeFileSync(path.join(plain, GONE + ".cdg"), cdg(2));
  fs.writeFileSync(path.join(plain, VIDEO + ".mp4"), mp4);
  fs.writeFileSync(path.join(plain, ZIP_BY_NAME + ".zip"), await makeZip({ "Zip Künstler - Gepackte Weise.mp3": makeMp3(3.5), "Zip Künstler - Gepackte Weise.cdg": cdg(3.5) }));
  fs.writeFileSync(path.join(unpack, ZIP_UNPACKED + ".zip"), await makeZip({ [ZIP_UNPACKED + ".mp3"]: makeMp3(4), [ZIP_UNPACKED + ".cdg"]: cdg(4) }, ZIP_METHODS.zstd));
  return { plain, unpack };
}

before(async () => {
  if (missing) return;
  media = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "kovira-player-media-")));
  cloud = await new StandInCloud().start();
  server = new ServerProcess({ env: cloud.env });
  await server.start();
  const mp4 = await makeMp4(server.origin);
  dirs = await makeMedia(media, mp4);

  // The host signed in on an earlier night: this start knows the account.
  await signIn(server.origin);
  assert.equal(await server.stop(), 0);
  await server.start();
  host = new HostSocket(server.origin);
  await host.open;
  userId = await host.userId();

  await host.scan(dirs.plain, { action: "PARSE_FILENAME_ONLY" });
  await host.scan(dirs.unpack, { action: "UNZIP_TO_TEMP_DIR" });
  await host.libraryHas([PAIR + ".mp3", VIDEO + ".mp4", ZIP_BY_NAME + ".zip", ZIP_UNPACKED + ".zip", GONE + ".mp3"], songIds);

  // The cloud's side of the session: the page's snapshot requests are answered.
  answerSnapshots(cloud, userId, SESSION_ID, () => cloudState);
  cloudState = newPlayerState();

  browser = await launch();
  page = browser.page;
  page.on("console", (m) => m.type() === "error" && console.error("page:", m.text()));
  await page.goto(server.origin + "/player");
  await page.locator('input[name="username"]').fill("tv");
  await page.locator('input[name="password"]').fill(server.password);
  await page.locator('button[type="submit"]').click();
  // The screen is on before the host connects the cloud: the player waits for it.
  await page.locator('input[name="password"]').waitFor({ state: "detached", timeout: 30000 });
  await page.locator(".spinner").waitFor({ timeout: 30000 });
  await host.connectCloud();
  await page.locator(".playerapp").waitFor({ timeout: 30000 });
});

after(async () => {
  host?.close();
  await browser?.close();
  const code = await server?.dispose();
  await cloud?.stop();
  if (media) fs.rmSync(media, { recursive: true, force: true });
  if (code !== undefined && code !== null) assert.equal(code, 0, "the server stops cleanly on SIGTERM");
});

/** The cloud makes `current` the session's song (and `next` the one after). */
function queue(current, next = null) {
  cloudState = { ...cloudState, currentSong: current, nextSong: next };
  cloud.send(fromCloud("player", "UPDATE_PLAYLIST_SONGS", { currentSong: current, nextSong: next, upcomingSongs: null, lastSong: null }));
}

const el = (sel, fn) => page.locator(sel).evaluate(fn);

/** The media element's time keeps moving forward. */
async function advances(sel, what) {
  await until(() => el(sel, (m) => !m.paused && m.currentTime > 0), 20000, `${what} playing`);
  const t0 = await el(sel, (m) => m.currentTime);
  await until(async () => (await el(sel, (m) => m.currentTime)) > t0, 20000, `${what} time advancing`);
}

/** The CD+G canvas shows the red tile that the graphics draw at 0.1 s. */
async function drawsRedTile() {
  const pixel = () =>
    page.locator("canvas.cdgcanvas").evaluate((c) => {
      const scale = Math.min(c.width / 300, c.height / 216);
      return Array.from(c.getContext("2d").getImageData(Math.floor(32 * scale), Math.floor(30 * scale), 1, 1).data).join();
    });
  await until(async () => (await pixel()) === "255,0,0,255", 20000, "the CD+G graphics drawn");
}

/** Waits for the player's end of the entry, as the relay receives it. */
async function endsAtTheRelay(entry, from) {
  const end = await cloud.waitFrame((f) => f.json?.msg?.kind === "player" && f.json.msg.type === "ON_SONG_END" && f.json.msg.payload === entry.id, { from, timeoutMs: 30000, what: "ON_SONG_END of " + entry.id });
  assert.deepEqual(playerFrames("ERROR_REPORT", from).map((f) => f.json.msg.payload), [], "no media error reached the relay");
  // The cloud takes the player's commands from the host for the session.
  assert.equal(end.json.senderId, userId);
  assert.equal(end.json.destId, SESSION_ID);
}

e2e("a scanned MP3 with its CD+G graphics, named with spaces and non-ASCII letters, plays from the server and follows the relay's commands", async () => {
  const from = cloud.frames.length;
  const song = request(PAIR + ".mp3", "Café Noël Ünïcödé Ελλάδα");
  queue(song, request(VIDEO + ".mp4", "Neon Nights"));
  await page.locator("canvas.cdgcanvas").waitFor({ timeout: 20000 });
  assert.equal(await el("audio", (a) => new URL(a.src).pathname), `/media/${userId}/${songIds[PAIR + ".mp3"]}`);
  await advances("audio", "the MP3");
  await drawsRedTile();

  // The host steers the player from the console, through the cloud.
  cloud.send(fromCloud("player", "PAUSE"));
  await until(() => el("audio", (a) => a.paused), 20000, "the MP3 paused");
  await page.getByText("Paused...").waitFor();
  assert.equal(await el("audio", (a) => a.volume), 0.6, "the session's volume of 60");
  await page.locator(".playlist").getByText("Café Noël Ünïcödé Ελλάδα").waitFor();
  await screenshot(page, "player-e2e-01-cdg");
  cloud.send(fromCloud("player", "VOLUME", 30));
  await until(async () => (await el("audio", (a) => a.volume)) === 0.3, 20000, "the volume of 30");
  cloud.send(fromCloud("player", "PLAY"));
  await advances("audio", "the MP3 again");
  await endsAtTheRelay(song, from);
});

e2e("a scanned MP4 video plays from the server; its start is told to a session that was only ready", async () => {
  const from = cloud.frames.length;
  const song = request(VIDEO + ".mp4", "Neon Nights");
  cloudState = { ...cloudState, playState: "ready", volume: 60, currentSong: song, nextSong: null };
  cloud.send(fromCloud("player", "UPDATE_STATE", cloudState));
  await page.locator("video").waitFor({ timeout: 20000 });
  assert.equal(await el("video", (v) => new URL(v.src).pathname), `/media/${userId}/${songIds[VIDEO + ".mp4"]}`);
  await advances("video", "the video");
  await cloud.waitFrame((f) => f.json?.msg?.kind === "player" && f.json.msg.type === "PLAYER_PLAY", { from, what: "PLAYER_PLAY" });
  cloudState = { ...cloudState, playState: "playing" };
  cloud.send(fromCloud("player", "PLAY"));
  await screenshot(page, "player-e2e-02-video");
  await endsAtTheRelay(song, from);
});

e2e("a song whose file the host moved away after the scan is reported to the cloud and ended", async () => {
  const from = cloud.frames.length;
  fs.renameSync(path.join(dirs.plain, GONE + ".mp3"), path.join(media, GONE + ".mp3"));
  const song = request(GONE + ".mp3", "Moved Away");
  queue(song);
  await cloud.waitFrame((f) => f.json?.msg?.kind === "player" && f.json.msg.type === "ERROR_REPORT", { from, what: "ERROR_REPORT" });
  await cloud.waitFrame((f) => f.json?.msg?.kind === "player" && f.json.msg.type === "ON_SONG_END" && f.json.msg.payload === song.id, { from, what: "ON_SONG_END" });
  assert.deepEqual(playerFrames("ERROR_REPORT", from).map((f) => f.json.msg.payload), ["MEDIA NOT FOUND"]);
  await page.getByText("Error Loading Media").waitFor();
});

// Both archives are stored whole: the page fetches the archive and unpacks it.
e2e("zip archives, scanned by their name or by their content, play their MP3 and CD+G in the page", async () => {
  for (const [file, title] of [
    [ZIP_BY_NAME + ".zip", "Gepackte Weise"],
    [ZIP_UNPACKED + ".zip", "Temp Tune"],
  ]) {
    const from = cloud.frames.length;
    const song = request(file, title);
    queue(song);
    await page.locator("canvas.cdgcanvas").waitFor({ timeout: 20000 });
    await until(() => el("audio", (a) => a.src.startsWith("blob:")), 20000, `the local address of ${file}'s MP3`);
    await advances("audio", `the MP3 of ${file}`);
    await drawsRedTile();
    await endsAtTheRelay(song, from);
  }
});
