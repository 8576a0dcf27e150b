// The host's first sign-in against the real kovira-server and the stand-in cloud, with
// the console open in Chromium and no restart: the console takes the account at once, its
// commands to the relay name it, and "Open player in new window" opens the player page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { openConsole, nav } from "../support/consoleHarness.mjs";
import { launch, screenshot, until } from "../support/harness.mjs";
import { ServerProcess, serverMissing } from "../support/serverProcess.mjs";
import { StandInCloud, standInMissing } from "../support/standInCloud.mjs";

const missing = serverMissing() || standInMissing();
if (missing) console.log(`# skipping the sign-in's end-to-end tests: ${missing}`);
const e2e = (name, fn) => test(name, { skip: missing }, fn);

const NIL = "00000000-0000-0000-0000-000000000000";

let cloud;
let server;
let browser;

before(async () => {
  if (missing) return;
  cloud = await new StandInCloud().start();
  server = await new ServerProcess({ env: cloud.env }).start();
  browser = await launch();
  browser.page.on("console", (m) => m.type() === "error" && console.error("page:", m.text()));
});

after(async () => {
  await browser?.close();
  const code = await server?.dispose();
  await cloud?.stop();
  if (code !== undefined && code !== null) assert.equal(code, 0, "the server stops cleanly on SIGTERM");
});

/** The sign-in as the maker's web site completes it: the browser returns to the callback. */
async function signIn() {
  const go = await fetch(server.origin + "/loginservice?w=5&d=1&hn=127.0.0.1", { redirect: "manual" });
  const location = go.headers.get("location") ?? "";
  const wsid = /\/kvr\/signin\/([^/?&]+)/.exec(decodeURIComponent(location))?.[1];
  const state = /[?&]state=([^&]+)/.exec(location)?.[1];
  assert.ok(wsid && state, `a sign-in address with its callback and state: ${location}`);
  const back = await fetch(`${server.origin}/kvr/signin/${wsid}?code=abc&state=${state}`, { redirect: "manual" });
  assert.equal(back.headers.get("location"), "/", "the sign-in stored the host's token");
}

/** The flags of "/getinfo": first run, onboarding, account. */
async function flags() {
  const i = await (await fetch(server.origin + "/getinfo")).json();
  return [i.isFirstRun, i.needsOnboarding, i.hasAccount];
}

e2e("a sign-in under an open console: the account reaches the console and the relay at once, and the player opens in a new window", async () => {
  const { page, context } = browser;
  await openConsole(page, server);
  const userid = () => page.locator(".userid").evaluate((e) => e.textContent);
  assert.equal(await userid(), "000000000000", "the nil user before the sign-in");
  assert.deepEqual(await flags(), [true, true, false]);

  await signIn();
  await until(async () => (await userid()) !== "000000000000", 30000, "the console to show the signed-in user");
  assert.deepEqual(await flags(), [false, false, true]);

  // The console's commands to the relay carry the account, not the nil user.
  await nav(page, "Cloud Connection");
  const from = cloud.frames.length;
  await page.getByRole("button", { name: "Connect", exact: true }).click();
  const ask = await cloud.waitFrame((f) => f.json?.msg?.type === "REQUEST_SNAPSHOTS", { from, timeoutMs: 30000, what: "the console's snapshot request" });
  assert.notEqual(ask.json.senderId, NIL);
  assert.equal(ask.json.senderId.split("-").slice(1, 4).join(""), await userid());

  const open = page.getByRole("button", { name: "Open player in new window" });
  await open.waitFor({ timeout: 30000 });
  await screenshot(page, "signin-e2e-01-connected");
  const [player] = await Promise.all([context.waitForEvent("page"), open.click()]);
  await player.waitForLoadState();
  assert.equal(player.url(), server.origin + "/player/");
  assert.equal(await player.evaluate(() => performance.getEntriesByType("navigation")[0].responseStatus), 200);
  assert.equal(await player.evaluate(() => document.querySelector('script[type="module"]')?.getAttribute("src")), "../assets/player.js");
  // The player's own screen: its login form, its wait for the cloud, or its session.
  await player.locator('input[name="password"], .spinner, .playerapp').first().waitFor({ timeout: 30000 });
  await screenshot(player, "signin-e2e-02-player-window");
  await player.close();
});
