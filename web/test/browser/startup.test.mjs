// Start-up, local login and the frames of the shell and the session view.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { FakeServer, HOST_ID, SESSION_ID, playerState } from "../support/fakeServer.mjs";
import { launch, openAndLogin, screenshot, until } from "../support/harness.mjs";

let server;
let browser;

before(async () => {
  server = await (await new FakeServer().start());
  server.onSnapshot = (s) => s.player("UPDATE_STATE", playerState({ playState: "idle" }));
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test("login form refuses empty fields and shows a refused login", async () => {
  const { page } = browser;
  await page.goto(server.origin + "/player/index.html");
  await page.locator('input[name="username"]').waitFor();
  await screenshot(page, "01-login");
  await page.locator('button[type="submit"]').click();
  await page.getByText("Username and password are required").waitFor();
  assert.equal(server.lastLogin, undefined, "nothing is posted for empty fields");

  await page.locator('input[name="username"]').fill("host");
  await page.locator('input[name="password"]').fill("wrong");
  await page.locator('button[type="submit"]').click();
  await page.getByText("Couldn't log in").waitFor();
  assert.equal(server.lastLogin.password, "wrong");
});

test("signs in under a non-Latin name, talks to its own origin and follows the first session", async () => {
  const { page } = browser;
  const name = "Ляля 歌手 🎤";
  await openAndLogin(page, server, { username: name });
  // Everything goes to the server the page came from, on its own (non-default) port.
  const dump = await server.waitFrame((f) => f.action?.type === "GET_START_DUMP");
  assert.match(dump.cmi, /^\d+$/);
  assert.equal(typeof dump.cst, "number");
  assert.equal(dump.page, null);
  assert.ok(server.wsUrls[0].startsWith("/ws/5?loc_id=00000000-0000-0000-0000-000000000000&token=tid.91742"));

  const snaps = await server.waitFrame((f) => f.action?.type === "CLOUD_ACTION");
  assert.deepEqual(snaps.action.payload.msg, { type: "REQUEST_SNAPSHOTS", kind: "staff" });
  assert.equal(snaps.action.payload.senderId, HOST_ID);
  assert.equal(snaps.action.payload.destId, HOST_ID);

  const snap = await server.waitPlayer("REQUEST_SNAPSHOT");
  assert.equal(snap.senderId, HOST_ID);
  assert.equal(snap.destId, SESSION_ID);
  assert.ok(!("payload" in snap.msg));
  assert.equal(server.playerFrames("PLAYER_JOIN").length, 0, "no PLAYER_JOIN without a cloud token");

  await page.locator(".status-icons .Connected").getByText("Main Stage").waitFor();
  await page.locator(".slideshow img").first().waitFor();
  await page.getByText("QX7K").waitFor();
  await screenshot(page, "02-session-idle");

  // The stored login is Base64 of the reply's UTF-8 text and survives a reload.
  const stored = await page.evaluate(() => localStorage.getItem("zuqtoken"));
  const decoded = JSON.parse(Buffer.from(stored, "base64").toString("utf8"));
  assert.equal(decoded.username, name);
  const persisted = await page.evaluate(() => [localStorage.getItem("ZUQ_playerId"), localStorage.getItem("ZUQ_sessionId"), localStorage.getItem("ZUQ_isLoggedInSocket")]);
  assert.deepEqual(persisted, [HOST_ID, "", ""]);

  const before = server.frames.length;
  await page.reload();
  await server.waitFrame((f) => f.action?.type === "GET_START_DUMP" && server.frames.indexOf(f) >= before);
  await page.locator(".playerapp").waitFor();
  assert.equal(await page.locator('input[name="username"]').count(), 0);
});

test("a stored login that does not decode is cleared and the login form shows", async () => {
  const { page } = browser;
  await page.evaluate(() => localStorage.setItem("zuqtoken", "%%not base64%%"));
  await page.reload();
  await page.locator('input[name="username"]').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("zuqtoken")), "");
});

test("after the socket drops the page reconnects and asks for the session's state again", async () => {
  const { page } = browser;
  await openAndLogin(page, server);
  await page.locator(".status-icons .Connected").waitFor();
  const count = () => server.playerFrames("REQUEST_SNAPSHOT").length;
  const before = count();
  // Note the disconnected state from inside the page: it lasts only until the
  // reconnect timer fires, which a busy machine may let pass between two polls.
  await page.evaluate(() => {
    window.__sawDisconnected = false;
    const seen = () => {
      if (document.querySelector(".status-icons .Disconnected")) window.__sawDisconnected = true;
    };
    new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, attributes: true });
  });
  // Drop the connections as a network failure would, without a closing handshake.
  for (const s of server.sockets) s.terminate();
  await page.waitForFunction(() => window.__sawDisconnected === true, null, { timeout: 10000 });
  await screenshot(page, "10-disconnected");
  await page.locator(".status-icons .Connected").waitFor({ timeout: 10000 });
  await until(() => count() > before, 5000, "a new REQUEST_SNAPSHOT");
});

test("a stored login the server no longer knows brings the login form back", async () => {
  const { page } = browser;
  await page.goto(server.origin + "/getinfo/5");
  await page.evaluate(() => localStorage.clear());
  await openAndLogin(page, server);
  await page.locator(".playerapp").waitFor();
  const checks = server.loginChecks;
  server.upgradeStatus = 401;
  server.loginCheck = "";
  try {
    for (const s of server.sockets) s.terminate();
    await page.locator('input[name="username"]').waitFor({ timeout: 15000 });
    assert.ok(server.loginChecks > checks, "the page asked the login check");
    assert.equal(await page.evaluate(() => localStorage.getItem("zuqtoken")), null);
  } finally {
    server.upgradeStatus = 0;
    server.loginCheck = null;
  }
});
