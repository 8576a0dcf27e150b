// The session view's model: its player state, the cloud login, what it keeps in the
// browser's storage and what it says to the session over the page's socket. The view
// renders the model's state and calls its methods.
import { NIL_ID } from "../shared/config";
import { playerCommand, type PageSocket } from "../shared/connection";
import { isObject, unwrapPlayerAction, type PlayerCommand, type PlayerCommands, type WireAction } from "../shared/messages";
import { pageStorage, readPersisted, writePersisted, type KeyStore } from "../shared/storage";
import type { EntryRef } from "../media/media";
import { applyPlayerAction, dumpUserId, initialPlayerState, type PlayerState } from "./playerState";
import { errorReport } from "./rules";
import type { CloudLogin } from "./PlayerLogin";
import type { Slot } from "./Stage";

export interface Persisted {
  isLoggedInSocket: boolean;
  playerId: string | null;
  sessionId: string | null;
  lastUpdated: number;
}

export interface SessionState {
  hostId: string;
  persisted: Persisted;
  player: PlayerState;
  cloud: CloudLogin;
  connected: boolean;
}

/** What happens to the session view's state; a relayed player action comes out of its wrapper. */
export type SessionEvent =
  | { t: "action"; action: WireAction; now: number }
  | { t: "status"; connected: boolean }
  | { t: "cloudLoggedIn"; token: string; userId: string };

/** The state change of one event; pure. */
export function reduceSession(s: SessionState, e: SessionEvent): SessionState {
  switch (e.t) {
    case "status":
      return s.connected === e.connected ? s : { ...s, connected: e.connected };
    case "cloudLoggedIn":
      return { ...s, cloud: { ...s.cloud, token: e.token, userId: e.userId || s.cloud.userId, isLoggedIn: true, errors: null } };
    case "action": {
      const a = e.action;
      let next = s;
      const uid = dumpUserId(a);
      if (uid) next = { ...next, hostId: uid };
      const payload = isObject(a.payload) ? a.payload : null;
      if (a.type === "JOINED" && typeof payload?.sessionId === "string" && payload.sessionId) {
        next = { ...next, persisted: { ...next.persisted, sessionId: payload.sessionId, isLoggedInSocket: true, lastUpdated: e.now } };
      } else if (a.type === "JOIN_ERROR" && (a.payload === "No Credentials" || a.payload === "Failed Join")) {
        next = loggedOut(next);
      }
      if (failedJoin(a)) return loggedOut(next);
      const player = applyPlayerAction(next.player, a);
      return player === next.player ? next : { ...next, player };
    }
  }
}

const loggedOut = (s: SessionState): SessionState => (s.cloud.isLoggedIn ? { ...s, cloud: { ...s.cloud, isLoggedIn: false } } : s);

function failedJoin(a: WireAction): boolean {
  return a.kind === "failedJoin" || (a.type === "CLOUD_RESPONSE_ACTION" && isObject(a.payload) && a.payload.kind === "failedJoin");
}

export function loadPersisted(hostId: string, store: KeyStore | null): Persisted {
  return {
    isLoggedInSocket: readPersisted("isLoggedInSocket", false, store),
    playerId: readPersisted<string | null>("playerId", hostId, store),
    sessionId: readPersisted<string | null>("sessionId", null, store),
    lastUpdated: readPersisted("lastUpdated", 0, store),
  };
}

export function savePersisted(p: Persisted, store: KeyStore | null): void {
  writePersisted("isLoggedInSocket", p.isLoggedInSocket, store);
  writePersisted("playerId", p.playerId, store);
  writePersisted("sessionId", p.sessionId, store);
  writePersisted("lastUpdated", p.lastUpdated, store);
}

export interface SessionModelOptions {
  socket: PageSocket;
  sessionId: string;
  hostId: string;
  store?: KeyStore | null;
  now?: () => number;
}

export class SessionModel {
  private s: SessionState;
  private listeners = new Set<() => void>();
  private readonly socket: PageSocket;
  private readonly store: KeyStore | null;
  private readonly now: () => number;
  /**
   * The entry whose end was sent while the session still has it current: a link that
   * dropped may have lost the end, so it is sent again each time the socket comes up
   * until the session moves on (the server passes one end per song on).
   */
  private sentEnd: string | null = null;

  constructor(o: SessionModelOptions) {
    this.socket = o.socket;
    this.store = o.store === undefined ? pageStorage() : o.store;
    this.now = o.now ?? Date.now;
    const persisted = loadPersisted(o.hostId, this.store);
    savePersisted(persisted, this.store);
    const store = this.store;
    this.s = {
      hostId: o.hostId,
      persisted,
      connected: o.socket.connected,
      player: initialPlayerState({
        sessionId: o.sessionId || persisted.sessionId,
        isLoggedIn: readPersisted<string>("isLoggedIn", "", store) === "true",
        loginToken: readPersisted<string | null>("token", null, store),
        locationId: readPersisted<string>("locationId", "", store),
        locationCode: readPersisted<string>("locationCode", "", store),
        playerId: o.hostId || persisted.playerId,
        nowS: Math.floor(this.now() / 1000),
      }),
      // The local login already names the host: the cloud login starts logged in.
      cloud: { token: "", lastCheckin: 0, accessToken: o.hostId, userId: o.hostId, locationId: "", isLoggedIn: true, isLoggingIn: false, errors: null },
    };
  }

  get state(): SessionState {
    return this.s;
  }

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  /** Follows the socket until the returned function is called. */
  start(): () => void {
    const offStatus = this.socket.onStatus((connected) => this.dispatch({ t: "status", connected }));
    // The one place where a relayed player action is taken out of its wrapper.
    const offAction = this.socket.onAction((action) => this.dispatch({ t: "action", action: unwrapPlayerAction(action), now: this.now() }));
    this.dispatch({ t: "status", connected: this.socket.connected });
    if (this.s.connected) this.send("REQUEST_SNAPSHOT", undefined);
    this.joinIfNeeded();
    return () => {
      offStatus();
      offAction();
    };
  }

  dispatch(e: SessionEvent): void {
    const prev = this.s;
    const next = reduceSession(prev, e);
    if (next === prev) return;
    this.s = next;
    if (next.persisted !== prev.persisted) savePersisted(next.persisted, this.store);
    if (e.t === "action" && failedJoin(e.action)) this.socket.reconnect = false;
    if (this.sentEnd !== null && this.sentEnd !== next.player.currentSong?.id) this.sentEnd = null;
    // Each time the socket comes up the session is asked for its state, after the end
    // that may not have reached it.
    if (next.connected && !prev.connected) {
      if (this.sentEnd !== null) this.send("ON_SONG_END", this.sentEnd);
      this.send("REQUEST_SNAPSHOT", undefined);
    }
    if (next.connected !== prev.connected || next.cloud.token !== prev.cloud.token) this.joinIfNeeded();
    for (const l of [...this.listeners]) l();
  }

  private joinIfNeeded(): void {
    const { cloud, connected } = this.s;
    if (!connected && cloud.isLoggedIn && cloud.userId && cloud.token) {
      this.send("PLAYER_JOIN", { locationId: cloud.userId, playerId: cloud.userId, token: cloud.token, sessionCode: null });
    }
  }

  /** Sends a player command: from the cloud user (else the location, else the venue) to the session. */
  send<T extends PlayerCommand>(type: T, payload: PlayerCommands[T]): void {
    const { player, hostId, cloud } = this.s;
    const sender = cloud.userId || player.locationId || hostId || NIL_ID;
    const dest = player.sessionId || hostId || NIL_ID;
    this.socket.send(playerCommand(sender, dest, type, payload));
  }

  /** A media error of the stage: the report its text calls for, and the current entry ended. */
  mediaError(text: string, slot: Slot, entry: EntryRef): void {
    const report = errorReport(text);
    if (report) this.send("ERROR_REPORT", report);
    if (slot === "current") this.endEntry(String(entry?.id ?? "0"));
  }

  songEnded(): void {
    this.endEntry(this.s.player.currentSong?.id ?? "0");
  }

  private endEntry(id: string): void {
    if (id !== "0" && id === this.s.player.currentSong?.id) this.sentEnd = id;
    this.send("ON_SONG_END", id);
  }

  play(): void {
    this.send("PLAYER_PLAY", undefined);
  }

  cloudLoggedIn(token: string, userId: string): void {
    this.dispatch({ t: "cloudLoggedIn", token, userId });
  }

  connect(): void {
    this.socket.connect();
  }
}
