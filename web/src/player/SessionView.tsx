// The session view: follows one karaoke session and plays its songs.
import { Component, type ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { GUEST_APP_URL, NIL_ID, guestAppDisplayAddress } from "../shared/config";
import { sessionEnvelope, type Action, type PageSocket } from "../shared/connection";
import { readPersisted, writePersisted } from "../shared/storage";
import { applyPlayerAction, dumpUserId, initialPlayerState, type PlayerState } from "./playerState";
import { errorReport } from "./rules";
import { Stage, type Slot } from "./Stage";
import { Playlist, QrCode, Slideshow, VolumeBar, useWindowSize } from "./widgets";
import { PlayerLogin, type CloudLogin } from "./PlayerLogin";
import type { EntryRef } from "../media/media";

export class ErrorBoundary extends Component<{ children: ComponentChildren }, { failed: boolean }> {
  state = { failed: false };
  componentDidCatch(e: unknown) {
    console.error("session view failed", e);
    this.setState({ failed: true });
  }
  render() {
    if (this.state.failed) {
      return <h1 class="fatal">Something went terribly, terribly wrong, please reopen this window and contact support if this continues</h1>;
    }
    return this.props.children;
  }
}

interface Persisted {
  isLoggedInSocket: boolean;
  playerId: string | null;
  sessionId: string | null;
  lastUpdated: number;
}

function loadPersisted(hostId: string): Persisted {
  const p: Persisted = {
    isLoggedInSocket: readPersisted("isLoggedInSocket", false),
    playerId: readPersisted<string | null>("playerId", hostId),
    sessionId: readPersisted<string | null>("sessionId", null),
    lastUpdated: readPersisted("lastUpdated", 0),
  };
  savePersisted(p);
  return p;
}

function savePersisted(p: Persisted) {
  writePersisted("isLoggedInSocket", p.isLoggedInSocket);
  writePersisted("playerId", p.playerId);
  writePersisted("sessionId", p.sessionId);
  writePersisted("lastUpdated", p.lastUpdated);
}

/** Joins the guests' address: the guest app, the venue and the join code when known. */
export function joinAddress(base: string, venueId: string, joinCode: string): string {
  let url = `${base}?v=${encodeURIComponent(venueId)}`;
  if (joinCode) url += `&jc=${encodeURIComponent(joinCode)}`;
  return url;
}

export interface SessionViewProps {
  socket: PageSocket;
  sessionId: string;
  hostId: string;
  mediaOrigin: string;
}

export function SessionView(props: SessionViewProps) {
  const [hostId, setHostId] = useState(props.hostId);
  const [persisted, setPersisted] = useState<Persisted>(() => loadPersisted(props.hostId));
  const [state, setState] = useState<PlayerState>(() =>
    initialPlayerState({
      sessionId: props.sessionId || persisted.sessionId,
      isLoggedIn: readPersisted<string>("isLoggedIn", "") === "true",
      loginToken: readPersisted<string | null>("token", null),
      locationId: readPersisted<string>("locationId", ""),
      locationCode: readPersisted<string>("locationCode", ""),
      playerId: props.hostId || persisted.playerId,
      nowS: Math.floor(Date.now() / 1000),
    }),
  );
  const [cloud, setCloud] = useState<CloudLogin>({
    token: "",
    lastCheckin: 0,
    accessToken: props.hostId,
    userId: props.hostId,
    locationId: "",
    isLoggedIn: true,
    isLoggingIn: false,
    errors: null,
  });
  const [connected, setConnected] = useState(props.socket.connected);
  const win = useWindowSize();

  const stateRef = useRef(state);
  stateRef.current = state;
  const cloudRef = useRef(cloud);
  cloudRef.current = cloud;
  const hostRef = useRef(hostId);
  hostRef.current = hostId;

  const updatePersisted = (f: (p: Persisted) => Persisted) =>
    setPersisted((p) => {
      const n = f(p);
      savePersisted(n);
      return n;
    });

  const sendPlayer = (type: string, payload?: unknown) => {
    const s = stateRef.current;
    const venue = hostRef.current;
    const sender = cloudRef.current.userId || s.locationId || venue || NIL_ID;
    const dest = s.sessionId || venue || NIL_ID;
    props.socket.send(sessionEnvelope(sender, dest, "player", type, payload));
  };

  useEffect(() => {
    const offStatus = props.socket.onStatus(setConnected);
    const offAction = props.socket.onAction((raw: Action) => {
      const a: Action = raw?.type === "CLOUD_RESPONSE_PLAYER_ACTION" && raw.payload ? raw.payload : raw;
      if (!a || typeof a !== "object") return;
      const uid = dumpUserId(a);
      if (uid) setHostId(uid);
      if (a.type === "JOINED" && a.payload?.sessionId) {
        updatePersisted((p) => ({ ...p, sessionId: a.payload.sessionId, isLoggedInSocket: true, lastUpdated: Date.now() }));
      } else if (a.type === "JOIN_ERROR") {
        if (a.payload === "No Credentials" || a.payload === "Failed Join") setCloud((c) => ({ ...c, isLoggedIn: false }));
      }
      const failed = a.kind === "failedJoin" || (a.type === "CLOUD_RESPONSE_ACTION" && a.payload?.kind === "failedJoin");
      if (failed) {
        setCloud((c) => ({ ...c, isLoggedIn: false }));
        props.socket.reconnect = false;
        return;
      }
      setState((s) => applyPlayerAction(s, a));
    });
    return () => {
      offStatus();
      offAction();
    };
  }, [props.socket]);

  // Each time the socket comes up the session is asked for its state.
  useEffect(() => {
    if (connected) sendPlayer("REQUEST_SNAPSHOT");
  }, [connected]);

  useEffect(() => {
    if (!connected && cloud.isLoggedIn && cloud.userId && cloud.token) {
      sendPlayer("PLAYER_JOIN", { locationId: cloud.userId, playerId: cloud.userId, token: cloud.token, sessionCode: null });
    }
  }, [connected, cloud.token]);

  const currentEntry = state.currentSong as EntryRef | null;
  const onMediaError = (text: string, slot: Slot, entry: EntryRef) => {
    const report = errorReport(text);
    if (report) sendPlayer("ERROR_REPORT", report);
    if (slot === "current") sendPlayer("ON_SONG_END", String(entry?.id ?? "0"));
  };
  const onSongEnd = () => sendPlayer("ON_SONG_END", String(stateRef.current.currentSong?.id ?? "0"));

  if (!cloud.isLoggedIn) {
    return (
      <PlayerLogin
        cloud={cloud}
        knownUserId={hostId}
        knownLocationId={state.locationId}
        onLoggedIn={(token, userId) => setCloud((c) => ({ ...c, token, userId: userId || c.userId, isLoggedIn: true, errors: null }))}
      />
    );
  }

  const o = state.options;
  const venueId = hostId || NIL_ID;
  const playerId = persisted.playerId || state.playerId || NIL_ID;
  const join = joinAddress(GUEST_APP_URL, venueId, state.joinCode);

  return (
    <div class="playerapp">
      <div class="status-icons" onClick={() => props.socket.connect()}>
        <span class={connected ? "Connected" : "Disconnected"}>{o.displayName}</span>
      </div>
      {state.currentSong ? (
        <div class="mainrow">
          <Stage
            playerId={playerId}
            volume={state.volume}
            playState={state.playState}
            showControls={!!o.showControls}
            showProgress={!!o.showProgress}
            playOnLoad={o.onSongEnd === "autoplay"}
            current={currentEntry}
            next={state.nextSong}
            mediaServer={state.mediaServer}
            originSetting={props.mediaOrigin}
            window={win}
            showPlaylist={!!o.showPlaylist}
            showVolume={!!o.showVolume}
            showInfobar={!!o.showInfobar}
            showOverlay={!!o.showOverlay}
            overlayImg={o.overlayImg}
            onMediaError={onMediaError}
            onPlay={() => sendPlayer("PLAYER_PLAY")}
            onPause={() => console.debug("[SKIPPING] sendPause")}
            onSongEnd={onSongEnd}
          />
          {o.showPlaylist && (
            <Playlist
              limit={Number(o.maxSongListLength) || 0}
              current={state.currentSong}
              next={state.nextSong}
              upcoming={state.upcomingSongs}
              last={state.lastSong}
            />
          )}
          {o.showVolume && <VolumeBar volume={state.volume} />}
        </div>
      ) : (
        <Slideshow slides={o.slides} screensaver={o.screensaverImg} />
      )}
      {o.showInfobar && (
        <div class="infobanner infobar">
          {o.showQrcode && <QrCode text={join} />}
          {o.showUrl && (
            <div class="joinurl">
              {guestAppDisplayAddress()}
              {state.locationCode || venueId}
            </div>
          )}
          {o.showJoinCode && (
            <div class="joincode">
              <span class="joincode-label">Join Code</span>
              <span class="joincode-value">{state.joinCode || "..."}</span>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
