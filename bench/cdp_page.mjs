// A headless Chromium page driven over the DevTools pipe with nothing but script
// evaluation: no network domain is enabled and no worker is attached, so the page's
// sockets run as in a host's own browser. (Playwright enables the network domain on
// every page and worker; Chromium then copies each WebSocket message into a protocol
// event and pipes it to the driver, which for a list reply of tens of megabytes costs
// more than receiving it.)
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run", "--window-size=1280,720"];

// In the page: waits for the first element matching a selector (and holding a text).
const FIND = `(sel, text) => [...document.querySelectorAll(sel)].find((e) => text === null || e.textContent.includes(text))`;

class CdpPage {
  constructor(child, dir) {
    this.child = child;
    this.dir = dir;
    this.next = 1;
    this.waiting = new Map();
    this.session = undefined;
    this.timeout = 120000;
    let buf = Buffer.alloc(0);
    child.stdio[4].on("data", (d) => {
      buf = Buffer.concat([buf, d]);
      for (let end; (end = buf.indexOf(0)) >= 0; buf = buf.subarray(end + 1)) this.received(JSON.parse(buf.subarray(0, end).toString("utf8")));
    });
    this.exited = new Promise((resolve) => child.once("exit", resolve));
  }

  received(m) {
    const w = m.id !== undefined && this.waiting.get(m.id);
    if (!w) return;
    this.waiting.delete(m.id);
    if (m.error) w.reject(new Error(`${w.method}: ${m.error.message}`));
    else w.resolve(m.result);
  }

  send(method, params = {}, sessionId = this.session) {
    const id = this.next++;
    const m = { id, method, params };
    if (sessionId) m.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, method });
      this.child.stdio[3].write(JSON.stringify(m) + "\0");
    });
  }

  /** Runs `fn(arg)` in the page and resolves with its (awaited) value. */
  async evaluate(fn, arg) {
    const expression = `(${fn})(${arg === undefined ? "" : JSON.stringify(arg)})`;
    const r = await this.send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true, userGesture: true });
    if (r.exceptionDetails) throw new Error(`in the page: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    return r.result.value;
  }

  /** Opens `url` and waits until its document has loaded. */
  async goto(url) {
    await this.send("Page.navigate", { url });
    await this.waitFor((u) => location.href === u && document.readyState === "complete", url);
  }

  /** Waits until `cond()` holds in the page, asking every 20 ms. */
  async waitFor(cond, arg) {
    const end = Date.now() + this.timeout;
    for (;;) {
      try {
        if (await this.evaluate(cond, arg)) return;
      } catch (e) {
        // A page being replaced has no context for a moment.
        if (!/context|navigat|Cannot find/i.test(String(e))) throw e;
      }
      if (Date.now() > end) throw new Error(`timed out waiting for ${cond} ${arg === undefined ? "" : JSON.stringify(arg)}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  /** Waits for an element matching `sel` (holding `text`, when given). */
  waitForElement(sel, text = null) {
    return this.waitFor(`([s, t]) => !!(${FIND})(s, t)`, [sel, text]);
  }

  /** Clicks the first element matching `sel` (holding `text`), once it is there. */
  async click(sel, text = null) {
    await this.waitForElement(sel, text);
    await this.evaluate(`([s, t]) => (${FIND})(s, t).click()`, [sel, text]);
  }

  /** Sets an input's value as typing would. */
  async fill(sel, value) {
    await this.waitForElement(sel);
    await this.evaluate(
      `([s, v]) => {
        const e = document.querySelector(s);
        e.focus();
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(e, v);
        e.dispatchEvent(new Event("input", { bubbles: true }));
        e.dispatchEvent(new Event("change", { bubbles: true }));
      }`,
      [sel, value],
    );
  }

  /** How many elements match `sel` (holding `text`). */
  count(sel, text = null) {
    return this.evaluate(`([s, t]) => [...document.querySelectorAll(s)].filter((e) => t === null || e.textContent.includes(t)).length`, [sel, text]);
  }

  async close() {
    try {
      await Promise.race([this.send("Browser.close", {}, null), new Promise((r) => setTimeout(r, 5000))]);
    } catch {
      // already gone
    }
    if (this.child.exitCode === null) this.child.kill("SIGKILL");
    await this.exited;
    // Chromium's helper processes may still be writing the profile for a moment.
    try {
      fs.rmSync(this.dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch (e) {
      console.error(`profile ${this.dir} left behind: ${e.message}`);
    }
  }
}

/** A fresh profile's Chromium with one blank page. */
export async function launchCdp() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kovira-chromium-"));
  const child = spawn(CHROMIUM, [...ARGS, `--user-data-dir=${dir}`, "--remote-debugging-pipe", "about:blank"], { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] });
  const page = new CdpPage(child, dir);
  try {
    let target;
    for (let i = 0; i < 500 && !target; i++) {
      const { targetInfos } = await page.send("Target.getTargets", {}, null);
      target = targetInfos.find((t) => t.type === "page");
      if (!target) await new Promise((r) => setTimeout(r, 20));
    }
    if (!target) throw new Error("Chromium showed no page");
    const { sessionId } = await page.send("Target.attachToTarget", { targetId: target.targetId, flatten: true }, null);
    page.session = sessionId;
    return page;
  } catch (e) {
    await page.close();
    throw e;
  }
}
