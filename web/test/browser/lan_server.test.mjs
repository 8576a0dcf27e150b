// A page on another machine of the network, against the real server: its login
// outlives a server restart only as a stale entry, which the page notices, drops,
// and replaces with a new login; a page that names the machine by its host name
// (or that name under ".local") logs in and connects as one that names its address.
//
// The server counts every loopback peer as the host, so the "other machine" is an
// address of its own: the test runs itself again inside a fresh network namespace
// whose loopback device also holds LAN_ADDRESS, and the server (started with
// --localnet) and Chromium both live there.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import os from "node:os";
import { fileURLToPath } from "node:url";
import { ServerProcess, serverMissing } from "../support/serverProcess.mjs";
import { launch, until } from "../support/harness.mjs";

const LAN_ADDRESS = "198.18.0.7";
const INSIDE = process.env.KOVIRA_LAN_NAMESPACE === LAN_ADDRESS;
const PASSCODE = "karaoke";

function namespaceMissing() {
  if (process.getuid?.() !== 0) return "making a network namespace needs root";
  const r = spawnSync("unshare", ["-n", "--", "ip", "addr", "add", `${LAN_ADDRESS}/32`, "dev", "lo"], { encoding: "utf8" });
  return r.status === 0 ? null : `no network namespace here: ${(r.stderr || r.error?.message || "").trim()}`;
}

if (!INSIDE) {
  const skip = serverMissing() || namespaceMissing();
  test("LAN pages: a login again after a restart, and the machine by name (in their own network namespace)", { skip: skip || false }, () => {
    const script = `ip link set lo up && ip addr add ${LAN_ADDRESS}/32 dev lo && exec "$0" "$1"`;
    const r = spawnSync("unshare", ["-n", "--", "sh", "-c", script, process.execPath, fileURLToPath(import.meta.url)], {
      // Run as a plain script: the runner's own child marker would change how it reports.
      env: { ...Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== "NODE_TEST_CONTEXT")), KOVIRA_LAN_NAMESPACE: LAN_ADDRESS },
      encoding: "utf8",
      timeout: 240000,
    });
    assert.equal(r.status, 0, `the run inside the namespace failed:\n${r.stdout}\n${r.stderr}`);
    assert.match(r.stdout, /# pass 2\b/);
    assert.match(r.stdout, /# fail 0\b/);
  });
} else {
  // What a page of another machine shows of its login: its sockets, the server's
  // admissions and the login form.
  const watch = (page, server) => {
    const sockets = [];
    // A refused socket errs at once.
    page.on("websocket", (ws) => {
      const entry = { ws, failed: false };
      ws.on("socketerror", () => (entry.failed = true));
      sockets.push(entry);
    });
    // Counted in the whole log: its end alone would lose earlier admissions as it grows.
    const admitted = () => (server.output().match(/Adding ws session \S+ as Admin/g) ?? []).length;
    const loginForm = page.locator('input[name="password"]');
    // The server admitted a socket of this login as the host's, and the page keeps it open.
    const loggedIn = async (before, what) => {
      // Generous: the page's next attempt waits longer after each failed one.
      await until(() => admitted() > before, 60000, what);
      await until(() => sockets.some((e) => !e.failed && !e.ws.isClosed()), 5000, what + " open on the page");
      assert.equal(await loginForm.count(), 0, what + ": no login form");
    };
    const logIn = async () => {
      await loginForm.waitFor({ timeout: 20000 });
      await page.locator('input[name="username"]').fill("tv");
      await loginForm.fill(PASSCODE);
      await page.locator('button[type="submit"]').click();
    };
    return { sockets, admitted, loginForm, loggedIn, logIn };
  };

  test("a remote page: stored login goes stale on a restart, the login form returns, a new login reconnects", async () => {
    const server = new ServerProcess({ args: ["--localnet"], host: LAN_ADDRESS });
    await server.start();
    const browser = await launch();
    const { page } = browser;
    const { sockets, admitted, loginForm, loggedIn, logIn } = watch(page, server);
    try {
      await page.goto(server.origin + "/player");
      // A peer that is not the host must log in.
      await logIn();
      await loggedIn(0, "the first login's socket");
      const stored = await page.evaluate(() => JSON.stringify(localStorage));
      assert.ok(stored.length > 2, "the login is kept in the page's storage");

      // The page's reconnects are refused; it asks the login check, hears nothing and
      // shows the login form again. Its checks are watched from before the stop: the
      // first may be answered as soon as the restarted server listens, before the start
      // here has heard it answer.
      const checks = [];
      page.on("response", (res) => res.url().includes("/logincheck/") && checks.push(res));
      assert.equal(await server.stop(), 0);
      await server.start();
      await loginForm.waitFor({ timeout: 60000 });
      assert.ok(checks.length > 0, "the page asked the login check");
      const answers = await Promise.all(checks.map(async (c) => (await c.text()).trim()));
      assert.ok(answers.includes(""), `the restarted server knows no such login: ${JSON.stringify(answers)}`);

      sockets.length = 0;
      // Counted before the click: the server may admit the new login's socket before
      // the click returns.
      const before = admitted();
      await logIn();
      await loggedIn(before, "the new login's socket");
    } catch (e) {
      e.message += "\nserver log:\n" + server.log().slice(-3000);
      throw e;
    } finally {
      await browser.close();
      const code = await server.stop();
      await server.dispose();
      assert.equal(code, 0, "the server stopped cleanly");
    }
  });

  test("a TV that opens the server by the machine's name, plain or .local, logs in and connects", async () => {
    const server = new ServerProcess({ args: ["--localnet"], host: LAN_ADDRESS });
    await server.start();
    const name = os.hostname().toLowerCase();
    try {
      for (const host of [name, `${name}.local`]) {
        // The name leads to the machine's network address, as the network's own names would.
        const browser = await launch({ args: [`--host-resolver-rules=MAP ${name} ${LAN_ADDRESS}, MAP ${name}.local ${LAN_ADDRESS}`] });
        const { page } = browser;
        const { admitted, loggedIn, logIn } = watch(page, server);
        try {
          await page.goto(`http://${host}:${server.port}/player`);
          const before = admitted();
          await logIn();
          await loggedIn(before, `the socket of the page on ${host}`);
        } finally {
          await browser.close();
        }
      }
    } catch (e) {
      e.message += "\nserver log:\n" + server.log().slice(-3000);
      throw e;
    } finally {
      const code = await server.stop();
      await server.dispose();
      assert.equal(code, 0, "the server stopped cleanly");
    }
  });
}
