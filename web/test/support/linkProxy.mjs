// A TCP proxy of the end-to-end tests between a page and the local server, which can
// cut the link without a FIN and later reset what it held.
import net from "node:net";

/**
 * A TCP proxy between the page and the server at `host` and `port`, listening on another
 * loopback address (`listen`) at the server's port, so that the page's origin is the
 * server's own: 127.0.0.2 beside a server on 127.0.0.1, ::1 beside one on every IPv4
 * address. `cut(direction)` stops forwarding on every connection open now, in both
 * directions or only toward the page; connections opened meanwhile are reset at once
 * (refused), or with `{ drop: true }` held without a word for good, as a connection whose
 * packets are dropped would be; the first line of each is kept. `restore()` resets the
 * connections that were cut and forwards new ones again.
 */
export class LinkProxy {
  constructor(listen, host, port) {
    this.listen = listen;
    this.host = host;
    this.port = port;
    this.pairs = new Set();
    this.cutting = null;
    this.dropping = false;
    /** Connections made during a cut that drops them: never answered. */
    this.held = new Set();
    /** The first lines of the connections reset during the last cut. */
    this.refused = [];
  }

  async start() {
    this.server = net.createServer((page) => this.accept(page));
    await new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(this.port, this.listen, resolve);
    });
    return this;
  }

  /** Where a page reaches the server through the proxy. */
  get origin() {
    return `http://${net.isIPv6(this.listen) ? `[${this.listen}]` : this.listen}:${this.port}`;
  }

  /** Whether the page has tried to open another WebSocket during the last cut. */
  triedAgain() {
    return this.refused.some((l) => l.startsWith("GET /ws/"));
  }

  accept(page) {
    if (this.cutting) {
      const dropping = this.dropping;
      if (dropping) this.held.add(page);
      page.once("data", (d) => {
        this.refused.push(String(d).split("\r\n")[0]);
        if (!dropping) page.resetAndDestroy();
      });
      page.on("error", () => {});
      page.on("close", () => this.held.delete(page));
      return;
    }
    const upstream = net.connect(this.port, this.host);
    const pair = { page, upstream, up: true, down: true, first: null };
    this.pairs.add(pair);
    page.on("data", (d) => {
      pair.first ??= String(d).split("\r\n")[0];
      if (pair.up) upstream.write(d);
    });
    upstream.on("data", (d) => pair.down && page.write(d));
    const end = () => {
      this.pairs.delete(pair);
      page.destroy();
      upstream.destroy();
    };
    for (const s of [page, upstream]) {
      s.on("error", end);
      s.on("close", end);
    }
  }

  cut(direction, { drop = false } = {}) {
    this.cutting = [...this.pairs];
    this.dropping = drop;
    this.refused = [];
    for (const p of this.cutting) {
      p.down = false;
      if (direction === "both") p.up = false;
      // The ends stay open: no FIN goes either way.
      p.page.removeAllListeners("end");
      p.upstream.removeAllListeners("end");
    }
  }

  /**
   * Resets every connection but the pages' WebSockets and refuses new ones until
   * `restore()`: the page's requests fail while its socket stays up.
   */
  refuseRequests() {
    this.cutting = [];
    this.dropping = false;
    this.refused = [];
    for (const p of this.pairs) {
      if (p.first?.startsWith("GET /ws/")) continue;
      p.page.resetAndDestroy();
      p.upstream.destroy();
    }
  }

  restore() {
    for (const p of this.cutting ?? []) {
      p.page.resetAndDestroy();
      p.upstream.resetAndDestroy();
    }
    this.cutting = null;
  }

  async stop() {
    this.restore();
    for (const page of this.held) page.destroy();
    for (const p of this.pairs) p.page.destroy();
    await new Promise((r) => this.server.close(r));
  }
}
