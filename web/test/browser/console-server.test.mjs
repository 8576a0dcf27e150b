// The host console against the real kovira-server: login, the folder browser, scans
// with each offered zip handling, the library, an edit and a song list kept over a
// reload, the passcode, and a server restart under an open page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { makeCdg, makeMp3, makeZip } from "../support/fixtures.mjs";
import { openConsole, nav } from "../support/consoleHarness.mjs";
import { launch, screenshot, until } from "../support/harness.mjs";
import { databaseOf, fillLibrary } from "../support/library.mjs";
import { ServerProcess, serverMissing } from "../support/serverProcess.mjs";

const missing = serverMissing();
if (missing) console.log(`# skipping the console's end-to-end tests: ${missing}`);
const e2e = (name, fn) => test(name, { skip: missing }, fn);

/** This machine's first IPv4 address that is not loopback: a page opened there is another machine's to the server. */
function ownNetworkAddress() {
  for (const list of Object.values(os.networkInterfaces()))
    for (const a of list ?? []) if (a.family === "IPv4" && !a.internal) return a.address;
  return null;
}

let server;
let browser;
let media;

// Each MP3 has its own length: the library keeps one song per audio content.
let seconds = 1;
const pair = (dir, name) => {
  fs.writeFileSync(path.join(dir, name + ".mp3"), makeMp3(seconds++));
  fs.writeFileSync(path.join(dir, name + ".cdg"), makeCdg(1, []));
};
const zipped = async (dir, name) => {
  const files = { [name + ".mp3"]: makeMp3(seconds++), [name + ".cdg"]: makeCdg(1, []) };
  fs.writeFileSync(path.join(dir, name + ".zip"), await makeZip(files));
};

/** A media folder: plain pairs, and one zip in a folder of its own for each zip handling. */
async function makeMedia(root) {
  const dirs = Object.fromEntries(["songs", "by-name", "unpacked"].map((d) => [d, path.join(root, d)]));
  for (const d of Object.values(dirs)) fs.mkdirSync(d);
  pair(dirs.songs, "Abba - Waterloo");
  pair(dirs.songs, "Blondie - Call Me");
  await zipped(dirs.songs, "Cher - Believe");
  fs.writeFileSync(path.join(dirs.songs, "notes.txt"), "not media");
  await zipped(dirs["by-name"], "Dido - Thank You");
  await zipped(dirs.unpacked, "Eagles - Desperado");
  return dirs;
}

before(async () => {
  if (missing) return;
  media = fs.mkdtempSync(path.join(os.tmpdir(), "kovira-media-"));
  media = fs.realpathSync(media);
  await makeMedia(media);
  server = await new ServerProcess().start();
  browser = await launch();
  browser.page.on("console", (m) => m.type() === "error" && console.error("page:", m.text()));
});

after(async () => {
  await browser?.close();
  const code = await server?.dispose();
  if (media) fs.rmSync(media, { recursive: true, force: true });
  if (code !== undefined && code !== null) assert.equal(code, 0, "the server stops cleanly on SIGTERM");
});

async function login(page, password) {
  const welcome = page.getByText("Click to continue");
  await page.locator('input[name="username"]').or(welcome).waitFor();
  if (await welcome.count()) await welcome.click();
  await page.locator('input[name="username"]').fill("host");
  await page.locator('input[name="password"]').fill(password);
  await page.locator('button[type="submit"]').click();
}

e2e("start-up and local login: a wrong passcode is refused, the first passcode lets the host in", async () => {
  const { page } = browser;
  await openConsole(page, server, { login: false });
  await login(page, "not-the-code");
  await page.getByText("Invalid username or password").waitFor();
  await login(page, server.password);
  await page.locator("nav.nav").waitFor();
  await page.locator(".status.net.ok").waitFor();
  await nav(page, "Settings");
  await page.getByText(`Window: ${server.origin}`).waitFor();
  assert.match(await page.locator(".settings .version").textContent(), /^version: \S+ \| \S+$/);
  await screenshot(page, "console-e2e-01-settings");
});

e2e("folder browser: a typed folder, a subfolder and up, with only folders, media and zips listed", async () => {
  const { page } = browser;
  await openConsole(page, server);
  await nav(page, "Scanner");
  await page.locator(".dirlist li").first().waitFor();
  await page.locator('input[name="folder"]').fill(media);
  await page.locator(".enter-folder button").click();
  await page.locator(".dirlist li.dir", { hasText: "by-name" }).waitFor();
  // The folder itself comes first, then its entries.
  assert.deepEqual(await page.locator(".dirlist .name").first().textContent(), path.basename(media));
  assert.deepEqual((await page.locator(".dirlist .name").allTextContents()).slice(1).sort(), ["by-name", "songs", "unpacked"]);

  await page.locator(".dirlist li.dir", { hasText: "songs" }).click();
  await page.locator(".dirlist li", { hasText: "Waterloo.mp3" }).waitFor();
  const names = (await page.locator(".dirlist .name").allTextContents()).sort();
  assert.ok(!names.includes("notes.txt"), "the text file is not listed");
  for (const n of ["Abba - Waterloo.mp3", "Blondie - Call Me.mp3", "Cher - Believe.zip"]) assert.ok(names.includes(n), `${n} is listed (${names})`);
  assert.equal(await page.locator(".dirlist li", { hasText: "Believe.zip" }).locator(".path").textContent(), path.join(media, "songs", "Cher - Believe.zip"));
  await screenshot(page, "console-e2e-02-folder");

  await page.getByRole("button", { name: "up", exact: true }).click();
  await page.locator(".dirlist li.dir", { hasText: "unpacked" }).waitFor();
  // The crumbs list a folder on the way up.
  await page.locator(".crumbs .crumb", { hasText: path.basename(media) }).waitFor();
});

/** Lists a folder and begins its scan with a zip handling. */
async function startScan(page, dir, zipHandling) {
  await page.locator('input[name="folder"]').fill(dir);
  await page.locator(".enter-folder button").click();
  await page.locator(".crumbs .crumb", { hasText: path.basename(dir) }).waitFor();
  await page.locator(".dirlist li").first().waitFor();
  await page.locator(".scan-button").click();
  await page.getByText(`Scan ${dir}?`).waitFor();
  if (zipHandling) await page.locator('select[name="zipfileStrategy"]').selectOption(zipHandling);
  await page.getByRole("button", { name: "Begin" }).click();
  await page.locator(".scans-toggle:not([disabled])").waitFor({ timeout: 30000 });
}

/** Lists a folder, scans it with a zip handling and waits for the scan's Complete in the scans panel. */
async function scan(page, dir, zipHandling) {
  await startScan(page, dir, zipHandling);
  if ((await page.getByText("Hide Scans").count()) === 0) await page.locator(".scans-toggle").click();
  const row = page.locator(".scan", { has: page.locator(".scan-path", { hasText: new RegExp(`^${dir.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }) });
  await row.and(page.locator(".scan.complete")).waitFor({ timeout: 60000 });
  return row;
}

e2e("scans with each offered zip handling run to Complete and the library lists what each found", async () => {
  const { page } = browser;
  await openConsole(page, server);
  await nav(page, "Scanner");
  const songs = await scan(page, path.join(media, "songs"), null);
  assert.equal(await songs.locator(".pct").textContent(), "100.00%");
  assert.match(await songs.locator(".counts").textContent(), /^(\d+) \/\1$/, "processed equals the total");
  assert.equal(await songs.getByRole("button", { name: "Cancel" }).count(), 0, "a finished scan offers no Cancel");
  await screenshot(page, "console-e2e-03-scan-complete");
  await page.getByRole("button", { name: "Hide Scans" }).click();
  await scan(page, path.join(media, "by-name"), "PARSE_FILENAME_ONLY");
  await page.getByRole("button", { name: "Hide Scans" }).click();
  await scan(page, path.join(media, "unpacked"), "UNZIP_TO_TEMP_DIR");
  // A scanned folder is not offered again while its scan is listed as running.
  assert.equal(await page.locator(".scans-toggle .badge").textContent(), "0");

  await nav(page, "Library");
  // The zip in "songs" was ignored; the one by name and the unpacked one were taken.
  await page.locator(".library-tools .count", { hasText: /^4 songs$/ }).waitFor({ timeout: 30000 });
  const titles = (await page.locator('.grid-row [data-col="title"] input').evaluateAll((els) => els.map((e) => e.value))).sort();
  assert.deepEqual(titles, ["Call Me", "Desperado", "Thank You", "Waterloo"]);
  const row = page.locator(".grid-row", { has: page.locator('[data-col="file"]', { hasText: "Waterloo.mp3" }) });
  assert.equal(await row.locator('[data-col="artistName"] input').inputValue(), "Abba");
  assert.equal(await row.locator('[data-col="folder"]').textContent(), path.join(media, "songs"));
  assert.equal(await row.locator('[data-col="sidecar"]').textContent(), "cdg");
  await page.locator("input.filter").fill("dido");
  await page.locator(".library-tools .count", { hasText: "1 / 4 songs" }).waitFor();
  await screenshot(page, "console-e2e-04-library");
});

e2e("a swap of artist and title is shown at its answer and seen after a reload; a new song list stays too", async () => {
  const { page } = browser;
  await openConsole(page, server);
  await nav(page, "Library");
  const row = () => page.locator(".grid-row", { has: page.locator('[data-col="file"]', { hasText: "Call Me.mp3" }) });
  await row().waitFor();
  await row().locator('input[type="checkbox"]').check();
  await page.getByRole("button", { name: "Swap Artist-Title" }).click();
  // The server answers the swap with a count: the grid shows it then, without a reload.
  await until(async () => (await row().locator('[data-col="title"] input').inputValue()) === "Blondie", 20000, "the swap in the grid");
  assert.equal(await row().locator('[data-col="artistName"] input').inputValue(), "Call Me");
  // And it was stored: a reload reads the library anew.
  await until(async () => {
    await page.reload();
    await nav(page, "Library");
    await row().waitFor();
    return (await row().locator('[data-col="title"] input').inputValue()) === "Blondie";
  }, 20000, "the swap after a reload");
  assert.equal(await row().locator('[data-col="artistName"] input').inputValue(), "Call Me");

  await nav(page, "Playlists");
  await page.getByRole("button", { name: "Create", exact: true }).click();
  await page.locator('input[name="name"]').fill("Friday");
  await page.getByRole("button", { name: "Create Tag" }).click();
  await page.locator('input[name="tag"]').fill("rock");
  await page.locator(".listform").getByRole("button", { name: "Create", exact: true }).click();
  await page.locator(".card", { hasText: "Friday" }).waitFor();
  await page.reload();
  await nav(page, "Playlists");
  await page.locator(".card", { hasText: "Friday" }).filter({ hasText: "rock" }).waitFor();
  assert.equal(await page.locator(".card", { hasText: "Friday" }).count(), 1);
  await screenshot(page, "console-e2e-05-playlists");
});

e2e("a sync without an account says why it failed", async () => {
  const { page } = browser;
  await openConsole(page, server);
  await nav(page, "Sync");
  await page.locator(".sync").getByRole("button", { name: "Sync", exact: true }).click();
  await page.locator(".toast.error", { hasText: "Sync failed: No user" }).waitFor({ timeout: 15000 });
  await until(async () => (await page.getByText("Waiting", { exact: true }).count()) === 0, 10000, "waiting to end");
});

e2e("a new passcode: the old one is refused after logout, the new one lets the host in", async () => {
  const { page } = browser;
  await openConsole(page, server);
  await nav(page, "Settings");
  await page.getByRole("button", { name: "Edit" }).click();
  await page.locator('input[name="passcode"]').fill("stage-door");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByRole("button", { name: "Edit" }).waitFor();
  // The server takes it before it answers anything sent later.
  await until(async () => {
    const r = await fetch(server.origin + "/login/5", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ username: "probe", password: "stage-door" }) });
    return !(await r.json()).error;
  }, 10000, "the new passcode to count");
  server.password = "stage-door";

  await nav(page, "Logout");
  await page.getByRole("button", { name: "Yes" }).click();
  await page.locator('input[name="username"]').waitFor();
  await login(page, "karaoke");
  await page.getByText("Invalid username or password").waitFor();
  await login(page, "stage-door");
  await page.locator("nav.nav").waitFor();
});

e2e("a server restart under an open console: the connection bar goes red and back, a request made meanwhile is answered", async () => {
  const { page } = browser;
  await openConsole(page, server);
  await page.locator(".status.net.ok").waitFor();
  await nav(page, "Cloud Connection");
  // The maker's cloud is out of reach: the bar offers only Connect.
  await page.getByRole("button", { name: "Connect", exact: true }).waitFor();
  await page.getByText("No sessions").waitFor();
  await nav(page, "Scanner");
  await page.locator(".dirlist li").first().waitFor();

  assert.equal(await server.stop(), 0);
  await page.locator(".status.net.off").waitFor({ timeout: 15000 });
  await screenshot(page, "console-e2e-06-server-down");
  await page.locator('input[name="folder"]').fill(path.join(media, "unpacked"));
  await page.locator(".enter-folder button").click();

  await server.start();
  await page.locator(".status.net.ok").waitFor({ timeout: 30000 });
  await page.locator(".dirlist li", { hasText: "Desperado.zip" }).waitFor({ timeout: 15000 });
  // The host's own machine stays signed in: no login form comes back.
  assert.equal(await page.locator('input[name="username"]').count(), 0);
  // What the console changed before the restart is still there.
  await nav(page, "Library");
  await page.locator(".library-tools .count", { hasText: /^4 songs$/ }).waitFor({ timeout: 15000 });
});

e2e("a restart during a scan: the console drops the scans the new process does not know and the folder can be scanned again", async () => {
  const { page } = browser;
  // Enough files that the scan is usually still running when the server is stopped.
  const dir = path.join(media, "crate");
  fs.mkdirSync(dir);
  const frame = makeMp3(1).subarray(0, 417 * 2);
  for (let i = 0; i < 3000; i++) fs.writeFileSync(path.join(dir, `Singer ${i} - Song ${i}.mp3`), frame);
  await openConsole(page, server);
  await nav(page, "Scanner");
  await page.locator(".dirlist li").first().waitFor();
  await startScan(page, dir, null);

  assert.equal(await server.stop(), 0);
  await page.locator(".status.net.off").waitFor({ timeout: 15000 });
  await server.start();
  await page.locator(".status.net.ok").waitFor({ timeout: 30000 });
  // The new process has no scan: none is listed, none counts as running.
  await page.locator(".scans-toggle[disabled]").waitFor({ timeout: 15000 });
  assert.equal(await page.locator(".scans-toggle .badge").textContent(), "0");
  assert.equal(await page.locator(".scan-button").isDisabled(), false, "the folder can be scanned again");
});

e2e("a finished scan is cleared and its folder scanned again: a song added meanwhile reaches the library", async () => {
  const { page } = browser;
  const dir = path.join(media, "late");
  fs.mkdirSync(dir);
  pair(dir, "Fleetwood Mac - Dreams");
  await openConsole(page, server);
  await nav(page, "Scanner");
  await page.locator(".dirlist li").first().waitFor();
  const row = await scan(page, dir, null);
  pair(dir, "Gloria Gaynor - I Will Survive");
  await row.getByRole("button", { name: "Clear" }).click();
  await row.waitFor({ state: "detached" });
  // With no scan left the panel closes by itself.
  if (await page.locator(".scans-toggle:not([disabled])").count()) await page.getByRole("button", { name: "Hide Scans" }).click();
  const again = await scan(page, dir, null);
  assert.match(await again.locator(".counts").textContent(), /^4 \/4$/);
  await nav(page, "Library");
  await page.locator("input.filter").fill("survive");
  await page.locator(".library-tools .count", { hasText: /^1 \// }).waitFor({ timeout: 15000 });
});

e2e("a large library says it is loading, never that it is empty, until its list has come", async () => {
  const { page } = browser;
  // Large enough that its list is still on its way when the screen first shows.
  const SONGS = 30000;
  const big = new ServerProcess();
  try {
    await big.start();
    await big.stop();
    fillLibrary(databaseOf(big.dataDir), SONGS);
    await big.start();
    await openConsole(page, big);
    // Every text the count shows from the click on, and whether the grid ever said it was empty.
    await page.evaluate(() => {
      const seen = { counts: [], empty: false };
      window.librarySeen = seen;
      const look = () => {
        const c = document.querySelector(".library-tools .count")?.textContent;
        if (c !== undefined && c !== seen.counts.at(-1)) seen.counts.push(c);
        if (document.querySelector(".grid-empty")?.textContent === "No songs") seen.empty = true;
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await nav(page, "Library");
    await page.locator(".library-tools .count", { hasText: new RegExp(`^${SONGS} songs$`) }).waitFor({ timeout: 120000 });
    const seen = await page.evaluate(() => window.librarySeen);
    assert.equal(seen.counts[0], "Loading songs…", `the list was on its way when the screen showed (${seen.counts})`);
    for (const c of seen.counts) assert.match(c, new RegExp(`^(Loading songs…|\\d+ songs, loading the rest|${SONGS} songs)$`));
    assert.equal(seen.empty, false, "the grid never said the library is empty");
  } finally {
    await big.dispose();
  }
});

e2e("a library with letters beyond ASCII: the list reply is pure ASCII, JSON.parse in the page reads its names back, and the library shows them", async () => {
  // A server of its own: its library is written here, with a filename that is not UTF-8.
  const own = new ServerProcess();
  try {
    await own.start();
    const db = fs.readdirSync(own.dataDir).find((f) => f.startsWith("zdevdb") && !/-(wal|shm|journal)$/.test(f));
    execFileSync("sqlite3", [path.join(own.dataDir, db)], {
      input: `.timeout 10000
INSERT INTO _songs (id, artist_name, title, title_norm) VALUES (1, 'Beyoncé', '東京 𝄞', '東京 𝄞'), (2, 'Motörhead', 'Ace', 'ace');
INSERT INTO _song_medias (id, path, filename, hash, duration, media_type, song_id)
  VALUES (1, '/k/東京 𝄞.mp4', '東京 𝄞.mp4', 'h1', 100, 'mp4', 1),
         (2, '/k/ace.mp4', CAST(x'4469736320ff2e6d7034' AS TEXT), 'h2', 100, 'mp4', 2);
`,
    });
    const { page } = browser;
    await openConsole(page, own);
    const reply = await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const ws = new WebSocket(location.origin.replace(/^http/, "ws") + "/ws/5?loc_id=00000000-0000-0000-0000-000000000000&token=probe");
          ws.onerror = () => reject(new Error("socket failed"));
          ws.onopen = () => ws.send(JSON.stringify({ cmi: "list", cst: 0, action: { type: "GET_ALL_SONGS_ORDER_BY_ARTIST" }, page: null }));
          ws.onmessage = (ev) => {
            if (typeof ev.data !== "string" || !ev.data.includes('"cmi":"list"')) return;
            ws.close();
            const songs = JSON.parse(ev.data).action.payload.payload;
            resolve({ ascii: /^[\x00-\x7f]*$/.test(ev.data), songs: songs.map((s) => [s.artistName, s.title, s.media.filename]) });
          };
        }),
    );
    assert.ok(reply.ascii, "the reply holds nothing above U+007F");
    assert.deepEqual(reply.songs, [
      ["Beyoncé", "東京 𝄞", "東京 𝄞.mp4"],
      ["Motörhead", "Ace", "Disc \ufffd.mp4"],
    ]);
    await nav(page, "Library");
    await page.locator(".library-tools .count", { hasText: /^2 songs$/ }).waitFor({ timeout: 30000 });
    const row = page.locator(".grid-row", { has: page.locator('[data-col="file"]', { hasText: "東京 𝄞.mp4" }) });
    assert.equal(await row.locator('[data-col="artistName"] input').inputValue(), "Beyoncé");
    assert.equal(await row.locator('[data-col="title"] input').inputValue(), "東京 𝄞");
  } finally {
    await own.dispose();
  }
});

const remote = ownNetworkAddress();
test("from another machine: the passcode is asked, and a restart brings the login form back", { skip: missing || (!remote && "this machine has no network address besides loopback") }, async () => {
  // Bound to the machine's network address, the server sees the page as another machine's.
  const far = new ServerProcess({ host: remote });
  const b = await launch();
  try {
    await far.start();
    const { page } = b;
    await openConsole(page, far, { login: false });
    await login(page, far.password);
    await page.locator(".status.net.ok").waitFor({ timeout: 15000 });
    // The start-up requests queued before the login were answered.
    await nav(page, "Settings");
    await page.getByText(`Window: ${far.origin}`).waitFor();

    assert.equal(await far.stop(), 0);
    await far.start();
    // The new process knows no login: the stored one is dropped after two refused opens.
    await page.locator('input[name="username"]').waitFor({ timeout: 30000 });
    assert.equal(await page.evaluate(() => localStorage.getItem("zuqtoken")), null);
    await login(page, far.password);
    await page.locator(".status.net.ok").waitFor({ timeout: 15000 });
  } finally {
    await b.close();
    await far.dispose();
  }
});
