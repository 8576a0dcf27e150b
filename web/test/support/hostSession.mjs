// The host's side of an end-to-end player test against a real server and the stand-in
// cloud: the host's sign-in and console socket, the scan, and the cloud's session that
// the test plays (the options, the session list and the frames the relay sends).
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import WebSocket from "ws";
import { until } from "./harness.mjs";
import { ServerProcess } from "./serverProcess.mjs";

export const NIL = "00000000-0000-0000-0000-000000000000";

/** The options of the cloud's player session. */
export const playerOptions = (over = {}) => ({
  displayName: "Main Stage",
  sessionMode: "std",
  showPlaylist: true,
  showMarquee: false,
  showQrcode: true,
  showUrl: true,
  showJoinCode: true,
  showInfobar: true,
  showVolume: true,
  showControls: false,
  showProgress: true,
  showOverlay: false,
  showSlideshow: false,
  showAnnouncements: true,
  allowMessages: false,
  bgColor: null,
  maxSongListLength: 5,
  screensaverImg: null,
  overlayImg: null,
  slides: null,
  mediaMode: "local",
  guestAppUrl: null,
  onSongEnd: "autoplay",
  styles: null,
  ...over,
});

/** The host's session as the cloud lists it to the host's pages. */
export function cloudSession(sessionId, userId) {
  const playlist = { id: sessionId, name: "Tonight", songs: [], idx: 0, lastUpdated: 0 };
  return {
    playerState: {
      options: playerOptions(),
      joinCode: "KV42",
      locationCode: "VENUE",
      volume: 60,
      playState: "playing",
      sessionId,
      playerId: userId,
      lastActive: 1700000000,
      currentSong: null,
      nextSong: null,
      upcomingSongs: null,
      lastSong: null,
    },
    playlist,
    requestedSongs: playlist,
    playlistMode: "std",
    sessionMode: "std",
    guests: [],
    connectedPlayers: 1,
  };
}

/** A frame of the relay to the installation of `userId`. */
export const fromCloud = (userId, kind, type, payload) => ({ mid: randomUUID(), dst: userId, action: { kind, type, payload }, cst: Date.now(), cmi: null, wantsAck: false });

/** Signs the host in through the server at `origin` (its sign-in with the stand-in's site). */
export async function signIn(origin) {
  const go = await fetch(origin + "/loginservice?w=5&d=1&hn=127.0.0.1", { redirect: "manual" });
  const location = go.headers.get("location") ?? "";
  const callback = decodeURIComponent(location);
  const wsid = /\/kvr\/signin\/([^/?&]+)/.exec(callback)?.[1];
  const state = /[?&]state=([^&]+)/.exec(location)?.[1];
  assert.ok(wsid && state, `a sign-in address with its callback and state: ${location}`);
  const back = await fetch(`${origin}/kvr/signin/${wsid}?code=abc&state=${state}`, { redirect: "manual" });
  assert.equal(back.headers.get("location"), "/", "the sign-in stored the host's token");
}

/** A host console's socket: request frames out, every reply kept. */
export class HostSocket {
  constructor(origin) {
    this.ws = new WebSocket(origin.replace("http", "ws") + `/ws/5?loc_id=${NIL}&token=tid.91742`);
    this.replies = [];
    this.cmi = 0;
    this.ws.on("message", (d) => {
      try {
        this.replies.push(JSON.parse(String(d)));
      } catch {
        /* a heartbeat */
      }
    });
    this.open = new Promise((resolve, reject) => {
      this.ws.once("open", resolve);
      this.ws.once("error", reject);
    });
  }
  request(type, payload = null) {
    const cmi = String(++this.cmi);
    this.ws.send(JSON.stringify({ cmi, cst: Date.now(), action: { type, payload }, page: null }));
    return cmi;
  }
  async until(pred, what, timeoutMs = 60000) {
    return until(() => this.replies.find((r) => pred(r.action ?? {}, r)), timeoutMs, what);
  }
  /** The signed-in host's user id, from the start-up dump. */
  async userId() {
    this.request("GET_START_DUMP");
    const dump = await this.until((a) => a.type === "START_UP_DUMP", "the start-up dump");
    const id = dump.action.payload.appInfo.userId;
    assert.match(id ?? "", /^[0-9a-f-]{36}$/, "the signed-in host's user id");
    assert.notEqual(id, NIL, "the signed-in host's user id");
    return id;
  }
  async scan(dir, zipfileStrategy) {
    const from = this.replies.length;
    this.request("SCAN_DIR", { path: dir, zipfileStrategy });
    await until(() => this.replies.slice(from).find((r) => r.action?.type === "FLASH_MESSAGE" && JSON.stringify(r.action).includes("Scan Complete")), 60000, `the scan of ${dir}`);
  }
  /** Waits until the library lists every named file; fills `songIds` (song id by file name). */
  async libraryHas(names, songIds) {
    await until(async () => {
      const from = this.replies.length;
      const cmi = this.request("GET_ALL_SONGS_ORDER_BY_ARTIST");
      const reply = await until(() => this.replies.slice(from).find((r) => r.cmi === cmi), 20000, "the library");
      const songs = reply.action?.payload?.payload ?? [];
      for (const s of songs) if (s.media) songIds[s.media.filename] ??= s.id;
      return names.every((n) => songIds[n] !== undefined);
    }, 60000, `the library listing ${names.join(", ")}`).catch((e) => {
      e.message += `; it lists ${JSON.stringify(songIds)}`;
      throw e;
    });
  }
  async connectCloud() {
    this.request("CLOUD_CONNECT", "TEST");
    await this.until((a) => JSON.stringify(a).includes('"isCloudConnected":true'), "the relay connection");
  }
  close() {
    this.ws.close();
  }
}

/**
 * The cloud's side of the session: the host's pages' snapshot requests are answered with
 * the session, the player's with `state()`, the player state the session holds now.
 */
export function answerSnapshots(cloud, userId, sessionId, state) {
  return cloud.onFrame((f) => {
    const msg = f.json?.msg;
    if (msg?.kind === "staff" && msg.type === "REQUEST_SNAPSHOTS") cloud.send(fromCloud(userId, "staff", "UPDATE_ALL_SESSIONS", [cloudSession(sessionId, userId)]));
    if (msg?.kind === "player" && msg.type === "REQUEST_SNAPSHOT") cloud.send(fromCloud(userId, "player", "UPDATE_STATE", state()));
  });
}

/**
 * A kovira-server for the stand-in `cloud` whose host signed in on an earlier night, with
 * the folder `dir` scanned until the library lists `files` (their song ids go into
 * `songIds`); the host's console socket is open.
 */
export async function startHostedServer(cloud, dir, files, songIds) {
  const server = new ServerProcess({ env: cloud.env });
  try {
    await server.start();
    await signIn(server.origin);
    assert.equal(await server.stop(), 0);
    await server.start();
    const host = new HostSocket(server.origin);
    await host.open;
    const userId = await host.userId();
    await host.scan(dir, { action: "PARSE_FILENAME_ONLY" });
    await host.libraryHas(files, songIds);
    return { server, host, userId };
  } catch (e) {
    await server.dispose();
    throw e;
  }
}
