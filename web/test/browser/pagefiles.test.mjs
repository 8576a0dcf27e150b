// The built pages are exactly the files the server embeds, and every page refers only
// to files that both the server's set and the desktop's set hold.
import { test } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../dist");

const SERVER_SET = [
  "index.html", "player/index.html", "player.html", "self_close.html", "splashpage.html", "3dare.svg", "mc-sm.svg",
  "assets/index.js", "assets/index2.js", "assets/player.js", "assets/jszip.min.js", "assets/styles.js", "assets/Songlist.js",
  "assets/SongStoredList.js", "assets/index.css", "assets/index2.css", "assets/index3.css", "assets/player.css", "assets/style.css",
  "assets/styles.css", "assets/favicon.svg", "assets/favicon2.svg", "assets/mc-sm.svg", "assets/noto-music-all-400-normal.woff",
  "assets/noto-music-latin-400-normal.woff2", "assets/noto-music-latin-ext-400-normal.woff2", "assets/noto-music-music-400-normal.woff2",
];
const DESKTOP_SET = [
  "index.html", "splashpage.html", "player/index.html", "3dare.svg", "mc-sm.svg", "assets/index.js", "assets/index2.js",
  "assets/styles.js", "assets/style.css", "assets/player.js", "assets/jszip.min.js", "assets/Songlist.js", "assets/SongStoredList.js",
  "assets/favicon.svg", "assets/favicon2.svg", "assets/mc-sm.svg", "assets/noto-music-all-400-normal.woff",
  "assets/noto-music-music-400-normal.woff2", "assets/noto-music-latin-400-normal.woff2", "assets/noto-music-latin-ext-400-normal.woff2",
];
const BOTH = new Set(DESKTOP_SET.filter((f) => SERVER_SET.includes(f)));

function walk(dir, base = "") {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(path.join(dir, e.name), base + e.name + "/") : [base + e.name]));
}

/** Local files a built file refers to, as paths inside dist. */
function references(file) {
  const text = fs.readFileSync(path.join(dist, file), "utf8");
  const found = new Set();
  const patterns = [/(?:src|href)="([^"]+)"/g, /url\(["']?([^)"']+)["']?\)/g, /(?:from|import)\s*\(?\s*"(\.{1,2}\/[^"]+)"/g];
  for (const re of patterns) for (const m of text.matchAll(re)) found.add(m[1]);
  return [...found]
    .filter((r) => !/^(https?:|data:|#|mailto:)/.test(r))
    .map((r) => path.posix.normalize(path.posix.join(path.posix.dirname(file), r.split(/[?#]/)[0])));
}

test("dist holds exactly the embedded files, the two backgrounds being the only shared bytes", () => {
  assert.deepEqual(walk(dist).sort(), [...SERVER_SET].sort());
  const byContent = new Map();
  for (const f of SERVER_SET) {
    const digest = crypto.createHash("sha256").update(fs.readFileSync(path.join(dist, f))).digest("hex");
    byContent.set(digest, [...(byContent.get(digest) ?? []), f]);
  }
  assert.equal(byContent.size, 26);
  assert.deepEqual([...byContent.values()].filter((fs_) => fs_.length > 1), [["mc-sm.svg", "assets/mc-sm.svg"]]);
});

test("the pages refer only to files of both embedded sets", () => {
  const pages = ["index.html", "player/index.html", "assets/index.js", "assets/styles.js", "assets/Songlist.js", "assets/SongStoredList.js", "assets/player.js", "assets/style.css"];
  for (const p of pages) {
    const refs = references(p);
    for (const r of refs) assert.ok(BOTH.has(r), `${p} refers to ${r}, which not both sets hold`);
  }
  assert.ok(references("index.html").includes("assets/index.js"));
  assert.ok(references("assets/index.js").includes("assets/Songlist.js"));
});
