// Headless Chromium for the browser tests.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const BASE_ARGS = ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"];
export const SHOTS = process.env.KOVIRA_SCREENSHOTS || path.join(os.tmpdir(), "kovira-player-shots");

/** A fresh browser profile; autoplay with sound allowed unless asked otherwise; `args` are more of Chromium's switches. */
export async function launch({ autoplay = true, args: extra = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kovira-chromium-"));
  const args = [...BASE_ARGS, `--autoplay-policy=${autoplay ? "no-user-gesture-required" : "user-gesture-required"}`, ...extra];
  const context = await chromium.launchPersistentContext(dir, { executablePath: CHROMIUM, headless: true, args, viewport: { width: 1280, height: 720 } });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (e) => console.error("page error:", e.message));
  return {
    context,
    page,
    async close() {
      await context.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

let mp4Cache = null;
/** A two-second MP4 (VP9) made with the browser's own encoder. */
export async function makeMp4(origin) {
  if (mp4Cache) return mp4Cache;
  const built = await esbuild.build({ entryPoints: [path.join(here, "mp4-maker.js")], bundle: true, format: "iife", write: false, logLevel: "warning" });
  const b = await launch();
  try {
    await b.page.goto(origin + "/getinfo/5"); // any page of a secure (loopback) origin
    await b.page.addScriptTag({ content: built.outputFiles[0].text });
    const b64 = await b.page.evaluate(() => window.makeMp4(2, 320, 180, 15));
    mp4Cache = Buffer.from(b64, "base64");
    return mp4Cache;
  } finally {
    await b.close();
  }
}

/** Opens the player and signs in through the local login form. */
export async function openAndLogin(page, server, { username = "host", password = "secret" } = {}) {
  await page.goto(server.origin + "/player/index.html");
  await page.locator('input[name="username"]').fill(username);
  await page.locator('input[name="password"]').fill(password);
  await page.locator('button[type="submit"]').click();
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(fn, timeoutMs = 10000, what = "condition") {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(50);
  }
}
