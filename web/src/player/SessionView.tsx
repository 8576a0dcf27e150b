// The session view: follows one karaoke session and plays its songs.
import { Component, type ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { GUEST_APP_URL, NIL_ID, guestAppDisplayAddress } from "../shared/config";
import type { PageSocket } from "../shared/connection";
import { SessionModel } from "./sessionModel";
import { Stage } from "./Stage";
import { Playlist, QrCode, Slideshow, VolumeBar, useWindowSize } from "./widgets";
import { PlayerLogin } from "./PlayerLogin";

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

/** The session view's model, made once per view and following the socket while mounted. */
function useSessionModel(props: SessionViewProps): SessionModel {
  const [model] = useState(() => new SessionModel({ socket: props.socket, sessionId: props.sessionId, hostId: props.hostId }));
  const [, setVersion] = useState(0);
  useEffect(() => {
    const off = model.subscribe(() => setVersion((v) => v + 1));
    const stop = model.start();
    return () => {
      off();
      stop();
    };
  }, [model]);
  return model;
}

export function SessionView(props: SessionViewProps) {
  const model = useSessionModel(props);
  const { player: state, cloud, hostId, persisted, connected } = model.state;
  const win = useWindowSize();

  if (!cloud.isLoggedIn) {
    return (
      <PlayerLogin
        cloud={cloud}
        knownUserId={hostId}
        knownLocationId={state.locationId}
        onLoggedIn={(token, userId) => model.cloudLoggedIn(token, userId)}
      />
    );
  }

  const o = state.options;
  const venueId = hostId || NIL_ID;
  const playerId = persisted.playerId || state.playerId || NIL_ID;
  const join = joinAddress(GUEST_APP_URL, venueId, state.joinCode);

  return (
    <div class="playerapp">
      <div class="status-icons" onClick={() => model.connect()}>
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
            current={state.currentSong}
            next={state.nextSong}
            mediaServer={state.mediaServer}
            originSetting={props.mediaOrigin}
            window={win}
            showPlaylist={!!o.showPlaylist}
            showVolume={!!o.showVolume}
            showInfobar={!!o.showInfobar}
            showOverlay={!!o.showOverlay}
            overlayImg={o.overlayImg}
            linkBack={(pauseMs) => props.socket.linkBack(pauseMs)}
            onMediaError={(text, slot, entry) => model.mediaError(text, slot, entry)}
            onPlay={() => model.play()}
            onPause={() => console.debug("[SKIPPING] sendPause")}
            onSongEnd={() => model.songEnded()}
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
