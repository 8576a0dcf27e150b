// The host console's library against the real kovira-server with a large song
// database, in headless Chromium, each figure next to its floor: a plain JSON.parse of
// the same reply bytes in the same page, measured in the same run, alternated.
//
//   node bench/console_server_library_bench.mjs [--songs N] [--runs N] [--scan N] [--library both|ascii|non-ascii]
//
// Two libraries are measured in turn, each in a server of its own: one whose names are
// all ASCII, and one where 8 % of the songs have letters beyond ASCII in their artist or
// title (two-byte and three-byte ones), as real libraries do ("Beyoncé", "Motörhead").
// Each run opens a fresh console and measures:
// - fresh: choosing Library at once after the login to the first rows shown, and to the
//   whole list (its count) shown; the list travels from the server (goal 1.5 s, 3x floor);
// - again: after a scan of --scan new pairs has ended, going Home and choosing Library
//   again: the held rows (goal: at once), the new count, and the longest main-thread task
//   while the new reply is applied (goal 200 ms);
// - filter: a keystroke in the filter box to its answer (goal 100 ms).
//
// For where the time goes, each run also measures, alternated with the above: a bare page
// WebSocket receiving the same reply bytes from a plain WebSocket server (the `ws` package,
// the bytes ready in memory, one frame), which is what Chromium alone needs to receive the
// reply; the same reply with its letters beyond ASCII as UTF-8 bytes in place of the
// escapes the server writes (what Chromium needs to receive and decode such a text); and
// the server's time to the reply's first byte and to its end at a Node client.
//
// Chromium is driven over its DevTools pipe by script evaluation alone (cdp_page.mjs): a
// driver that watches the network, as Playwright does, makes Chromium copy each WebSocket
// message to it, which a host's browser never does and which for this reply costs more
// than receiving it.
//
// Needs a built web/dist (scripts/build-web.sh), sqlite3, and a Release kovira-server
// (build/bench/localserver/app/kovira-server, or $KOVIRA_SERVER_BIN).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
process.env.KOVIRA_SERVER_BIN ||= path.join(repo, "build/bench/localserver/app/kovira-server");
const { ServerProcess, serverMissing } = await import("../web/test/support/serverProcess.mjs");
const { launchCdp } = await import("./cdp_page.mjs");
const { makeCdg, makeMp3 } = await import("../web/test/support/fixtures.mjs");
const { openConsole, typeInFilter } = await import("./console_measure.mjs");
const { WebSocket: NodeWebSocket, WebSocketServer } = await import("../web/node_modules/ws/wrapper.mjs");

const arg = (name, def) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : def;
};
const SONGS = arg("--songs", 100000);
const LIBRARY = (() => {
  const i = process.argv.indexOf("--library");
  return i > 0 ? process.argv[i + 1] : "both";
})();
const RUNS = arg("--runs", 3);
const SCAN = arg("--scan", 100);
const GOAL_FRESH_MS = 1500;
const GOAL_FRESH_RATIO = 3;
const GOAL_TASK_MS = 200;
const GOAL_FILTER_MS = 100;

const missing = serverMissing();
if (missing) {
  console.error(missing);
  process.exit(1);
}

/** Fills the server's song tables with `n` songs and their media, as a scan stores them.
 * With `nonAscii`, 8 % of the songs have letters beyond ASCII: one in 25 in the artist
 * ("Beyoncé"), one in 25 in the title ("Déjà vu", every other one "東京"). */
function fillDatabase(db, n, nonAscii) {
  const artist = nonAscii ? "CASE WHEN i % 25 = 7 THEN 'Beyoncé ' || (i / 12) ELSE 'Artist ' || (i / 12) END" : "'Artist ' || (i / 12)";
  const title = nonAscii ? "CASE WHEN i % 50 = 19 THEN '東京 ' || i WHEN i % 25 = 19 THEN 'Déjà vu ' || i ELSE 'Title of song ' || i END" : "'Title of song ' || i";
  const sql = `
PRAGMA journal_mode=WAL;
BEGIN;
WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < ${n})
INSERT INTO _songs (id, artist_name, title, title_norm, album, year, track, genre, tags, alt_artist, alt_title, created_at, updated_at)
SELECT i + 1, ${artist}, ${title}, lower(${title}),
  CASE WHEN i % 4 = 0 THEN 'Album ' || (i / 40) ELSE '' END,
  CASE WHEN i % 4 = 0 THEN '1999' ELSE '' END, '', '', NULL, '', '', 1700000000, 1700000000
FROM k;
INSERT INTO _song_medias (id, path, filename, hash, replay_gain, replay_peak, duration, media_type, song_id,
  karaoke_brand, karaoke_id, media_location, media_location_type, sidecar_path, sidecar_filename, sidecar_media_type, created_at, updated_at)
SELECT s.id,
  '/home/host/Karaoke/Disc ' || ((s.id - 1) / 20) || '/' || s.artist_name || ' - ' || s.title || '.mp3',
  s.artist_name || ' - ' || s.title || '.mp3',
  printf('%064d', s.id), '-6.20 dB', '0.988', 120 + s.id % 240, 'mp3', s.id, NULL, NULL, NULL, NULL,
  '/home/host/Karaoke/Disc ' || ((s.id - 1) / 20) || '/' || s.artist_name || ' - ' || s.title || '.cdg',
  s.artist_name || ' - ' || s.title || '.cdg', 'cdg', 1700000000, 1700000000
FROM _songs AS s;
COMMIT;
`;
  execFileSync("sqlite3", [db], { input: sql });
}

/** A folder of `n` MP3+CD+G pairs, each with its own audio bytes. */
function makePairs(dir, n, tag) {
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 0; i < n; i++) {
    const mp3 = makeMp3(1);
    mp3.writeUInt32BE(tag * 100000 + i, 100);
    const name = `Scanned ${tag} - Song ${i}`;
    fs.writeFileSync(path.join(dir, name + ".mp3"), mp3);
    fs.writeFileSync(path.join(dir, name + ".cdg"), makeCdg(1, []));
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// In the page: milliseconds from choosing Library to the first grid row, then to the
// count showing `count` songs; long tasks from the click on.
async function chooseLibrary(page, count) {
  return page.evaluate(
    (count) =>
      new Promise((resolve) => {
        const longest = { ms: 0 };
        const obs = new PerformanceObserver((list) => {
          for (const e of list.getEntries()) longest.ms = Math.max(longest.ms, e.duration);
        });
        obs.observe({ type: "longtask" });
        const t0 = performance.now();
        let firstRow = null;
        const check = () => {
          if (firstRow === null && document.querySelector(".grid-row")) firstRow = performance.now() - t0;
          const c = document.querySelector(".library-tools .count");
          if (firstRow !== null && c && c.textContent === `${count} songs`) {
            const all = performance.now() - t0;
            mo.disconnect();
            // Tasks that end after the count is shown still belong to the reply.
            setTimeout(() => {
              obs.disconnect();
              resolve({ firstRow, all, longest: longest.ms });
            }, 500);
            return true;
          }
          return false;
        };
        const mo = new MutationObserver(check);
        mo.observe(document.body, { subtree: true, childList: true, characterData: true });
        document.querySelector('nav.nav button[aria-label="Library"]').click();
        check();
      }),
    count,
  );
}

// The console's socket address and its list request.
const WS_PATH = "/ws/5?loc_id=00000000-0000-0000-0000-000000000000&token=xpy.91742";
const listRequest = (cmi) => JSON.stringify({ cmi, cst: Date.now(), action: { type: "GET_ALL_SONGS_ORDER_BY_ARTIST" }, page: null });

// In the page: the reply to the list request on a socket of its own, and a JSON.parse of
// its text, timed (median of three).
async function parseFloor(page) {
  return page.evaluate(
    ({ path, request }) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(location.origin.replace(/^http/, "ws") + path);
        ws.onerror = () => reject(new Error("socket failed"));
        let sent = 0;
        ws.onopen = () => {
          sent = performance.now();
          ws.send(request);
        };
        ws.onmessage = (ev) => {
          if (typeof ev.data !== "string" || !ev.data.includes('"cmi":"floor"')) return;
          const wait = performance.now() - sent;
          ws.close();
          const times = [];
          let rows = 0;
          for (let i = 0; i < 3; i++) {
            const t0 = performance.now();
            const v = JSON.parse(ev.data);
            times.push(performance.now() - t0);
            rows = v.action.payload.payload.length;
          }
          times.sort((a, b) => a - b);
          resolve({ ms: times[1], bytes: ev.data.length, rows, wait });
        };
      }),
    { path: WS_PATH, request: listRequest("floor") },
  );
}

/** The server's list reply at a Node client: its bytes, and the milliseconds from the request
 * to its first byte and to its end. */
function nodeReply(origin) {
  return new Promise((resolve, reject) => {
    const ws = new NodeWebSocket(origin.replace(/^http/, "ws") + WS_PATH, { perMessageDeflate: false, maxPayload: 0 });
    let t0 = 0;
    let first = null;
    ws.on("error", reject);
    ws.on("open", () => {
      // The frames the server sends a new connection come first.
      setTimeout(() => {
        ws._socket.on("data", () => (first ??= performance.now() - t0));
        t0 = performance.now();
        ws.send(listRequest("node"));
      }, 300);
    });
    ws.on("message", (data) => {
      if (!data.toString("latin1", 0, 200).includes('"cmi":"node"')) return;
      const all = performance.now() - t0;
      ws.close();
      resolve({ bytes: data, first, all });
    });
  });
}

/** A plain WebSocket server that answers any message with `reply()`, as one text frame. */
async function plainServer(reply) {
  const wss = new WebSocketServer({ host: "127.0.0.1", port: 0, perMessageDeflate: false });
  wss.on("connection", (ws) => ws.on("message", () => ws.send(reply(), { binary: false })));
  await new Promise((r) => wss.once("listening", r));
  return { url: `ws://127.0.0.1:${wss.address().port}/`, close: () => new Promise((r) => wss.close(r)) };
}

// In the page: a bare WebSocket's milliseconds from its message to `url` to the reply.
function bareReceive(page, url) {
  return page.evaluate(
    (url) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(url);
        let t0 = 0;
        ws.onerror = () => reject(new Error("socket failed"));
        ws.onopen = () => {
          t0 = performance.now();
          ws.send("list");
        };
        ws.onmessage = (ev) => {
          const ms = performance.now() - t0;
          ws.close();
          resolve(ms);
        };
      }),
    url,
  );
}

const nav = (page, label) => page.click(`nav.nav button[aria-label="${label}"]`);

/** Scans `dir` through the scanner screen and waits for its Complete. */
async function scanFolder(page, dir) {
  await nav(page, "Scanner");
  await page.waitForElement(".dirlist li");
  await page.fill('input[name="folder"]', dir);
  await page.click(".enter-folder button");
  await page.waitForElement(".crumbs .crumb", path.basename(dir));
  await page.click(".scan-button");
  await page.click("button", "Begin");
  await page.waitForElement(".scans-toggle:not([disabled])");
  if ((await page.count(".scans-toggle", "Hide Scans")) === 0) await page.click(".scans-toggle");
  await page.waitForElement(".scan.complete .scan-path", dir);
}

/** The reply's text with its letters beyond ASCII as UTF-8 bytes in place of escapes. */
function asUtf8(reply) {
  return Buffer.from(JSON.stringify(JSON.parse(reply.toString("utf8"))), "utf8");
}

/** Every measure of one library, in a server and a browser of its own; prints its lines. */
async function measureLibrary(work, nonAscii) {
  const label = nonAscii ? "library with 8 % of its songs' names beyond ASCII" : "library with ASCII names";
  const server = new ServerProcess({ dataDir: path.join(work, "data") });
  fs.mkdirSync(server.dataDir);
  let browser;
  const fresh = [];
  const freshAll = [];
  const again = [];
  const againAll = [];
  const againTask = [];
  const freshTask = [];
  const filter = [];
  const floors = [];
  const wrong = [];
  const replies = [];
  const bare = [];
  const bareUtf8 = [];
  const firstByte = [];
  const nodeAll = [];
  const loads = [];
  let plain;
  let sample;
  let utf8;
  try {
    // The first start makes the database; it is filled while the server is stopped.
    await server.start();
    await server.stop();
    const db = fs.readdirSync(server.dataDir).find((f) => f.startsWith("zdevdb") && !/-(wal|shm|journal)$/.test(f));
    if (!db) throw new Error("no database in " + server.dataDir);
    const t0 = Date.now();
    fillDatabase(path.join(server.dataDir, db), SONGS, nonAscii);
    console.log(`${label}: database of ${SONGS} songs made in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    await server.start();
    // The same reply bytes, ready in a plain server; and the same with its letters beyond
    // ASCII as UTF-8.
    sample = (await nodeReply(server.origin)).bytes;
    utf8 = asUtf8(sample);
    let utf8Next = false;
    plain = await plainServer(() => (utf8Next ? utf8 : sample));
    browser = await launchCdp();
    const page = browser;
    let count = SONGS;
    for (let run = 0; run < RUNS; run++) {
      loads.push(os.loadavg()[0]);
      await openConsole(page, server);
      const f = await chooseLibrary(page, count);
      fresh.push(f.firstRow);
      freshAll.push(f.all);
      freshTask.push(f.longest);
      const floor = await parseFloor(page);
      floors.push(floor.ms);
      replies.push(floor.wait);
      if (run === 0) console.log(`${label}: reply ${(floor.bytes / 1e6).toFixed(1)} MB, ${floor.rows} rows; as UTF-8 ${(utf8.length / 1e6).toFixed(1)} MB`);

      const dir = path.join(work, `scan-${run}`);
      makePairs(dir, SCAN, run);
      await scanFolder(page, dir);
      await nav(page, "Home");
      await new Promise((r) => setTimeout(r, 500));
      count += SCAN;
      const a = await chooseLibrary(page, count);
      again.push(a.firstRow);
      againAll.push(a.all);
      againTask.push(a.longest);
      if (!(await page.count(".grid-row"))) wrong.push(`run ${run}: no rows after the scan`);

      for (const q of ["title of song 99999", "artist 042", "beyonce 7"]) {
        filter.push(await typeInFilter(page, q));
        await page.fill("input.filter", "");
      }
      floors.push((await parseFloor(page)).ms);

      // Last in the run: the texts these leave in the page's heap are gone with the page
      // that the next run opens.
      utf8Next = false;
      bare.push(await bareReceive(page, plain.url));
      utf8Next = true;
      bareUtf8.push(await bareReceive(page, plain.url));
      const n = await nodeReply(server.origin);
      firstByte.push(n.first);
      nodeAll.push(n.all);
    }
  } finally {
    await browser?.close();
    await plain?.close();
    await server.dispose();
  }

  const floor = median(floors);
  const ms = (xs) => xs.map((x) => x.toFixed(0)).join(" ");
  const line = (what, xs, goal, ratioGoal) => {
    const m = median(xs);
    const ratio = m / floor;
    let text = `  ${what}: median ${m.toFixed(0)} ms (runs ${ms(xs)}), ${ratio.toFixed(2)}x JSON.parse`;
    if (goal !== undefined) text += `, goal ${goal} ms${ratioGoal ? ` and ${ratioGoal}x` : ""}: ${m <= goal && (!ratioGoal || ratio <= ratioGoal) ? "met" : "NOT met"}`;
    console.log(text);
  };
  console.log(`${label}: ${SONGS} songs, ${RUNS} runs, load ${loads.map((l) => l.toFixed(1)).join(" ")} at the runs' starts on ${os.cpus().length} cores`);
  console.log(`  floor: JSON.parse of the reply in the page: median ${floor.toFixed(0)} ms (runs ${ms(floors)})`);
  console.log(`  for information: the list request to its reply on a socket of the page's own: median ${median(replies).toFixed(0)} ms (runs ${ms(replies)})`);
  const bareFloor = median(bare);
  console.log(`  for information: Chromium receiving the same reply bytes from a plain WebSocket server, on a bare page socket: median ${bareFloor.toFixed(0)} ms (runs ${ms(bare)})`);
  if (utf8.length !== sample.length) console.log(`  for information: the same with its letters beyond ASCII as UTF-8 bytes: median ${median(bareUtf8).toFixed(0)} ms (runs ${ms(bareUtf8)})`);
  console.log(`  for information: the server's reply at a Node client, to its first byte: median ${median(firstByte).toFixed(0)} ms (runs ${ms(firstByte)}); to its end: median ${median(nodeAll).toFixed(0)} ms (runs ${ms(nodeAll)})`);
  line("fresh console, Library to first rows", fresh, GOAL_FRESH_MS, GOAL_FRESH_RATIO);
  console.log(`    that is ${(median(fresh) / bareFloor).toFixed(2)}x Chromium receiving the reply from a plain server`);
  line("fresh console, Library to the whole list", freshAll);
  line("fresh console, longest main-thread task", freshTask);
  line("after a scan, Library again to the held rows", again);
  line("after a scan, Library again to the new count", againAll);
  line("after a scan, longest main-thread task while the reply is applied", againTask, GOAL_TASK_MS);
  line("filter keystroke to its answer", filter, GOAL_FILTER_MS);
  for (const w of wrong) console.log("  WRONG: " + w);
}

const libraries = { both: [false, true], ascii: [false], "non-ascii": [true] }[LIBRARY];
if (!libraries) {
  console.error(`--library is both, ascii or non-ascii, not ${LIBRARY}`);
  process.exit(1);
}
for (const nonAscii of libraries) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "kovira-console-bench-"));
  try {
    await measureLibrary(work, nonAscii);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}
