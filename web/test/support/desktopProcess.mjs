// The desktop program `kovira` of the test build for the end-to-end page tests: its
// GTK windows under Xvfb, its own server on a free port, steered through its control
// lines on standard input (KOVIRA_DESKTOP_CONTROL=stdin): "invoke <window> <command>",
// "eval <window> <script>", "tray exit".
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { freePort } from "./serverProcess.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");

/** The program: $KOVIRA_DESKTOP_BIN, else the one of the test build. */
export const DESKTOP_BIN = process.env.KOVIRA_DESKTOP_BIN || path.join(repo, "build/test/desktop/kovira");

/** Whether a program is on the PATH. */
export function onPath(name) {
  try {
    execFileSync("sh", ["-c", `command -v "$0"`, name], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

/** Why the desktop program cannot run here, or false when it can. */
export function desktopMissing() {
  try {
    fs.accessSync(DESKTOP_BIN, fs.constants.X_OK);
  } catch {
    return `no kovira at ${DESKTOP_BIN} (build the target kovira or set KOVIRA_DESKTOP_BIN)`;
  }
  const tools = ["xvfb-run", "xauth", "dbus-run-session"].filter((t) => !onPath(t));
  return tools.length ? `no ${tools.join(", ")} (scripts/install-deps.sh installs them)` : false;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class DesktopProcess {
  /** `env` points the program at the maker's services; the data folder stays across restarts. */
  constructor({ env = {} } = {}) {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), "kovira-desktop-"));
    this.env = {
      HOME: this.home,
      XDG_DATA_HOME: path.join(this.home, "data"),
      XDG_CACHE_HOME: path.join(this.home, "cache"),
      XDG_CONFIG_HOME: path.join(this.home, "config"),
      KOVIRA_LOG: "info",
      KOVIRA_DESKTOP_CONTROL: "stdin",
      NO_AT_BRIDGE: "1",
      ...env,
    };
    this.lines = [];
    this.port = 0;
    this.evals = 0;
  }

  /** Where a test reaches the program's server. */
  get origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  /** Starts the program (on the port it had before, when it ran already) and waits for its server. */
  async start({ timeoutMs = 120000 } = {}) {
    const asked = this.port || (await freePort("0.0.0.0"));
    this.lines = [];
    // Displays from 200 up: the C++ tests, which may run beside these, take theirs from 99.
    const child = spawn("xvfb-run", ["-a", "-n", "200", "-s", "-screen 0 1280x900x24", "dbus-run-session", "--", DESKTOP_BIN, "-p", String(asked)], {
      cwd: this.home,
      env: { ...process.env, ...this.env },
      stdio: ["pipe", "pipe", "pipe"],
      detached: true,
    });
    this.child = child;
    this.exit = new Promise((resolve) => child.once("exit", (code, signal) => resolve(signal ? 128 + os.constants.signals[signal] : code)));
    for (const stream of [child.stdout, child.stderr]) readline.createInterface({ input: stream }).on("line", (l) => this.lines.push(l));
    const spawned = await this.line(/^App Spawned /, timeoutMs);
    if (!spawned) throw new Error(`kovira did not start:\n${this.log()}`);
    const url = this.lines.map((l) => /^app_url: http:\/\/localhost:(\d+) /.exec(l)).find(Boolean);
    this.port = Number(url?.[1]);
    const end = Date.now() + timeoutMs;
    for (;;) {
      try {
        if ((await fetch(this.origin + "/healthcheck")).status === 200) return this;
      } catch {
        /* not listening yet */
      }
      if (Date.now() > end) throw new Error(`kovira's server did not answer:\n${this.log()}`);
      await sleep(100);
    }
  }

  send(line) {
    if (line.includes("\n")) throw new Error("a control line is one line");
    this.child.stdin.write(line + "\n");
  }

  /** The first line that `re` matches, read so far or within `timeoutMs`; null when none comes. */
  async line(re, timeoutMs = 60000, from = 0) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const l = this.lines.slice(from).find((x) => re.test(x));
      if (l) return l;
      if (Date.now() > end || this.child.exitCode !== null) return null;
      await sleep(50);
    }
  }

  /**
   * The value of the expression `script` in the page of `window`, as text; what it
   * throws is thrown here. WebKit may leave an evaluation unanswered (one sent while
   * its page still loads): after ten seconds the script is sent again, within a
   * minute, so a script must do no harm when it runs twice. The answer of each sending
   * starts with a tag of its own, and its text is JSON, since an answer is one line.
   */
  async evaluate(window, script, timeoutMs = 60000) {
    const end = Date.now() + timeoutMs;
    while (Date.now() < end) {
      const tag = `#${++this.evals} `;
      const from = this.lines.length;
      this.send(`eval ${window} (() => { try { return '${tag}=' + JSON.stringify(String(${script})); } catch (e) { return '${tag}!' + JSON.stringify(String(e)); } })()`);
      const answer = await this.line(new RegExp(`^control: (eval ${tag}|eval-error )`), 10000, from);
      if (answer?.startsWith("control: eval-error ")) throw new Error(`${answer} (${window}: ${script})`);
      if (!answer) continue;
      const text = answer.slice(`control: eval ${tag}`.length);
      if (text.startsWith("!")) throw new Error(`${JSON.parse(text.slice(1))} (${window}: ${script})`);
      return JSON.parse(text.slice(1));
    }
    throw new Error(`no answer from the window ${window} to ${script}:\n${this.log()}`);
  }

  /** Ends the program through its tray's Exit (SIGKILL to its group when it does not end). */
  async stop({ timeoutMs = 60000 } = {}) {
    const child = this.child;
    if (!child || child.exitCode !== null) return this.exit;
    this.send("tray exit");
    const timer = setTimeout(() => {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        /* gone */
      }
    }, timeoutMs);
    const code = await this.exit;
    clearTimeout(timer);
    return code;
  }

  async dispose() {
    const code = await this.stop();
    fs.rmSync(this.home, { recursive: true, force: true });
    return code;
  }

  /**
   * The processes beside the program that hold a socket of its server's port (a
   * listener, or a connection it accepted), as "pid name": a WebKit process that holds
   * one keeps it open for its peer after the server has closed it.
   */
  othersHoldingServerSockets() {
    const inodes = new Set();
    for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
      for (const line of fs.readFileSync(table, "utf8").split("\n").slice(1)) {
        // The local address and port in hex, ..., the socket's inode (0 once it has no owner).
        const f = line.trim().split(/\s+/);
        if (f.length >= 10 && parseInt(f[1].split(":").pop(), 16) === this.port && f[9] !== "0") inodes.add(f[9]);
      }
    }
    const program = fs.realpathSync(DESKTOP_BIN);
    const read = (p) => {
      try {
        return fs.readlinkSync(p);
      } catch {
        return ""; // ended meanwhile
      }
    };
    const holders = [];
    for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
      if (read(`/proc/${pid}/exe`) === program) continue;
      let fds = [];
      try {
        fds = fs.readdirSync(`/proc/${pid}/fd`);
      } catch {
        continue;
      }
      const held = fds.map((fd) => /^socket:\[(\d+)\]$/.exec(read(`/proc/${pid}/fd/${fd}`))?.[1]).filter((i) => inodes.has(i));
      if (held.length) holders.push(`${pid} ${read(`/proc/${pid}/exe`)}`);
    }
    return holders;
  }

  log() {
    return this.lines.join("\n").slice(-6000);
  }
}
