// A browser that refuses to start sound without a gesture: the page asks for a click.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { FakeServer, entry, playerState } from "../support/fakeServer.mjs";
import { makeMp3 } from "../support/fixtures.mjs";
import { launch, screenshot, until } from "../support/harness.mjs";

let server;
let browser;

before(async () => {
  server = await new FakeServer().start();
  browser = await launch({ autoplay: false });
  // Chromium's own policy lets a page start sound once it has seen any activation, which
  // a test driver may give; refuse every start until a real click, as a fresh visit would.
  await browser.context.addInitScript(() => {
    let clicked = false;
    addEventListener("click", () => (clicked = true), true);
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      if (!clicked) return Promise.reject(new DOMException("play() needs a user gesture", "NotAllowedError"));
      return play.call(this);
    };
  });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test("a refused start shows the click notice; a click anywhere sends PLAYER_PLAY and starts the song", async () => {
  const { page } = browser;
  const id = "00000021-aaaa-4bbb-8ccc-dddddddddddd";
  server.song(21, { mediaType: "mp3", file: makeMp3(4) });
  server.onSnapshot = (s) => s.player("UPDATE_STATE", playerState({ playState: "playing", currentSong: entry(id, 21) }));
  // A stored login, so the fresh page holds no user gesture when the song starts.
  await page.goto(server.origin + "/player/index.html");
  const login = Buffer.from(JSON.stringify({ id: "x", username: "host", token: "t", wsToken: "t", userType: "admin", exp: 4102444800 })).toString("base64");
  await page.evaluate((v) => localStorage.setItem("zuqtoken", v), login);
  await page.reload();

  const notice = page.getByText("Please Click Screen to Play");
  await notice.waitFor();
  await screenshot(page, "09-click-to-play");
  assert.equal(server.playerFrames("PLAYER_PLAY").length, 0);
  assert.ok(await page.locator("audio").evaluate((a) => a.paused));

  // The notice says "Click Screen": a click on the info bar, away from it, will do.
  await page.locator(".infobar").click({ position: { x: 5, y: 5 } });
  await server.waitPlayer("PLAYER_PLAY");
  await until(() => page.locator("audio").evaluate((a) => !a.paused), 5000, "audio playing after the click");
  assert.equal(await notice.count(), 0);
});
