// The real kovira-server for the end-to-end page tests: started on a free loopback port
// with a fresh data folder as its working folder, stopped with SIGTERM afterwards.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");

/** The server program: $KOVIRA_SERVER_BIN, else the one of the test build. */
export const SERVER_BIN = process.env.KOVIRA_SERVER_BIN || path.join(repo, "build/test/localserver/app/kovira-server");

/** Why the end-to-end tests cannot run, or false when they can. */
export function serverMissing() {
  try {
    fs.accessSync(SERVER_BIN, fs.constants.X_OK);
    return false;
  } catch {
    return `no kovira-server at ${SERVER_BIN} (build the target kovira-server or set KOVIRA_SERVER_BIN)`;
  }
}

/** A port nobody listens on right now. */
export function freePort(host = "127.0.0.1") {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, host, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The passcode a new installation starts with. */
export const FIRST_PASSCODE = "karaoke";

export class ServerProcess {
  /**
   * The data folder is made here unless given; it stays across restarts. `host` is the
   * address the server listens on (loopback unless another is named); `args` are more
   * of the program's options.
   */
  constructor({ dataDir, env = {}, host = "127.0.0.1", args = [] } = {}) {
    this.host = host;
    this.args = args;
    this.dataDir = dataDir ?? fs.mkdtempSync(path.join(os.tmpdir(), "kovira-data-"));
    this.ownsData = !dataDir;
    // The maker's services are out of reach here: point them at a closed port.
    this.env = { KOVIRA_API_BASE: "https://127.0.0.1:9/", KOVIRA_SITE_BASE: "https://127.0.0.1:9/", KOVIRA_RELAY_BASE: "wss://127.0.0.1:9/", ...env };
    this.password = FIRST_PASSCODE;
    this.child = null;
    this.port = 0;
  }

  get origin() {
    return `http://${this.host}:${this.port}`;
  }

  /** Starts the program (on the same port as before when it ran already) and waits for /healthcheck. */
  async start({ timeoutMs = 60000 } = {}) {
    if (!this.port) this.port = await freePort(this.host);
    const out = fs.openSync(path.join(this.dataDir, "server.log"), "a");
    const child = spawn(SERVER_BIN, ["--address", this.host, "--port", String(this.port), ...this.args], { cwd: this.dataDir, env: { ...process.env, ...this.env }, stdio: ["ignore", out, out] });
    fs.closeSync(out);
    this.child = child;
    this.exit = new Promise((resolve) => child.once("exit", (code, signal) => resolve(signal ? 128 + os.constants.signals[signal] : code)));
    let ended = null;
    void this.exit.then((c) => (ended = c));
    const end = Date.now() + timeoutMs;
    for (;;) {
      if (ended !== null) throw new Error(`kovira-server ended with ${ended} before it answered:\n${this.log()}`);
      try {
        const r = await fetch(this.origin + "/healthcheck");
        if (r.status === 200) return this;
      } catch {
        /* not listening yet */
      }
      if (Date.now() > end) throw new Error(`kovira-server did not answer /healthcheck:\n${this.log()}`);
      await sleep(50);
    }
  }

  /** SIGTERM and the exit status; the program is killed when it does not end in time. */
  async stop({ timeoutMs = 20000 } = {}) {
    const child = this.child;
    if (!child) return null;
    this.child = null;
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    const code = await this.exit;
    clearTimeout(timer);
    return code;
  }

  /** Stops, then removes the data folder when it was made here. */
  async dispose() {
    const code = await this.stop();
    if (this.ownsData) fs.rmSync(this.dataDir, { recursive: true, force: true });
    return code;
  }

  /** All the program wrote, over every start. */
  output() {
    try {
      return fs.readFileSync(path.join(this.dataDir, "server.log"), "utf8");
    } catch {
      return "";
    }
  }

  /** The end of what it wrote, for a failure's message. */
  log() {
    return this.output().slice(-4000);
  }
}
