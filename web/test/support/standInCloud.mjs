// The stand-in cloud program (kovira-stand-in-cloud --control) for the end-to-end page
// tests: the maker's web API and relay over TLS on loopback, and the web site's pages
// over plain http. The test plays the cloud's side of a session (it reads the frames the
// relay receives and sends frames on it), or the stand-in plays one (--session).
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");

/** The program: $KOVIRA_STAND_IN_BIN, else the one of the test build. */
export const STAND_IN_BIN = process.env.KOVIRA_STAND_IN_BIN || path.join(repo, "build/test/localserver/cloud/tools/kovira-stand-in-cloud");

/** Why the stand-in cannot run, or false when it can. */
export function standInMissing() {
  try {
    fs.accessSync(STAND_IN_BIN, fs.constants.X_OK);
    return false;
  } catch {
    return `no kovira-stand-in-cloud at ${STAND_IN_BIN} (build the target kovira-stand-in-cloud or set KOVIRA_STAND_IN_BIN)`;
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class StandInCloud {
  /** `args` are more of the program's options (--session, --console URL). */
  constructor({ args = [] } = {}) {
    this.args = args;
    /** The join code of the session the stand-in plays (with --session). */
    this.joinCode = null;
    this.certDir = fs.mkdtempSync(path.join(os.tmpdir(), "kovira-stand-in-"));
    /** The environment that points a kovira-server at this cloud. */
    this.env = {};
    /** Every text frame the relay received: { connection, text, json }. */
    this.frames = [];
    this.listeners = new Set();
    this.output = [];
  }

  async start({ timeoutMs = 30000 } = {}) {
    const child = spawn(STAND_IN_BIN, ["--control", "--cert-dir", this.certDir, ...this.args], { stdio: ["pipe", "pipe", "pipe"] });
    this.child = child;
    this.exit = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
    child.stderr.on("data", (d) => this.output.push(String(d)));
    const ready = new Promise((resolve, reject) => {
      child.once("exit", (code) => reject(new Error(`the stand-in cloud ended with ${code}: ${this.output.join("")}`)));
      readline.createInterface({ input: child.stdout }).on("line", (line) => {
        const exp = /^export (\w+)=(.*)$/.exec(line);
        if (exp) {
          this.env[exp[1]] = exp[2];
          if (exp[1] === "KOVIRA_RELAY_BASE") resolve();
          return;
        }
        const code = /^stand-in session join code: (\S+)$/.exec(line);
        if (code) {
          this.joinCode = code[1];
          return;
        }
        const f = /^relay-frame (\d+) (.*)$/.exec(line);
        if (f) {
          let json = null;
          try {
            json = JSON.parse(f[2]);
          } catch {
            /* kept as text */
          }
          const frame = { connection: Number(f[1]), text: f[2], json };
          this.frames.push(frame);
          for (const l of this.listeners) l(frame);
          return;
        }
        this.output.push(line + "\n");
      });
    });
    let timer;
    await Promise.race([ready, new Promise((_, reject) => (timer = setTimeout(() => reject(new Error("the stand-in cloud did not start")), timeoutMs)))]);
    clearTimeout(timer);
    return this;
  }

  /** Calls `fn` with every frame the relay receives from now on; returns the remover. */
  onFrame(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  /** Sends one text frame (an object is written as JSON) on the relay's current connection. */
  send(frame) {
    const text = typeof frame === "string" ? frame : JSON.stringify(frame);
    if (text.includes("\n")) throw new Error("a relay frame is one line");
    this.child.stdin.write("relay " + text + "\n");
  }

  /** The first received frame (from index `from`) that `pred` accepts. */
  async waitFrame(pred, { timeoutMs = 20000, from = 0, what = "a relay frame" } = {}) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const f = this.frames.slice(from).find(pred);
      if (f) return f;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}; the relay got:\n${this.frames.map((x) => x.text).join("\n").slice(-3000)}`);
      await sleep(50);
    }
  }

  async stop() {
    if (!this.child) return null;
    const child = this.child;
    this.child = null;
    if (child.exitCode === null) child.kill("SIGTERM");
    const code = await this.exit;
    fs.rmSync(this.certDir, { recursive: true, force: true });
    return code;
  }
}
