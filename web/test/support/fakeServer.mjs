// A stand-in for the local server: serves the built page and media (with byte
// ranges) and plays the WebSocket side from a script. Listens on 127.0.0.1 only.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { EventEmitter } from "node:events";
import { fileURLToPath } from "node:url";
import { WebSocketServer } from "ws";

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../dist");
const TYPES = { ".html": "text/html", ".js": "application/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

export const HOST_ID = "7d1c3f0e-2b8a-4c55-9e61-0f5a2d9b8c41";
export const SESSION_ID = "b3e0c2a1-5f4d-4e8b-a7c6-1d2e3f4a5b6c";
export const SONG_INDEX = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

export function entry(id, songId, title = `Song ${songId}`, guestName = "Alice") {
  return {
    id,
    song: { index: SONG_INDEX, id: String(songId), title, titleNorm: title.toLowerCase(), artist: "The Testers", album: null, duration: 3 },
    requestedAtS: 1,
    guestName,
    guestId: "11111111-2222-4333-8444-555555555555",
    guestNote: null,
    guestLastSingTimeS: 0,
    guestLastRequestTimeS: 0,
    status: "accepted",
    updatedAtS: 1,
  };
}

export function sessionUpdate(playerState = {}) {
  return {
    playerState: { sessionId: SESSION_ID, playerId: HOST_ID, joinCode: "QX7K", volume: 50, playState: "idle", ...playerState },
    playlist: { id: SESSION_ID, name: "p", songs: [], idx: 0, lastUpdated: 0 },
    requestedSongs: { id: SESSION_ID, name: "r", songs: [], idx: 0, lastUpdated: 0 },
    playlistMode: "std",
    sessionMode: "std",
    guests: [],
    connectedPlayers: 1,
  };
}

export function playerState(over = {}) {
  const { options, ...rest } = over;
  return {
    lastActiveS: 1,
    joinCode: "QX7K",
    volume: 50,
    playState: "playing",
    currentSong: null,
    nextSong: null,
    upcomingSongs: null,
    lastSong: null,
    sessionId: SESSION_ID,
    isLoading: false,
    isLoggedIn: true,
    loginToken: null,
    locationId: HOST_ID,
    locationCode: "VENUE42",
    playerId: HOST_ID,
    mediaServer: { type: "origin" },
    ...rest,
    options: {
      displayName: "Main Stage",
      showPlaylist: true,
      showVolume: true,
      showInfobar: true,
      showQrcode: true,
      showUrl: true,
      showJoinCode: true,
      showControls: false,
      showProgress: true,
      maxSongListLength: 5,
      onSongEnd: "autoplay",
      ...(options ?? {}),
    },
  };
}

export class FakeServer extends EventEmitter {
  constructor() {
    super();
    this.frames = []; // every frame the page sent, parsed
    this.mediaInfoRequests = [];
    this.mediaRequests = [];
    this.media = new Map(); // song id -> { answer, file, sidecar, delayMs }
    this.appInfo = { isFirstRun: false, needsOnboarding: false, hasAccount: true, appVersion: "1.0.0", appPublishVersion: "1.0.0", useLac: true };
    this.password = "secret";
    this.onSnapshot = null; // (server) => void: answers the player's REQUEST_SNAPSHOT
    this.sockets = new Set();
    this.sessions = [sessionUpdate()];
    this.handlers = {}; // request tag -> (frame, server) => void: the console's scripted answers
    this.loginCheck = null; // body of GET /logincheck/5; null answers the last login made
    this.loginChecks = 0;
    this.upgradeStatus = 0; // when set, WebSocket upgrades are refused with this status
  }

  async start() {
    this.http = http.createServer((req, res) => this.handle(req, res).catch((e) => {
      res.statusCode = 500;
      res.end(String(e));
    }));
    this.wss = new WebSocketServer({ noServer: true });
    this.http.on("upgrade", (req, sock, head) => {
      if (!req.url.startsWith("/ws/5?")) return sock.destroy();
      if (this.upgradeStatus) {
        this.refusedUpgrades = (this.refusedUpgrades ?? 0) + 1;
        return sock.end(`HTTP/1.1 ${this.upgradeStatus} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
      }
      this.wss.handleUpgrade(req, sock, head, (ws) => this.attach(ws, req));
    });
    await new Promise((r) => this.http.listen(0, "127.0.0.1", r));
    this.port = this.http.address().port;
    this.origin = `http://127.0.0.1:${this.port}`;
    return this;
  }

  async stop() {
    for (const s of this.sockets) s.terminate();
    this.wss.close();
    this.http.closeAllConnections?.();
    await new Promise((r) => this.http.close(r));
  }

  attach(ws, req) {
    this.sockets.add(ws);
    this.wsUrls = [...(this.wsUrls ?? []), req.url];
    // The heartbeat, at the local server's pace.
    const heartbeat = setInterval(() => ws.send("ka"), 5000);
    ws.on("close", () => {
      clearInterval(heartbeat);
      this.sockets.delete(ws);
    });
    ws.on("message", (data) => {
      let f;
      try {
        f = JSON.parse(String(data));
      } catch {
        return;
      }
      this.frames.push(f);
      this.emit("frame", f);
      this.script(f);
    });
  }

  /** The default answers of the local server and the relay. */
  script(f) {
    const type = f.action?.type;
    const custom = this.handlers[type === "CLOUD_ACTION" ? "CLOUD_ACTION:" + f.action.payload?.msg?.type : type];
    if (custom) return custom(f, this);
    if (type === "GET_START_DUMP") {
      this.reply({ type: "START_UP_DUMP", payload: { os: "linux", fileSeparator: "/", homeDir: "/home/x", appInfo: { userId: HOST_ID, userPrefs: { requireLocalLogin: true } }, isCloudConnected: true, shouldReconnectCloud: true } }, f.cmi);
    } else if (type === "CLOUD_ACTION" && f.action.payload?.msg?.type === "REQUEST_SNAPSHOTS") {
      this.reply({ type: "CLOUD_RESPONSE_STAFF_ACTION", payload: { type: "UPDATE_ALL_SESSIONS", payload: this.sessions } });
    } else if (f.msg?.kind === "player" && f.msg.type === "REQUEST_SNAPSHOT") {
      this.onSnapshot?.(this);
    }
  }

  /** The frames the page sent with a request tag (or a staff command inside CLOUD_ACTION). */
  requests(type) {
    return this.frames.filter((f) => (type.startsWith("CLOUD_ACTION:") ? f.action?.type === "CLOUD_ACTION" && "CLOUD_ACTION:" + f.action.payload?.msg?.type === type : f.action?.type === type));
  }

  /** Counts every frame so far as seen: `waitRequest` returns only frames not yet seen. */
  markSeen() {
    this.seen = new Set(this.frames);
  }

  /** The next unseen frame of a request tag (or of a staff command inside CLOUD_ACTION). */
  async waitRequest(type, pred = () => true, timeoutMs) {
    this.seen ??= new Set();
    const f = await this.waitFrame((x) => !this.seen.has(x) && this.requests(type).includes(x) && pred(x), timeoutMs);
    this.seen.add(f);
    return f;
  }

  /** Sends an action to every page in a reply frame. */
  reply(action, cmi = null) {
    const text = JSON.stringify({ mid: 0, cst: 0, cmi, action, wantsAck: false });
    for (const s of this.sockets) s.send(text);
  }

  player(type, payload) {
    const a = { type };
    if (payload !== undefined) a.payload = payload;
    this.reply({ type: "CLOUD_RESPONSE_PLAYER_ACTION", payload: a });
  }

  playerFrames(type) {
    return this.frames.filter((f) => f.msg?.kind === "player" && (!type || f.msg.type === type));
  }

  /** Resolves with the first frame (already sent or coming) that matches. */
  waitFrame(pred, timeoutMs = 10000) {
    const found = this.frames.find(pred);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => {
        this.off("frame", on);
        reject(new Error("no such frame; got " + JSON.stringify(this.frames.map((x) => x.action?.type ?? x.msg?.type))));
      }, timeoutMs);
      const on = (f) => {
        if (pred(f)) {
          clearTimeout(t);
          this.off("frame", on);
          resolve(f);
        }
      };
      this.on("frame", on);
    });
  }

  waitPlayer(type, pred = () => true, timeoutMs) {
    return this.waitFrame((f) => f.msg?.kind === "player" && f.msg.type === type && pred(f), timeoutMs);
  }

  /** Registers a song: its media-info answer and the files the media route serves. */
  song(songId, { mediaType, sidecarType = null, file, sidecar, delayMs = 0, answer, rawAnswer } = {}) {
    this.media.set(String(songId), { mediaType, sidecarType, file, sidecar, delayMs, answer, rawAnswer });
  }

  async handle(req, res) {
    const url = new URL(req.url, this.origin);
    const p = url.pathname;
    // Pages of another origin (a desktop window's own scheme) are admitted as the server's CORS layer does:
    // the origin is named and credentials are not allowed.
    if (req.headers.origin) {
      res.setHeader("Access-Control-Allow-Origin", req.headers.origin);
      if (req.method === "OPTIONS") {
        res.statusCode = 204;
        res.setHeader("Access-Control-Allow-Methods", "GET, POST");
        res.setHeader("Access-Control-Allow-Headers", "content-type");
        return res.end();
      }
    }
    if (req.method === "GET" && p === "/getinfo/5") return this.json(res, this.appInfo);
    if (req.method === "POST" && p === "/login/5") {
      const body = JSON.parse(await readBody(req));
      this.lastLogin = body;
      if (body.password !== this.password) return this.json(res, { error: "Invalid username or password", message: "Invalid username or password" });
      this.loggedIn = true;
      return this.json(res, { id: "0b7e1d2c-3a4f-4b5e-8d6c-7f8091a2b3c4", username: body.username, token: "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9", wsToken: "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9", userType: "admin", exp: 4102444800 });
    }
    if (req.method === "GET" && p === "/logincheck/5") {
      this.loginChecks += 1;
      res.setHeader("Content-Type", "application/json");
      return res.end(this.loginCheck ?? (this.loggedIn ? JSON.stringify({ username: this.lastLogin?.username, token: "t" }) : ""));
    }
    if (req.method === "GET" && p === "/login/5") {
      this.logouts = (this.logouts ?? 0) + 1;
      return res.end("");
    }
    if (req.method === "POST" && p.startsWith("/mediainfo/")) {
      const body = JSON.parse(await readBody(req));
      this.mediaInfoRequests.push({ path: p, body });
      this.emit("mediainfo", body);
      const m = this.media.get(body.songId);
      if (m?.delayMs) await new Promise((r) => setTimeout(r, m.delayMs));
      if (!m) return this.json(res, { kind: "error", data: "mediaNotFound" });
      if (m.answer) return this.json(res, m.answer);
      if (m.rawAnswer) return res.end(m.rawAnswer);
      const mediaUrl = `/media/${body.playerId}/${body.songId}`;
      return this.json(res, {
        kind: "found",
        data: {
          currentMedia: { mediaType: m.mediaType, mediaId: "1" + body.songId, songId: body.songId, mediaUrl, sidecarUrl: m.sidecar || m.sidecarType ? mediaUrl + "?sidecar" : null, sidecarType: m.sidecarType, mediaToken: null, playlistSongId: body.playlistId },
          requestId: body.requestId,
          songId: body.songId,
        },
      });
    }
    const mm = p.match(/^\/media\/[^/]+\/(\d+)$/);
    if (req.method === "GET" && mm) {
      const m = this.media.get(mm[1]);
      const sidecar = url.search.includes("sidecar");
      this.mediaRequests.push({ songId: mm[1], sidecar });
      const bytes = m && (sidecar ? m.sidecar : m.file);
      if (!bytes) return notFound(res);
      const type = sidecar ? "application/octet-stream" : { mp3: "audio/mpeg", mp4: "video/mp4", zipUnchecked: "application/zip" }[m.mediaType] ?? "application/octet-stream";
      return sendBytes(req, res, bytes, type);
    }
    if (req.method === "GET") {
      let file = p === "/player" || p === "/player/" ? "/player/index.html" : p === "/" ? "/index.html" : p;
      const full = path.join(dist, path.normalize(file));
      if (full.startsWith(dist) && fs.existsSync(full) && fs.statSync(full).isFile()) {
        res.setHeader("Content-Type", TYPES[path.extname(full)] ?? "application/octet-stream");
        return res.end(fs.readFileSync(full));
      }
    }
    return notFound(res);
  }

  json(res, v) {
    res.setHeader("Content-Type", "application/json");
    res.end(JSON.stringify(v));
  }
}

function notFound(res) {
  res.statusCode = 404;
  res.end("404");
}

function readBody(req) {
  return new Promise((resolve) => {
    let s = "";
    req.on("data", (c) => (s += c));
    req.on("end", () => resolve(s));
  });
}

function sendBytes(req, res, bytes, type) {
  res.setHeader("Content-Type", type);
  res.setHeader("Accept-Ranges", "bytes");
  const range = req.headers.range?.match(/^bytes=(\d*)-(\d*)$/);
  if (range) {
    const start = range[1] ? Number(range[1]) : 0;
    const end = range[2] ? Math.min(Number(range[2]), bytes.length - 1) : bytes.length - 1;
    if (start >= bytes.length || start > end) {
      res.statusCode = 416;
      res.setHeader("Content-Range", `bytes */${bytes.length}`);
      return res.end();
    }
    res.statusCode = 206;
    res.setHeader("Content-Range", `bytes ${start}-${end}/${bytes.length}`);
    res.setHeader("Content-Length", String(end - start + 1));
    return res.end(bytes.subarray(start, end + 1));
  }
  res.setHeader("Content-Length", String(bytes.length));
  res.end(bytes);
}
