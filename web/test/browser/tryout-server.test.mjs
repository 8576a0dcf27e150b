// The try-out mode's road, in Chromium against the real kovira-server and the stand-in
// cloud playing a session of its own (as `KOVIRA_STAND_IN_CLOUD=1 ./run.sh` runs them):
// the host signs in from Settings, Account, through the stand-in's pages, connects the
// cloud, and the player shows the stand-in's session with its join code. Nothing on the
// road is https, so no certificate warning stands in the way.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { openConsole, nav } from "../support/consoleHarness.mjs";
import { launch, screenshot, until } from "../support/harness.mjs";
import { ServerProcess, freePort, serverMissing } from "../support/serverProcess.mjs";
import { StandInCloud, standInMissing } from "../support/standInCloud.mjs";

const missing = serverMissing() || standInMissing();
if (missing) console.log(`# skipping the try-out mode's end-to-end test: ${missing}`);
const e2e = (name, fn) => test(name, { skip: missing }, fn);

let cloud;
let server;
let browser;

before(async () => {
  if (missing) return;
  // The stand-in's account page sends its sign-in to this server.
  const port = await freePort();
  cloud = await new StandInCloud({ args: ["--session", "--console", `http://127.0.0.1:${port}/`] }).start();
  server = new ServerProcess({ env: cloud.env });
  server.port = port;
  await server.start();
  browser = await launch();
  browser.page.on("console", (m) => m.type() === "error" && console.error("page:", m.text()));
});

after(async () => {
  await browser?.close();
  const code = await server?.dispose();
  await cloud?.stop();
  if (code !== undefined && code !== null) assert.equal(code, 0, "the server stops cleanly on SIGTERM");
});

e2e("sign-in from Settings through the stand-in's pages, Connect, and the player shows the stand-in's session", async () => {
  const { page, context } = browser;
  assert.match(cloud.joinCode ?? "", /^[A-Z0-9]{4}$/, "the stand-in prints its session's join code");
  assert.match(cloud.env.KOVIRA_SITE_BASE, /^http:\/\/127\.0\.0\.1:\d+\//, "the web site's pages over plain http");
  await openConsole(page, server);
  const userid = () => page.locator(".userid").evaluate((e) => e.textContent);
  assert.equal(await userid(), "000000000000", "the nil user before the sign-in");

  await nav(page, "Settings");
  const [account] = await Promise.all([context.waitForEvent("page"), page.getByRole("button", { name: "Account", exact: true }).click()]);
  await account.getByRole("heading", { name: "Stand-in account" }).waitFor({ timeout: 30000 });
  assert.ok(account.url().startsWith(cloud.env.KOVIRA_SITE_BASE + "account/"), account.url());
  await account.getByRole("link", { name: "Sign in" }).click();
  await account.getByRole("heading", { name: "Stand-in sign-in" }).waitFor({ timeout: 30000 });
  assert.ok(account.url().startsWith(cloud.env.KOVIRA_SITE_BASE + "signup/"), account.url());
  await screenshot(account, "tryout-e2e-01-signin-page");
  await account.getByRole("button", { name: "Sign in" }).click();
  // The callback took the code and sent the window back to the console without an error.
  await account.waitForURL(server.origin + "/", { timeout: 30000 });
  await account.close();

  await until(async () => (await userid()) !== "000000000000", 30000, "the console to show the signed-in account");
  await nav(page, "Cloud Connection");
  await page.getByRole("button", { name: "Connect", exact: true }).click();
  await page.getByText("Join Code: " + cloud.joinCode).waitFor({ timeout: 30000 });
  await screenshot(page, "tryout-e2e-02-console-session");

  const [player] = await Promise.all([context.waitForEvent("page"), page.getByRole("button", { name: "Open player in new window" }).click()]);
  // The player shares the console's origin and so its local login.
  await player.locator(".joincode-value").getByText(cloud.joinCode, { exact: true }).waitFor({ timeout: 30000 });
  assert.equal(await player.locator(".status-icons").textContent(), "Stand-in session");
  await screenshot(player, "tryout-e2e-03-player");
  await player.close();
});
