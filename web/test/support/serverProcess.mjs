// The real kovira-server as a child process: its own temporary data folder as the
// working folder, a free port, stopped with SIGTERM.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const SERVER_PROGRAM = process.env.KOVIRA_SERVER || path.join(root, "build/test/localserver/app/kovira-server");

/** Why the server tests cannot run here, or null. */
export function serverMissing() {
  return fs.existsSync(SERVER_PROGRAM) ? null : `no kovira-server at ${SERVER_PROGRAM} (build it, or set KOVIRA_SERVER)`;
}

export async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, "127.0.0.1", r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

export class ServerProcess {
  /** args: extra command-line options; host: the address pages use. */
  constructor({ args = [], host = "127.0.0.1" } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "kovira-server-"));
    this.args = args;
    this.host = host;
    this.log = "";
  }

  get origin() {
    return `http://${this.host}:${this.port}`;
  }

  /** Starts the server (again, on the same port and data folder) and waits for its health check. */
  async start() {
    this.port ??= await freePort();
    this.child = spawn(SERVER_PROGRAM, ["--port", String(this.port), ...this.args], { cwd: this.dir, stdio: ["ignore", "pipe", "pipe"] });
    const keep = (d) => (this.log += d);
    this.child.stdout.on("data", keep);
    this.child.stderr.on("data", keep);
    this.exited = new Promise((r) => this.child.once("exit", (code, signal) => r({ code, signal })));
    const end = Date.now() + 60000;
    for (;;) {
      if (this.child.exitCode !== null) throw new Error("kovira-server exited: " + this.log.slice(-4000));
      try {
        const res = await fetch(`http://127.0.0.1:${this.port}/healthcheck`);
        if (res.status === 200) return this;
      } catch {
        /* not listening yet */
      }
      if (Date.now() > end) throw new Error("kovira-server never became healthy: " + this.log.slice(-4000));
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  /** SIGTERM; resolves with the exit code. */
  async stop() {
    if (!this.child || this.child.exitCode !== null) return this.child?.exitCode ?? null;
    this.child.kill("SIGTERM");
    const { code } = await this.exited;
    return code;
  }

  async remove() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
