// Playing songs: MP4 video, MP3 with CD+G, zip archives, errors, preloading and the QR code.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import { FakeServer, HOST_ID, SONG_INDEX, entry, playerState } from "../support/fakeServer.mjs";
import { ZIP_METHODS, makeCdg, makeMp3, makeZip } from "../support/fixtures.mjs";
import { launch, makeMp4, openAndLogin, screenshot, sleep, until } from "../support/harness.mjs";

const require = createRequire(import.meta.url);
const E = (n) => `0000000${n}-aaaa-4bbb-8ccc-dddddddddddd`;

let server;
let browser;
let page;
let mp4;
const mp3Short = makeMp3(2.5);
const mp3Long = makeMp3(5);
// Red tile at 0.1 s (row 2, column 5); green tile at 2.5 s (row 8, column 20).
const cdg = makeCdg(5, [
  { at: 30, row: 2, col: 5, colour: 1 },
  { at: 750, row: 8, col: 20, colour: 2 },
]);

before(async () => {
  server = await new FakeServer().start();
  mp4 = await makeMp4(server.origin);
  browser = await launch();
  page = browser.page;
  await openAndLogin(page, server);
  await page.locator(".playerapp").waitFor();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

beforeEach(() => {
  server.frames = [];
  server.mediaInfoRequests = [];
  server.media.clear();
});

/** Reloads the page with the session in the given state. */
async function session(state) {
  server.onSnapshot = (s) => s.player("UPDATE_STATE", playerState(state));
  await page.reload();
  await page.locator(".playerapp").waitFor();
}

const playlist = (currentSong, nextSong = null, upcomingSongs = null, lastSong = null) =>
  server.player("UPDATE_PLAYLIST_SONGS", { currentSong, nextSong, upcomingSongs, lastSong });

const media = (sel, fn, arg) => page.locator(sel).evaluate(fn, arg);

/** Bytes no browser plays: an ID3 tag over noise, or plain text. */
function notAudio(id3) {
  const noise = Buffer.alloc(64 * 1024);
  for (let i = 0; i < noise.length; i++) noise[i] = (i * 7919 + (i >> 3)) & 0xff;
  if (!id3) return Buffer.from("This is a text file, not a song.\n".repeat(200));
  return Buffer.concat([Buffer.from([0x49, 0x44, 0x33, 3, 0, 0, 0, 0, 0, 10]), Buffer.alloc(10), noise]);
}

test("MP4: plays at the session's percentage volume, follows PAUSE, PLAY and VOLUME, reports start and end", async () => {
  server.song(1, { mediaType: "mp4", file: mp4 });
  await session({ playState: "idle", volume: 1, currentSong: entry(E(1), 1, "Video Song", "Guest") });

  const req = await until(() => server.mediaInfoRequests[0], 5000, "media info");
  assert.equal(req.path, `/mediainfo/${HOST_ID}`);
  assert.deepEqual(req.body, { playlistId: HOST_ID, playlistSongId: E(1), songIndex: SONG_INDEX, songId: "1", playerId: HOST_ID, requestId: E(1) });

  await server.waitPlayer("PLAYER_PLAY");
  await until(() => media("video", (v) => !v.paused && v.currentTime > 0), 5000, "video playing");
  assert.equal(await media("video", (v) => v.src), `${server.origin}/media/${HOST_ID}/1`);
  // A session volume of 1 is 1 %, not full volume.
  assert.equal(await media("video", (v) => v.volume), 0.01);
  assert.equal(await page.locator(".volbar-label").textContent(), "1");
  // A guest named "Guest" gets no "Singing:" line.
  assert.equal(await page.locator(".playlist").getByText("Singing:").count(), 0);

  server.player("VOLUME", 80);
  await until(() => media("video", (v) => v.volume === 0.8), 3000, "volume 0.8");
  server.player("VOLUME", 150);
  await sleep(200);
  assert.equal(await media("video", (v) => v.volume), 0.8, "a volume above 100 is ignored");

  server.player("PAUSE");
  await page.getByText("Paused...").waitFor();
  await until(() => media("video", (v) => v.paused), 3000, "video paused");
  await screenshot(page, "03-mp4-paused");
  server.player("PLAY");
  await until(() => media("video", (v) => !v.paused), 3000, "video playing again");
  await screenshot(page, "04-mp4-playing");

  const end = await server.waitPlayer("ON_SONG_END", () => true, 8000);
  assert.equal(end.msg.payload, E(1));
  assert.equal(server.playerFrames("ERROR_REPORT").length, 0);
});

/** The canvas colour of a CD+G screen pixel. */
function cdgPixel(x, y) {
  return page.locator("canvas.cdgcanvas").evaluate(
    (c, [x, y]) => {
      const scale = Math.min(c.width / 300, c.height / 216);
      return Array.from(c.getContext("2d").getImageData(Math.floor(x * scale), Math.floor(y * scale), 1, 1).data);
    },
    [x, y],
  );
}

async function seek(t) {
  await media("audio", (a, t) => new Promise((r) => { a.addEventListener("seeked", () => requestAnimationFrame(() => r()), { once: true }); a.currentTime = t; }), t);
}

const RED = [255, 0, 0, 255];
const GREEN = [0, 255, 0, 255];
const CLEAR = [0, 0, 0, 0];

test("MP3 with CD+G: graphics follow the audio, a backward seek redraws from the start", async () => {
  server.song(2, { mediaType: "mp3", sidecarType: "cdg", file: mp3Long, sidecar: cdg });
  await session({ playState: "playing", volume: 50, currentSong: entry(E(2), 2, "Graphics Song") });

  await page.locator("canvas.cdgcanvas").waitFor();
  await until(() => media("audio", (a) => !a.paused), 5000, "audio playing");
  assert.equal(await media("audio", (a) => a.volume), 0.5);
  await until(async () => (await cdgPixel(32, 30)).join() === RED.join(), 5000, "red tile drawn");
  assert.equal(await page.locator(".Probar-container").count(), 1);
  assert.equal(server.playerFrames("PLAYER_PLAY").length, 0, "no PLAYER_PLAY while the session already plays");

  server.player("PAUSE");
  await until(() => media("audio", (a) => a.paused), 3000, "audio paused");
  await seek(3.5);
  assert.deepEqual(await cdgPixel(32, 30), RED);
  assert.deepEqual(await cdgPixel(122, 101), GREEN);
  assert.deepEqual(await cdgPixel(200, 150), CLEAR, "the background is drawn transparent");
  await screenshot(page, "05-cdg-after-seek");

  await seek(0.5);
  assert.deepEqual(await cdgPixel(32, 30), RED);
  assert.deepEqual(await cdgPixel(122, 101), CLEAR, "the later tile is gone after seeking back");

  server.player("PLAY");
  const end = await server.waitPlayer("ON_SONG_END", () => true, 10000);
  assert.equal(end.msg.payload, E(2));
});

test("zip of MP3 and CD+G plays from a local object address, released once the song is done", async () => {
  server.song(3, { mediaType: "zipUnchecked", file: await makeZip({ "Artist - Song.MP3": mp3Short, "Artist - Song.cdg": makeCdg(2.5, [{ at: 30, row: 2, col: 5, colour: 1 }]), "notes.txt": "x" }) });
  server.song(4, { mediaType: "mp3", file: mp3Short });
  await session({ playState: "playing", currentSong: entry(E(3), 3, "Zipped Song") });

  await page.locator("canvas.cdgcanvas").waitFor();
  const src = await media("audio", (a) => a.src);
  assert.match(src, /^blob:/);
  await until(async () => (await cdgPixel(32, 30)).join() === RED.join(), 5000, "red tile drawn");
  await server.waitPlayer("ON_SONG_END", (f) => f.msg.payload === E(3), 8000);

  playlist(entry(E(4), 4, "Plain Song"));
  await until(() => media("audio", (a) => a.src.endsWith("/4")), 5000, "next song loaded");
  const released = await page.evaluate((u) => fetch(u).then(() => false, () => true), src);
  assert.equal(released, true, "the object address no longer resolves");
});

test("zips with entries of each method the scanner stores play as MP3 with CD+G", async (t) => {
  const files = { "Artist - Song.mp3": mp3Short, "Artist - Song.cdg": makeCdg(2.5, [{ at: 30, row: 2, col: 5, colour: 1 }]) };
  for (const [name, method] of Object.entries(ZIP_METHODS)) {
    await t.test(name, async () => {
      server.song(17, { mediaType: "zipUnchecked", file: await makeZip(files, method) });
      await session({ playState: "paused", currentSong: entry(E(17), 17, "Zipped Song") });
      await page.locator("canvas.cdgcanvas").waitFor();
      assert.match(await media("audio", (a) => a.src), /^blob:/);
      await media("audio", (a) => new Promise((r) => (a.readyState >= 1 ? r() : a.addEventListener("loadedmetadata", () => r(), { once: true }))));
      await seek(0.5);
      assert.deepEqual(await cdgPixel(32, 30), RED);
      assert.equal(server.playerFrames("ERROR_REPORT").length, 0);
    });
  }
});

test("a CD+G song whose sidecar is missing shows the dashes line and waits", async () => {
  server.song(18, { mediaType: "mp3", sidecarType: "cdg", file: mp3Short });
  await session({ playState: "playing", currentSong: entry(E(18), 18, "No Graphics") });
  await page.locator(".cdg-missing").waitFor();
  assert.match(await page.locator(".cdg-missing").textContent(), /^[- ]+$/);
  assert.equal(await page.locator(".kplayer").count(), 0, "no media panel");
  assert.ok(server.mediaRequests.some((r) => r.songId === "18" && r.sidecar), "the sidecar was asked for");
  await sleep(500);
  assert.equal(server.playerFrames("ERROR_REPORT").length + server.playerFrames("ON_SONG_END").length, 0);
});

test("MP3 without CD+G plays with the media panel and ends like any song", async () => {
  server.song(4, { mediaType: "mp3", file: mp3Short });
  await session({ playState: "playing", currentSong: entry(E(4), 4, "Plain Song") });
  await page.locator(".kplayer").getByText("MOCK PLAYER").waitFor();
  await until(() => media("audio", (a) => !a.paused), 5000, "audio playing");
  await screenshot(page, "06-mp3-panel");
  const end = await server.waitPlayer("ON_SONG_END", () => true, 8000);
  assert.equal(end.msg.payload, E(4));
  assert.equal(server.playerFrames("ERROR_REPORT").length, 0);
});

test("media errors are reported and end the current entry", async (t) => {
  const cases = [
    { name: "not in the library", setup: () => {}, report: "MEDIA NOT FOUND" },
    {
      name: "zip of MP4 and CD+G",
      setup: async () => server.song(5, { mediaType: "zipUnchecked", file: await makeZip({ "a.mp4": mp4, "a.cdg": cdg }) }),
      report: "MEDIA NOT SUPPORTED",
    },
    { name: "a kind the page cannot play", setup: () => server.song(5, { mediaType: "youtube", file: mp3Short }), report: "MEDIA NOT SUPPORTED" },
    { name: "the server's own error text", setup: () => server.song(5, { answer: { kind: "error", data: { error: "bad id" } } }), report: null },
    { name: "media information that is not JSON", setup: () => server.song(5, { rawAnswer: "<html>busy</html>" }), report: null },
    // The media elements' own failures.
    { name: "an MP3 that does not decode", setup: () => server.song(5, { mediaType: "mp3", file: notAudio(true) }), report: "MEDIA NOT SUPPORTED" },
    { name: "a file that is not audio", setup: () => server.song(5, { mediaType: "mp3", file: notAudio(false) }), report: "MEDIA NOT SUPPORTED" },
    { name: "an MP3 whose file answers 404", setup: () => server.song(5, { mediaType: "mp3" }), report: "MEDIA NOT FOUND" },
    { name: "an MP4 whose file answers 404", setup: () => server.song(5, { mediaType: "mp4" }), report: "MEDIA NOT FOUND" },
    { name: "CD+G audio that answers 404", setup: () => server.song(5, { mediaType: "mp3", sidecarType: "cdg", sidecar: cdg }), report: "MEDIA NOT FOUND" },
    // Archives the page cannot unpack.
    { name: "a zip that answers 404", setup: () => server.song(5, { mediaType: "zipUnchecked" }), report: "MEDIA NOT SUPPORTED" },
    { name: "a zip that is not one", setup: () => server.song(5, { mediaType: "zipUnchecked", file: notAudio(false) }), report: "MEDIA NOT SUPPORTED" },
    {
      name: "a zip of a method the page does not read",
      setup: async () => server.song(5, { mediaType: "zipUnchecked", file: await makeZip({ "a.mp3": mp3Short, "a.cdg": cdg }, 14, (d) => d) }),
      report: "MEDIA NOT SUPPORTED",
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      server.frames = [];
      server.media.clear();
      await c.setup();
      await session({ playState: "playing", currentSong: entry(E(5), 5) });
      const end = await server.waitPlayer("ON_SONG_END");
      assert.equal(end.msg.payload, E(5));
      const reports = server.playerFrames("ERROR_REPORT").map((f) => f.msg.payload);
      assert.deepEqual(reports, c.report ? [c.report] : []);
      if (c.report) assert.ok(server.frames.indexOf(server.playerFrames("ERROR_REPORT")[0]) < server.frames.indexOf(end), "the report goes first");
      await page.getByText("Error Loading Media").waitFor();
      assert.equal(await page.getByText("Loading media...").count(), 0, "never both notices");
      await sleep(300);
      assert.equal(server.playerFrames("ON_SONG_END").length, 1, "the entry is ended once");
    });
  }
  await screenshot(page, "07-media-error");
});

test("the next entry is preloaded and promoted without a new request; a late answer is dropped", async () => {
  server.song(6, { mediaType: "mp3", file: mp3Long });
  server.song(7, { mediaType: "mp3", file: mp3Long });
  await session({ playState: "playing", currentSong: entry(E(6), 6), nextSong: entry(E(7), 7) });
  await until(() => server.mediaInfoRequests.length === 2, 5000, "two requests");
  assert.deepEqual(server.mediaInfoRequests.map((r) => r.body.songId).sort(), ["6", "7"]);
  await until(() => media("audio", (a) => a.src.endsWith("/6") && !a.paused), 5000, "first song playing");

  playlist(entry(E(7), 7));
  await until(() => media("audio", (a) => a.src.endsWith("/7")), 5000, "promoted song");
  assert.equal(server.mediaInfoRequests.length, 2, "no new request for the preloaded song");

  // The same song requested again by the next singer is loaded afresh for the new entry.
  playlist(entry(E(8), 7));
  await until(() => server.mediaInfoRequests.some((r) => r.body.requestId === E(8)), 5000, "request for the new entry");

  // A slow answer for an entry that is no longer current is not played.
  server.song(9, { mediaType: "mp3", file: mp3Long, delayMs: 1200 });
  server.song(10, { mediaType: "mp3", file: mp3Long });
  playlist(entry(E(9), 9));
  await until(() => server.mediaInfoRequests.some((r) => r.body.songId === "9"), 5000, "slow request sent");
  playlist(entry(E(10), 10));
  await until(() => media("audio", (a) => a.src.endsWith("/10")), 5000, "song 10 loaded");
  await sleep(1500);
  assert.equal(await page.locator("audio").count(), 1);
  assert.ok(await media("audio", (a) => a.src.endsWith("/10")), "the late answer for song 9 was dropped");
});

test("playlist panel follows the list-length limit; the QR code holds the join address", async () => {
  server.song(11, { mediaType: "mp3", file: mp3Long });
  const up = [entry(E(12), 12, "Upcoming One", "Bob"), entry(E(13), 13, "Upcoming Two", "Cleo"), entry(E(14), 14, "Upcoming Three", "Dan")];
  await session({
    playState: "playing",
    options: { maxSongListLength: 4 },
    currentSong: entry(E(11), 11, "Now Song", "Alice"),
    nextSong: entry(E(15), 15, "Next Song", "guest"),
    upcomingSongs: up,
    lastSong: entry(E(16), 16, "Last Song", "Eve"),
  });
  await page.locator(".playlist").getByText("Now Song").waitFor();
  const labels = await page.locator(".playlistlabel").allTextContents();
  assert.deepEqual(labels, ["Now:", " Next Up:", "Last Up:"]);
  assert.deepEqual(await page.locator(".playlist .songtitle").allTextContents(), ["Now Song", "Next Song", "Upcoming One", "Upcoming Two", "Last Song"]);
  assert.deepEqual(await page.locator(".playlist .singer").allTextContents(), ["Singing: Alice", "Singing: Bob", "Singing: Cleo", "Singing: Eve"]);
  await screenshot(page, "08-playlist");

  await page.addScriptTag({ content: fs.readFileSync(require.resolve("jsqr/dist/jsQR.js"), "utf8") });
  const text = await page.locator("canvas.qrcode").evaluate((c) => {
    // Enlarge with a quiet zone of the background colour so the reader finds the finder patterns.
    const k = 4, pad = 16;
    const big = document.createElement("canvas");
    big.width = c.width * k + pad * 2;
    big.height = c.height * k + pad * 2;
    const g = big.getContext("2d");
    g.fillStyle = "#000";
    g.fillRect(0, 0, big.width, big.height);
    g.imageSmoothingEnabled = false;
    g.drawImage(c, pad, pad, c.width * k, c.height * k);
    const d = g.getImageData(0, 0, big.width, big.height);
    return window.jsQR(d.data, d.width, d.height, { inversionAttempts: "attemptBoth" })?.data ?? null;
  });
  assert.equal(text, `https://guests.kovira.app/?v=${HOST_ID}&jc=QX7K`);
  assert.equal(await page.locator("canvas.qrcode").evaluate((c) => c.width), 80);
});
