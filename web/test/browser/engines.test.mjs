// Rules of other engines, played in Chromium: a browser that lets a media element start
// sound only once a play() was made on that very element inside a user gesture (WebKit's
// rule), one that refuses sound even then, and one that never says an in-memory or local
// source can play through (WebKit gives canplay, then "stalled").
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { FakeServer, entry, playerState } from "../support/fakeServer.mjs";
import { makeCdg, makeMp3, makeZip } from "../support/fixtures.mjs";
import { launch, makeMp4, openAndLogin, screenshot, until } from "../support/harness.mjs";

const E = (n) => `000000${String(n).padStart(2, "0")}-eeee-4bbb-8ccc-dddddddddddd`;
const NOTICE = "Please Click Screen to Play";

let server;
let browser;
let page;
let mp4;
let zip;
const mp3 = makeMp3(4);

before(async () => {
  server = await new FakeServer().start();
  mp4 = await makeMp4(server.origin);
  zip = await makeZip({ "Artist - Song.mp3": makeMp3(4), "Artist - Song.cdg": makeCdg(4, [{ at: 30, row: 2, col: 5, colour: 1 }]) });
  browser = await launch();
  page = browser.page;
  // The engine's rules, switched by the test through the page's storage, read at every call.
  await browser.context.addInitScript(() => {
    const rules = () => JSON.parse(localStorage.getItem("engine-rules") || "{}");
    // A play() counts as made in a gesture only while the gesture's event is being dispatched.
    let inGesture = false;
    for (const type of ["click", "keydown"]) {
      addEventListener(type, () => {
        inGesture = true;
        setTimeout(() => (inGesture = false), 0);
      }, true);
    }
    const unlocked = new WeakSet();
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      const r = rules();
      if (r.refuseAll) return Promise.reject(new DOMException("sound is not allowed", "NotAllowedError"));
      if (r.perElement) {
        if (inGesture && navigator.userActivation.isActive) unlocked.add(this);
        if (!unlocked.has(this)) return Promise.reject(new DOMException("play() needs a user gesture on this element", "NotAllowedError"));
      }
      return play.call(this);
    };
    // Only play() starts sound here: the autoplay attribute would go past the rules above.
    Object.defineProperty(HTMLMediaElement.prototype, "autoplay", { configurable: true, get: () => false, set: () => {} });
    addEventListener("canplaythrough", (e) => {
      if (rules().noCanPlayThrough) e.stopImmediatePropagation();
    }, true);
  });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

beforeEach(() => {
  server.frames = [];
  server.media.clear();
  server.song(1, { mediaType: "mp3", file: mp3 });
  server.song(2, { mediaType: "mp4", file: mp4 });
  server.song(3, { mediaType: "zipUnchecked", file: zip });
  server.song(4, { mediaType: "mp3", file: mp3 });
});

const STORED_LOGIN = Buffer.from(JSON.stringify({ id: "x", username: "host", token: "t", wsToken: "t", userType: "admin", exp: 4102444800 })).toString("base64");

/** Opens the player under the given rules with the session playing `currentSong`; signs in by the form (a click) or by a stored login (none). */
async function open(rules, currentSong, { byForm = false } = {}) {
  server.onSnapshot = (s) => s.player("UPDATE_STATE", playerState({ playState: "playing", currentSong }));
  await page.goto(server.origin + "/player/index.html");
  await page.evaluate(([r, login]) => {
    localStorage.setItem("engine-rules", JSON.stringify(r));
    if (login) localStorage.setItem("zuqtoken", login);
    else localStorage.removeItem("zuqtoken");
  }, [rules, byForm ? null : STORED_LOGIN]);
  if (byForm) await openAndLogin(page, server);
  else await page.reload();
  await page.locator(".playerapp").waitFor();
}

const playlist = (currentSong) => server.player("UPDATE_PLAYLIST_SONGS", { currentSong, nextSong: null, upcomingSongs: null, lastSong: null });

/** Waits until the song's element plays on (its time passing), with no click notice up. */
async function plays(sel, what) {
  await until(() => page.locator(sel).evaluate((m) => !m.paused && m.currentTime > 0.2), 10000, what + " playing");
  assert.equal(await page.getByText(NOTICE).count(), 0, "no click notice while " + what + " plays");
}

/** MP3, MP4, a zipped pair and MP3 again, one after another, with no click. */
async function songAfterSong() {
  playlist(entry(E(2), 2, "Video Song"));
  await until(() => page.locator("video").count(), 5000, "the video view");
  await plays("video", "the MP4");
  playlist(entry(E(3), 3, "Zipped Song"));
  await until(() => page.locator("audio").evaluate((a) => a.src.startsWith("blob:")).catch(() => false), 5000, "the unpacked pair");
  await plays("audio", "the zipped pair");
  playlist(entry(E(4), 4, "Last Song"));
  await until(() => page.locator("audio").evaluate((a) => a.src.endsWith("/4")).catch(() => false), 5000, "the last song");
  await plays("audio", "the last MP3");
}

test("a gesture per element: one click on the notice starts the song and every later one", async () => {
  await open({ perElement: true }, entry(E(1), 1, "First Song"));
  await page.getByText(NOTICE).waitFor();
  assert.ok(await page.locator("audio").evaluate((a) => a.paused));
  await page.locator(".infobar").click({ position: { x: 5, y: 5 } });
  await plays("audio", "the first MP3");
  await songAfterSong();
  assert.equal(server.playerFrames("ERROR_REPORT").length, 0);
});

test("a gesture per element: the sign-in click is the night's one click", async () => {
  await open({ perElement: true }, entry(E(1), 1, "First Song"), { byForm: true });
  await plays("audio", "the first MP3");
  await songAfterSong();
});

test("a browser that refuses sound even after a click keeps the click notice", async () => {
  await open({ refuseAll: true }, entry(E(1), 1, "First Song"));
  await page.getByText(NOTICE).waitFor();
  await page.locator(".infobar").click({ position: { x: 5, y: 5 } });
  await server.waitPlayer("PLAYER_PLAY");
  await page.getByText(NOTICE).waitFor();
  assert.ok(await page.locator("audio").evaluate((a) => a.paused));
  assert.equal(await page.getByText("Error Loading Media").count(), 0);
});

test("without canplaythrough a zipped pair and a served MP3 start as soon as they can play", async () => {
  await open({ noCanPlayThrough: true }, entry(E(3), 3, "Zipped Song"));
  await page.locator("canvas.cdgcanvas").waitFor();
  assert.match(await page.locator("audio").evaluate((a) => a.src), /^blob:/);
  await plays("audio", "the zipped pair");
  playlist(entry(E(1), 1, "Served Song"));
  await until(() => page.locator("audio").evaluate((a) => a.src.endsWith("/1")).catch(() => false), 5000, "the served song");
  await plays("audio", "the served MP3");
});

test("without canplaythrough and with sound refused, a zipped pair asks for the click and then plays", async () => {
  await open({ noCanPlayThrough: true, perElement: true }, entry(E(3), 3, "Zipped Song"));
  await page.getByText(NOTICE).waitFor();
  await screenshot(page, "10-zip-click-to-play");
  await page.locator(".infobar").click({ position: { x: 5, y: 5 } });
  await plays("audio", "the zipped pair");
});
