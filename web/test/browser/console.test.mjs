// The host console against a scripted local server: frames, screens and notifications.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { FakeServer, HOST_ID, SESSION_ID } from "../support/fakeServer.mjs";
import { HOME, consoleSession, manySongs, manyStored, scriptConsole, storedSong } from "../support/consoleFixtures.mjs";
import { openConsole, nav } from "../support/consoleHarness.mjs";
import { launch, screenshot, until } from "../support/harness.mjs";

let server;
let browser;

before(async () => {
  server = scriptConsole(await new FakeServer().start());
  browser = await launch();
  browser.page.on("console", (m) => m.type() === "error" && console.error("page:", m.text()));
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const types = (frames) => frames.map((f) => (f.action.type === "CLOUD_ACTION" ? "CLOUD_ACTION:" + f.action.payload.msg.type : f.action.type));

test("start-up sends its four requests in order and the login form guards its fields", async () => {
  const { page } = browser;
  const from = await openConsole(page, server, { login: false });
  await page.locator('input[name="username"]').waitFor();
  await until(() => server.frames.length - from >= 4, 10000, "the start-up frames");
  const start = server.frames.slice(from, from + 4);
  assert.deepEqual(types(start), ["GET_LOCAL_ADDRESS", "GET_START_DUMP", "GET_ALL_SONGS_ORDER_BY_ARTIST", "GET_SONGLISTS"]);
  const cmis = start.map((f) => Number(f.cmi));
  assert.deepEqual(cmis, [cmis[0], cmis[0] + 1, cmis[0] + 2, cmis[0] + 3]);
  for (const f of start) {
    assert.equal(typeof f.cst, "number");
    assert.equal(f.page, null);
    assert.ok(!("payload" in f.action));
  }
  assert.ok(server.wsUrls.at(-1).startsWith("/ws/5?loc_id=00000000-0000-0000-0000-000000000000&token=xpy.91742"));
  await screenshot(page, "console-01-login");

  await page.locator('button[type="submit"]').click();
  await page.getByText("Username and password are required").waitFor();
  server.lastLogin = undefined;
  await page.locator('input[name="username"]').fill("host");
  await page.locator('input[name="password"]').fill("wrong");
  await page.locator('button[type="submit"]').click();
  await page.getByText("Invalid username or password").waitFor();
  await page.locator('input[name="password"]').fill(server.password);
  await page.locator('button[type="submit"]').click();
  await page.locator("nav.nav").waitFor();
  await page.locator(".status.net.ok").waitFor();
  await page.getByRole("button", { name: "Open Info" }).click();
  await page.getByText("For best playback, use Chrome for player").waitFor();
  await screenshot(page, "console-02-home");
});

test("scanner: listing, paging, up, the scan dialog and live progress", async () => {
  const { page } = browser;
  await openConsole(page, server);
  const from = server.frames.length;
  await nav(page, "Scanner");
  const first = await server.waitFrame((f) => server.frames.indexOf(f) >= from && f.action?.type === "LIST_DIR");
  assert.equal(first.action.payload, "__HOME__");
  await page.locator(".dirlist li", { hasText: "song.mp3" }).waitFor();
  // The text file is not listed; folders, media and zips are.
  assert.deepEqual(await page.locator(".dirlist .name").allTextContents(), ["host", "Music", "song.mp3", "pack.zip"]);
  // Five entries in all (the folder itself counts once): the scan button shows four.
  await page.getByRole("button", { name: "Scan (4)" }).waitFor();

  await page.locator(".dirlist li.dir", { hasText: "Music" }).last().click();
  await page.locator(".dirlist li", { hasText: "a.cdg" }).waitFor();
  await page.getByRole("button", { name: "up", exact: true }).click();
  await page.locator(".dirlist li", { hasText: "pack.zip" }).waitFor();
  const lists = server.requests("LIST_DIR").filter((f) => server.frames.indexOf(f) >= from);
  assert.deepEqual(lists.map((f) => f.action.payload), ["__HOME__", HOME + "/Music", HOME]);
  const nums = lists.map((f) => Number(f.cmi));
  assert.ok(nums[0] < nums[1] && nums[1] < nums[2], "cmi counts up");
  await screenshot(page, "console-03-scanner");

  // A folder of 250 entries pages through the server.
  server.dirs.set("/big", Array.from({ length: 249 }, (_, i) => ({ name: `f${i}.mp3`, path: `/big/f${i}.mp3`, fileType: "mp3", isDir: false, isMedia: true })));
  await page.locator('input[name="folder"]').fill("/big");
  await page.locator(".enter-folder button").click();
  await page.getByText("1 / 3").waitFor();
  await page.getByRole("button", { name: "next" }).click();
  await page.getByText("2 / 3").waitFor();
  const paged = server.requests("LIST_DIR").at(-1);
  assert.equal(paged.action.payload, "/big");
  assert.deepEqual(paged.page, { currentPage: 2, pageSize: 100, totalPages: 3, totalItems: 250 });

  await page.getByRole("button", { name: "home", exact: true }).click();
  await page.locator(".dirlist li", { hasText: "pack.zip" }).waitFor();
  await page.getByRole("button", { name: "Scan (4)" }).click();
  await page.getByText(`Scan ${HOME}?`).waitFor();
  await page.locator('select[name="parseFormat"]').selectOption("TITLE_ARTIST");
  await page.locator('select[name="zipfileStrategy"]').selectOption("PARSE_FILENAME_ONLY");
  assert.equal(await page.locator('option[value="UNZIP_TO_NEW_DIR"]').isDisabled(), true);
  await screenshot(page, "console-04-scan-dialog");
  await page.getByRole("button", { name: "Begin" }).click();
  const scanFrame = await server.waitRequest("SCAN_DIR");
  assert.deepEqual(scanFrame.action.payload, { path: HOME, parseFormat: "TITLE_ARTIST", zipfileStrategy: { action: "PARSE_FILENAME_ONLY" } });

  server.reply({ type: "SCAN_UPDATE", payload: { id: 1, path: HOME, status: "active", total: 40, processed: 10, requestedAt: 1765843200, scanDuration: 2 } });
  await page.locator(".scans-toggle .badge", { hasText: "1" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Scan (4)" }).isDisabled(), true, "no second scan of a folder being scanned");
  await page.locator(".scans-toggle").click();
  await page.locator(".scan .pct", { hasText: "25.00%" }).waitFor();
  server.reply({ type: "SCAN_UPDATE", payload: { id: 1, path: HOME, status: "active", total: 40, processed: 30, requestedAt: 1765843200, scanDuration: 4 } });
  await page.locator(".scan .pct", { hasText: "75.00%" }).waitFor();
  await screenshot(page, "console-05-scans");
  await page.locator(".scan").getByRole("button", { name: "Cancel" }).click();
  assert.equal((await server.waitRequest("CANCEL_SCAN_DIR")).action.payload, HOME);
  server.reply({ type: "PENDING_SCANS", payload: [{ id: 1, path: HOME, status: "canceled", total: 40, processed: 30, requestedAt: 1765843200, scanDuration: 4 }] });
  await page.locator(".scan").getByRole("button", { name: "Clear" }).click();
  assert.equal((await server.waitRequest("CLEAR_SCAN_DIR")).action.payload, HOME);
  server.reply({ type: "PENDING_SCANS", payload: [] });
  await page.locator(".dirlist").waitFor(); // the panel closes once no scan is left

  // Coming back to the page while the scanner is shown asks for the scans.
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await server.waitRequest("GET_SCANS_UPDATE");

  // Choosing the scanner again lists the folder last shown.
  server.markSeen();
  await nav(page, "Home");
  await nav(page, "Scanner");
  assert.equal((await server.waitRequest("LIST_DIR")).action.payload, HOME);
});

test("scanner: a listing that arrives while the host types a folder leaves the typed folder alone", async () => {
  const { page } = browser;
  await openConsole(page, server);
  const plain = server.handlers.LIST_DIR;
  const held = [];
  server.handlers.LIST_DIR = (f, s) => held.push(() => plain(f, s));
  try {
    const from = server.frames.length;
    await nav(page, "Scanner");
    await server.waitFrame((f) => server.frames.indexOf(f) >= from && f.action?.type === "LIST_DIR");
    await page.locator('input[name="folder"]').fill(HOME + "/Music");
    // The listing asked for on entering the screen comes in only now.
    held.splice(0).forEach((answer) => answer());
    await page.locator(".dirlist li", { hasText: "song.mp3" }).waitFor();
    assert.equal(await page.locator('input[name="folder"]').inputValue(), HOME + "/Music");
    server.handlers.LIST_DIR = plain;
    await page.locator(".enter-folder button").click();
    await page.locator(".dirlist li", { hasText: "a.cdg" }).waitFor();
    assert.equal(server.requests("LIST_DIR").at(-1).action.payload, HOME + "/Music");
    // Once listed, the field follows the folders shown again.
    await page.getByRole("button", { name: "up", exact: true }).click();
    await page.locator(".dirlist li", { hasText: "pack.zip" }).waitFor();
    await page.waitForFunction((want) => document.querySelector('input[name="folder"]').value === want, HOME, { timeout: 10000 });
  } finally {
    server.handlers.LIST_DIR = plain;
  }
});

test("library: virtual grid of many songs, filter, edit and save, swap", async () => {
  const { page } = browser;
  server.songs = manySongs(5000);
  await openConsole(page, server);
  await nav(page, "Library");
  await page.getByText("5000 songs").waitFor();
  const rendered = await page.locator(".grid-row").count();
  assert.ok(rendered > 10 && rendered < 100, `only the rows in view are in the page (${rendered})`);

  await page.locator("input.filter").fill("title 4999");
  await page.getByText("1 / 5000 songs").waitFor();
  await page.locator("input.filter").fill("");
  await page.getByText("5000 songs").waitFor();

  const row1 = page.locator('.grid-row[data-id="1"]');
  const title = row1.locator('[data-col="title"] input');
  await title.fill("Title One");
  await page.getByRole("button", { name: "Save" }).waitFor();
  await title.fill("Title 1");
  assert.equal(await page.getByRole("button", { name: "Save" }).count(), 0, "an edit back to the first value withdraws it");
  await title.fill("Title One");
  await row1.locator('[data-col="artist"] input').fill("Someone");
  await screenshot(page, "console-06-library");
  await page.getByRole("button", { name: "Save" }).click();
  const save = await server.waitRequest("UPDATE_SONGS");
  assert.deepEqual(save.action.payload, [{ id: 1, artist: "Someone", title: "Title One", album: "", year: "", track: "", genre: "" }]);

  await page.locator('.grid-row[data-id="2"] input[type="checkbox"]').check();
  await page.locator('.grid-row[data-id="3"] input[type="checkbox"]').check();
  await page.getByRole("button", { name: "Swap Artist-Title" }).click();
  const swap = await server.waitRequest("UPDATE_SONGS");
  assert.deepEqual(swap.action.payload.map((s) => [s.id, s.artist, s.title]), [[2, "Title 2", "Artist 002"], [3, "Title 3", "Artist 003"]]);

  server.reply({ type: "QUERY_RESULT", payload: { type: "SONG_UPDATED", payload: { ...server.songs[0], title: "Title One", artist: "Someone" } } });
  await page.locator('.grid-row[data-id="1"] [data-col="title"] input').evaluate((el) => el.value === "Title One");

  // Once the server sends stored songs, the stored-song grid takes over.
  const stored = [storedSong(7, "Blondie", "Call Me", { altArtist: "Debbie", annotations: ["live"] }), ...manyStored(5000).slice(7)];
  const list = (songs) => ({ type: "QUERY_RESULT", payload: { type: "STORED_SONGS", payload: songs } });
  const countIs = (re) => page.locator(".library-tools .count", { hasText: re }).waitFor();
  server.reply(list(stored));
  await page.locator('.grid-row[data-id="7"] [data-col="folder"]', { hasText: "/music/pop" }).waitFor();
  await countIs(/^4994 songs$/);
  assert.equal(await page.locator('.grid-row[data-id="7"] [data-col="sidecar"]').textContent(), "cdg");
  assert.equal(await page.locator('.grid-row[data-id="7"] [data-col="duration"]').textContent(), "2:05");
  assert.equal(await page.locator('.grid-head', { hasText: "Alt Artist" }).count(), 0, "the alternate columns start hidden");
  await page.getByRole("button", { name: "All Columns" }).click();
  await page.locator('.grid-row[data-id="7"] [data-col="altArtist"]', { hasText: "Debbie" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Save" }).isDisabled(), true);
  // Rows of every part of a large list are found by the filter.
  await page.locator("input.filter").fill("tune 5000");
  await countIs(/^1 \/ 4994 songs$/);
  await page.locator("input.filter").fill("");

  const row = (id) => page.locator(`.grid-row[data-id="${id}"]`);
  const artistAndTitle = async (id) => [await row(id).locator('[data-col="artistName"] input').inputValue(), await row(id).locator('[data-col="title"] input').inputValue()];
  await row(7).locator('input[type="checkbox"]').check();
  await screenshot(page, "console-06b-stored-songs");
  await page.getByRole("button", { name: "Swap Artist-Title" }).click();
  const storedSwap = await server.waitRequest("UPDATE_STORED_SONGS");
  assert.deepEqual([storedSwap.action.payload[0].id, storedSwap.action.payload[0].artistName, storedSwap.action.payload[0].title], [7, "Call Me", "Blondie"]);
  // The grid shows the swap once the server's count says it is stored, also when a list
  // read before the swap arrives just ahead of the count.
  assert.deepEqual(await artistAndTitle(7), ["Blondie", "Call Me"], "nothing changes before the answer");
  server.reply({ type: "QUERY_RESULT", payload: { type: "COUNT", payload: 1 } });
  server.reply(list(stored));
  server.reply({ type: "QUERY_RESULT", payload: { type: "COUNT", payload: 1 } }, storedSwap.cmi);
  await until(async () => (await artistAndTitle(7)).join() === "Call Me,Blondie", 10000, "the swap in the grid");

  // A refused swap leaves the row and shows why.
  await row(7).locator('input[type="checkbox"]').uncheck();
  await row(8).locator('input[type="checkbox"]').check();
  await page.getByRole("button", { name: "Swap Artist-Title" }).click();
  const refused = await server.waitRequest("UPDATE_STORED_SONGS");
  server.reply({ type: "QUERY_RESULT", payload: { type: "FAILURE", payload: "DB ERROR" } }, refused.cmi);
  await page.locator(".toast.error", { hasText: "DB ERROR" }).waitFor();
  assert.deepEqual(await artistAndTitle(8), ["Singer 008", "Tune 8"]);

  // With a filter the header's box speaks of the rows shown: row 8, hidden, stays selected.
  const all = page.locator('.grid-head input[aria-label="select all"]');
  await page.locator("input.filter").fill("tune 9");
  await countIs(/^\d+ \/ 4994 songs$/);
  assert.equal(await all.isChecked(), false, "the rows shown are not selected");
  await page.locator("input.filter").fill("tune 4999");
  await countIs(/^1 \/ 4994 songs$/);
  assert.equal(await all.isChecked(), false, "one row shown, not selected, one hidden selected");
  await all.check();
  assert.equal(await row(4999).locator('input[type="checkbox"]').isChecked(), true);
  await page.locator("input.filter").fill("");
  await countIs(/^4994 songs$/);
  assert.equal(await row(8).locator('input[type="checkbox"]').isChecked(), true, "the hidden row kept its selection");
  assert.equal(await all.isChecked(), false);
});

test("playlists: cards, the form with its tags and the tag limit", async () => {
  const { page } = browser;
  await openConsole(page, server);
  await nav(page, "Playlists");
  await page.locator(".card", { hasText: "Party" }).waitFor();
  await page.getByRole("button", { name: "Create", exact: true }).click();
  await page.locator(".listform").getByRole("button", { name: "Create", exact: true }).click();
  await page.getByText("Name is required").waitFor();
  await page.locator('input[name="name"]').fill("Friday");
  for (const t of ["rock", "pop"]) {
    await page.getByRole("button", { name: "Create Tag" }).click();
    await page.locator('input[name="tag"]').fill(t);
    await page.getByRole("button", { name: "confirm tag" }).click();
  }
  await page.getByRole("button", { name: "Create Tag" }).click();
  await page.locator('input[name="tag"]').fill("typed");
  await screenshot(page, "console-07-playlists");
  await page.locator(".listform").getByRole("button", { name: "Create", exact: true }).click();
  const ins = await server.waitRequest("INSERT_SONGLIST");
  assert.deepEqual(ins.action.payload, { id: null, name: "Friday", tags: ["rock", "pop", "typed"], songs: null });

  await page.locator(".card", { hasText: "Party" }).click();
  await page.getByRole("button", { name: "Create", exact: true }).click();
  assert.equal(await page.locator('input[name="name"]').inputValue(), "Party");
  const before = server.frames.length;
  for (let i = 0; i < 9; i++) {
    await page.getByRole("button", { name: "Create Tag" }).click();
    await page.locator('input[name="tag"]').fill(`t${i}`);
    await page.getByRole("button", { name: "confirm tag" }).click();
  }
  await page.getByText("Tags limit is 10").waitFor();
  // Submitting with the eleventh tag still typed is refused too, and sends nothing.
  await page.locator(".listform").getByRole("button", { name: "Save" }).click();
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(server.requests("UPDATE_SONGLIST").length, 0);
  await page.getByRole("button", { name: "cancel tag" }).click();
  await page.locator(".listform").getByRole("button", { name: "Save" }).click();
  const upd = await server.waitRequest("UPDATE_SONGLIST");
  assert.equal(server.frames.indexOf(upd) >= before, true);
  assert.equal(upd.action.payload.id, 1);
  assert.equal(upd.action.payload.tags.length, 10);
});

test("settings and sync send their requests", async () => {
  const { page } = browser;
  await openConsole(page, server);
  await nav(page, "Settings");
  await page.getByText("version: 0.17.8-beta | 0.17.8").waitFor();
  await page.getByText("Window: " + server.origin).waitFor();
  await page.getByText("Serve Library Media").click();
  const prefs = await server.waitRequest("UPDATE_USER_PREFS");
  assert.deepEqual(prefs.action.payload, { serveMediaLocal: false, serveAdminApp: false, serveSingerApp: false, servePlayerApp: true, requireLocalLogin: true });
  await page.getByRole("button", { name: "Edit" }).click();
  assert.equal(await page.getByRole("button", { name: "Save" }).isDisabled(), true);
  await page.locator('input[name="passcode"]').fill("newcode");
  await page.getByRole("button", { name: "Save" }).click();
  assert.equal((await server.waitRequest("UPDATE_LOCAL_PASSCODE")).action.payload, "newcode");
  await page.getByRole("button", { name: "Danger Zone" }).click();
  await page.getByRole("button", { name: "Clear Library" }).click();
  await page.getByText("Are you sure?").waitFor();
  await screenshot(page, "console-08-settings");
  const n = server.requests("CLEAR_LIBRARY").length;
  await page.locator(".confirm").getByRole("button", { name: "Cancel" }).click();
  assert.equal(server.requests("CLEAR_LIBRARY").length, n, "cancel sends nothing");
  await page.getByRole("button", { name: "Clear Library" }).click();
  await page.locator(".confirm").getByRole("button", { name: "Clear Library" }).click();
  await server.waitRequest("CLEAR_LIBRARY");

  await nav(page, "Sync");
  await page.getByText("Sync your songs to the cloud").waitFor();
  await page.locator(".sync").getByRole("button", { name: "Sync", exact: true }).click();
  await page.getByText("Waiting", { exact: true }).waitFor();
  await server.waitRequest("SYNC");
  server.reply({ type: "SYNC_STARTED" });
  await page.getByText("Syncing", { exact: true }).waitFor();
  await screenshot(page, "console-09-sync");
  server.reply({ type: "SYNC_COMPLETE", payload: 3 });
  await until(async () => (await page.getByText("Syncing", { exact: true }).count()) === 0, 5000, "syncing to end");
  // A failed sync says why.
  await page.locator(".sync").getByRole("button", { name: "Sync", exact: true }).click();
  await server.waitRequest("SYNC");
  server.reply({ type: "SYNC_FAILED", payload: "No user" });
  await page.locator(".toast.error", { hasText: "Sync failed: No user" }).waitFor();
  await until(async () => (await page.getByText("Waiting", { exact: true }).count()) === 0, 5000, "waiting to end");
});

test("session control: one snapshot request, controls by play state, commands as numbers", async () => {
  const { page } = browser;
  server.sessions = [];
  server.handlers["CLOUD_ACTION:REQUEST_SNAPSHOTS"] = (f, s) => s.reply({ type: "CLOUD_RESPONSE_STAFF_ACTION", payload: { type: "UPDATE_ALL_SESSIONS", payload: s.sessions } });
  await openConsole(page, server);
  const from = server.frames.length;
  await nav(page, "Cloud Connection");
  await page.getByText("No sessions").waitFor();
  await page.getByRole("button", { name: "refresh sessions" }).waitFor();
  const snapsSince = () => server.requests("CLOUD_ACTION:REQUEST_SNAPSHOTS").filter((f) => server.frames.indexOf(f) >= from);
  await until(() => snapsSince().length > 0, 10000, "the snapshot request");
  await new Promise((r) => setTimeout(r, 300));
  const snaps = snapsSince();
  assert.equal(snaps.length, 1, "exactly one snapshot request");
  const env = snaps[0].action.payload;
  assert.equal(env.senderId, HOST_ID);
  assert.equal(env.destId, HOST_ID);
  assert.equal(Number(env.cmi) + 1, Number(snaps[0].cmi), "the envelope takes its number first");

  server.sessions = [consoleSession()];
  await page.getByRole("button", { name: "refresh sessions" }).click();
  await page.locator(".session-panel").waitFor();
  await page.getByText("VENUE42").waitFor();
  assert.equal(await page.getByRole("button", { name: "Play", exact: true }).count(), 0);
  await page.getByRole("button", { name: "Pause" }).waitFor();
  await page.getByRole("button", { name: "Next" }).waitFor();
  await page.getByText("Missing Song Request").waitFor();
  await page.getByRole("button", { name: "Open Session Settings" }).click();
  await screenshot(page, "console-10-session");

  const sent = () => server.requests("CLOUD_ACTION").slice(-1)[0].action.payload;
  await page.locator('select[name="maxSongListLength"]').selectOption("7");
  await server.waitRequest("CLOUD_ACTION:UPDATE_PLAY_LIST_MAX_LENGTH");
  assert.deepEqual(sent().msg, { type: "UPDATE_PLAY_LIST_MAX_LENGTH", payload: 7, kind: "staff" });
  assert.equal(sent().destId, SESSION_ID);
  const count = server.requests("CLOUD_ACTION").length;
  await page.locator('select[name="mediaMode"]').selectOption("local");
  await page.locator('input[name="volume"]').fill("30");
  await server.waitRequest("CLOUD_ACTION:VOLUME");
  assert.equal(server.requests("CLOUD_ACTION").length, count + 1, "the media mode sent nothing");
  assert.deepEqual(sent().msg, { type: "VOLUME", payload: 30, kind: "staff" });
  await page.getByRole("button", { name: "Pause" }).click();
  await server.waitRequest("CLOUD_ACTION:PAUSE");
  assert.ok(!("payload" in sent().msg));
  await page.locator(".request", { hasText: "Wonderwall" }).getByRole("button", { name: "Accept" }).click();
  await server.waitRequest("CLOUD_ACTION:ACCEPT_REQUEST");
  assert.deepEqual(sent().msg.payload, { sessionId: SESSION_ID, songRequestId: "c0ffee00-0000-4000-8000-000000000001", songId: "17" });
  assert.equal(await page.locator(".request.missing").getByRole("button", { name: "Accept" }).count(), 0);
  await page.locator(".session-playlist .entry", { hasText: "Dancing Queen" }).getByRole("button", { name: "Remove" }).click();
  await server.waitRequest("CLOUD_ACTION:REMOVE_SONG");
  await page.locator('select[name="sessionMode"]').selectOption("requestOnly");
  await server.waitRequest("CLOUD_ACTION:UPDATE_SESSION_MODE");
  assert.equal(sent().msg.payload, "requestOnly");

  // The cloud's answers change the panel.
  server.reply({ type: "CLOUD_RESPONSE_STAFF_ACTION", payload: { type: "UPDATE_PLAYER_VIEW", payload: { ...server.sessions[0].playerState, playState: "paused" } } });
  await page.getByRole("button", { name: "Play", exact: true }).waitFor();
  server.reply({ type: "CLOUD_RESPONSE_STAFF_ACTION", payload: { type: "PLAYER_SESSION_UPDATE", payload: consoleSession({ sessionMode: "requestOnly" }) } });
  await page.getByText("Non Library Requests").waitFor();
  await page.locator("table.readonly").first().waitFor();
  await screenshot(page, "console-11-request-only");
});

test("notifications: at most two at once, the rest wait", async () => {
  const { page } = browser;
  await openConsole(page, server);
  for (const m of ["one", "two", "three"]) server.reply({ type: "FLASH_MESSAGE", payload: { status: "Error", message: m, autodismiss: false } });
  server.reply({ type: "FEATURE_NOT_ENABLED", payload: "SongBook" });
  await page.locator(".toast", { hasText: "two" }).waitFor();
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await page.locator(".toast .msg").allTextContents(), ["one", "two"]);
  await screenshot(page, "console-12-notifications");
  await page.locator(".toast", { hasText: "one" }).getByRole("button", { name: "dismiss" }).click();
  await page.locator(".toast", { hasText: "three" }).waitFor();
  assert.equal(await page.locator(".toast").count(), 2);
  await nav(page, "Settings");
  await page.getByRole("button", { name: "Clear Announcements" }).click();
  await until(async () => (await page.locator(".toast").count()) === 0, 5000, "the toasts to go");
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await page.locator(".toast").count(), 0, "the waiting queue was emptied too");
});

test("a sign-in error shows the welcome screen and leaves the address", async () => {
  const { page } = browser;
  await openConsole(page, server, { login: false, query: "?error=needs_email_verification&error_msg=x" });
  await page.getByText("Please check your email to complete signup").waitFor();
  await page.getByRole("button", { name: "Sign In" }).waitFor();
  assert.equal(new URL(page.url()).search, "");
  await screenshot(page, "console-13-welcome");
});

test("library: the start-up list shows while the Library request is still unanswered", async () => {
  const { page } = browser;
  const answer = server.handlers.GET_ALL_SONGS_ORDER_BY_ARTIST;
  // Large enough to travel through the socket worker in parts.
  server.songs = manySongs(3000);
  let asked = 0;
  server.handlers.GET_ALL_SONGS_ORDER_BY_ARTIST = (f, s) => {
    if (asked++ === 0) answer(f, s);
  };
  try {
    await openConsole(page, server);
    await nav(page, "Library");
    await page.locator(".library-tools .count", { hasText: /^3000 songs$/ }).waitFor();
    // It came through the worker, which runs although its script's address was freed.
    const workers = page.workers();
    assert.equal(workers.length, 1, "the console's socket runs in one worker");
    assert.equal(await workers[0].evaluate(() => typeof self.onmessage), "function");
    await page.locator('.grid-row[data-id="1"] [data-col="title"] input').waitFor();
    assert.equal(await page.locator('.grid-row[data-id="1"] [data-col="title"] input').inputValue(), server.songs[0].title);
  } finally {
    server.handlers.GET_ALL_SONGS_ORDER_BY_ARTIST = answer;
  }
});

test("library: \"Loading songs…\" while the list asked for is on its way, \"No songs\" once an empty one has come", async () => {
  const { page } = browser;
  const answer = server.handlers.GET_ALL_SONGS_ORDER_BY_ARTIST;
  const held = [];
  server.handlers.GET_ALL_SONGS_ORDER_BY_ARTIST = (f) => held.push(f);
  try {
    await openConsole(page, server);
    await nav(page, "Library");
    const count = page.locator(".library-tools .count");
    await count.filter({ hasText: /^Loading songs…$/ }).waitFor();
    await until(() => held.length === 2, 10000, "the start-up list and the library's own");
    assert.equal(await page.getByText("No songs").count(), 0);
    const empty = { type: "QUERY_RESULT", payload: { type: "STORED_SONGS", payload: [] } };
    // The start-up list, empty, is not the one asked for last: the library still waits.
    server.reply(empty, held[0].cmi);
    // The stored-song grid (with its "Id" column) shows that list taken.
    await page.locator(".grid-head", { hasText: "Id" }).waitFor();
    assert.equal(await count.textContent(), "Loading songs…");
    assert.equal(await page.getByText("No songs").count(), 0);
    server.reply(empty, held[1].cmi);
    await count.filter({ hasText: /^0 songs$/ }).waitFor();
    await page.locator(".grid-empty", { hasText: "No songs" }).waitFor();
  } finally {
    server.handlers.GET_ALL_SONGS_ORDER_BY_ARTIST = answer;
  }
});

test("a song list lost with its connection is asked for again on the next one", async () => {
  const { page } = browser;
  const answer = server.handlers.GET_ALL_SONGS_ORDER_BY_ARTIST;
  server.songs = manySongs(3);
  await openConsole(page, server);
  await nav(page, "Library");
  await page.locator(".library-tools .count", { hasText: /^3 songs$/ }).waitFor();
  server.songs = [...server.songs, { ...server.songs[0], id: 4, title: "SOS" }];
  const asked = server.requests("GET_ALL_SONGS_ORDER_BY_ARTIST").length;
  // The connection drops before the answer: a scan's songs would never reach the grid.
  server.handlers.GET_ALL_SONGS_ORDER_BY_ARTIST = (f, s) => {
    for (const ws of s.sockets) ws.terminate();
    s.handlers.GET_ALL_SONGS_ORDER_BY_ARTIST = answer;
  };
  try {
    await nav(page, "Home");
    await nav(page, "Library");
    await page.locator(".library-tools .count", { hasText: /^4 songs$/ }).waitFor({ timeout: 15000 });
    assert.equal(server.requests("GET_ALL_SONGS_ORDER_BY_ARTIST").length, asked + 2, "asked once more, not on every reconnect");
  } finally {
    server.handlers.GET_ALL_SONGS_ORDER_BY_ARTIST = answer;
  }
});

test("a stored login the server no longer knows brings the login form back", async () => {
  const { page } = browser;
  await openConsole(page, server);
  const checks = server.loginChecks;
  server.upgradeStatus = 401;
  server.loginCheck = "";
  try {
    for (const s of server.sockets) s.terminate();
    await page.locator('input[name="username"]').waitFor({ timeout: 15000 });
    assert.ok(server.loginChecks > checks);
    assert.equal(await page.evaluate(() => localStorage.getItem("zuqtoken")), null);
  } finally {
    server.upgradeStatus = 0;
    server.loginCheck = null;
  }
});

test("logout asks first and then shows the login form", async () => {
  const { page } = browser;
  await openConsole(page, server);
  await nav(page, "Logout");
  await page.getByText("Are you sure you want to log out?").waitFor();
  await page.getByRole("button", { name: "Yes" }).click();
  await page.locator('input[name="username"]').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("zuqtoken")), null);
});

test("in a desktop window the page talks to the port the shell hands it and calls the shell's commands", async () => {
  // The page comes from elsewhere (as from the shell's own scheme); the server listens on another port.
  const pages = await new FakeServer().start();
  const { context } = browser;
  const page = await context.newPage();
  try {
    await page.addInitScript((port) => {
      window.__shellCalls = [];
      window.__KOVIRA_SHELL__ = {
        port,
        invoke: async (command) => void window.__shellCalls.push(command),
        openUrl: async (url) => void window.__shellCalls.push(url),
      };
    }, server.port);
    const before = server.wsUrls?.length ?? 0;
    await page.goto(pages.origin + "/getinfo/5");
    await page.evaluate(() => localStorage.clear());
    await page.goto(pages.origin + "/");
    await page.locator('input[name="username"]').fill("host");
    await page.locator('input[name="password"]').fill(server.password);
    await page.locator('button[type="submit"]').click();
    await page.locator(".status.net.ok").waitFor();
    assert.ok(server.wsUrls.length > before, "the socket went to the injected port");
    assert.equal(pages.wsUrls, undefined, "nothing reached the server of the page's origin");
    await nav(page, "Settings");
    await page.getByText(`Window: http://localhost:${server.port}`).waitFor();
    await page.getByRole("button", { name: "Account" }).click();
    await nav(page, "Open Online Karaoke");
    await nav(page, "Cloud Connection");
    await page.getByRole("button", { name: "Open player in new window" }).click();
    await until(async () => (await page.evaluate(() => window.__shellCalls.length)) >= 3, 5000, "the shell calls");
    assert.deepEqual(await page.evaluate(() => window.__shellCalls), ["open_account_page", "open_vqo_page", `http://localhost:${server.port}/player/`]);
  } finally {
    await page.close();
    await pages.stop();
  }
});

test("onboarding: a click ends it, stores the first-run settings and asks for the dump again", async () => {
  const { page } = browser;
  server.dump.appInfo.needsOnboarding = true;
  try {
    await openConsole(page, server, { login: false });
    await page.getByText("Click to continue").waitFor();
    await screenshot(page, "console-14-onboarding");
    await server.waitRequest("GET_START_DUMP");
    await page.getByText("Click to continue").click();
    await server.waitRequest("GET_START_DUMP");
    await page.locator('input[name="username"]').waitFor();
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("zuqtoken_settings"))), { isFirstRun: false, shouldShowTutorial: false });
  } finally {
    server.dump.appInfo.needsOnboarding = false;
  }
});
