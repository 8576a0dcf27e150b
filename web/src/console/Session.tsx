// Session control: the connection bar, one panel per karaoke session and the host's commands.
import { useEffect, useRef, useState } from "preact/hooks";
import { consoleLinks, GUEST_APP_URL } from "../shared/config";
import type { KaraokeSession, OnSongEnd, PlayerOptions, PlaylistView, RequestedSong } from "../shared/sessions";
import type { PayloadArgs, PlaylistMode, RequestedSongAction, SessionMode, StaffCommand, StaffCommands, SwitchCommand } from "../shared/messages";
import { ConfirmButton, Switch } from "./ui/index";
import { qrPageUrl, timeOfDay, venueCode } from "./rules";
import type { Ctx } from "./context";

interface Choice<V extends string = string> {
  label: string;
  value: V;
  offered: boolean;
}

export const SESSION_MODES: Choice<SessionMode>[] = [
  { label: "Request Only", value: "requestOnly", offered: true },
  { label: "Standard", value: "std", offered: true },
  { label: "std open", value: "stdOpen", offered: true },
  { label: "Vq", value: "vq", offered: true },
  { label: "Slide Show", value: "slideShow", offered: true },
  { label: "BYO Player", value: "byoPlayer", offered: false },
  { label: "KF Player", value: "kFPlayer", offered: false },
  { label: "Youtube Only", value: "yTPlayer", offered: false },
  { label: "Disabled", value: "disabled", offered: false },
];

export const PLAYLIST_MODES: Choice<PlaylistMode>[] = [
  { label: "Last Sang", value: "sinceLastSang", offered: true },
  { label: "As Requested", value: "std", offered: true },
  { label: "random", value: "random", offered: false },
  { label: "surprise", value: "surprise", offered: false },
];

const MEDIA_MODES: Choice[] = [
  { label: "cloud", value: "cloud", offered: false },
  { label: "youtube", value: "youtube", offered: false },
  { label: "remote", value: "remote", offered: false },
  { label: "local", value: "local", offered: true },
];

/** The options that a display switch sets. */
type SwitchOption = { [K in keyof PlayerOptions]-?: NonNullable<PlayerOptions[K]> extends boolean ? K : never }[keyof PlayerOptions];

export const DISPLAY_SWITCHES: { label: string; action: SwitchCommand; option: SwitchOption; offered: boolean }[] = [
  { label: "Banner", action: "SHOW_INFOBAR", option: "showInfobar", offered: true },
  { label: "QR Code", action: "SHOW_QRCODE", option: "showQrcode", offered: true },
  { label: "Join Link", action: "SHOW_URL", option: "showUrl", offered: true },
  { label: "Join Code", action: "SHOW_JOINCODE", option: "showJoinCode", offered: true },
  { label: "Playlist", action: "SHOW_PLAYLIST", option: "showPlaylist", offered: true },
  { label: "Scroll Banner", action: "SHOW_MARQUEE", option: "showMarquee", offered: false },
  { label: "Volume", action: "SHOW_VOLUME", option: "showVolume", offered: true },
  { label: "Progress", action: "SHOW_PROGRESS", option: "showProgress", offered: true },
  { label: "Controls", action: "SHOW_CONTROLS", option: "showControls", offered: true },
  { label: "Overlay", action: "SHOW_OVERLAY", option: "showOverlay", offered: false },
  { label: "Announce", action: "SHOW_ANNOUNCEMENTS", option: "showAnnouncements", offered: false },
  { label: "NL Requests", action: "ACCEPT_MESSAGES", option: "allowMessages", offered: true },
];

/** The player controls for a play state. */
export function controlsFor(playState: string | null | undefined): ("PLAY" | "PAUSE" | "NEXT")[] {
  switch (playState) {
    case "ready":
    case "paused":
      return ["PLAY", "NEXT"];
    case "playing":
      return ["PAUSE", "NEXT"];
    default:
      return [];
  }
}

const CONTROL_LABEL = { PLAY: "Play", PAUSE: "Pause", NEXT: "Next" };

/** The song-end choice shown for a setting, and what a choice sends. */
export function songEndLabel(v: OnSongEnd | undefined): string {
  if (typeof v === "object" && v && typeof v.countdown === "number") return `COUNTDOWN-${v.countdown}`;
  return typeof v === "string" ? v : "autoplay";
}
export const songEndValue = (choice: string): "pause" | "autoplay" => (choice === "pause" ? "pause" : "autoplay");

/** Sends one staff command to the panel's session. */
type Send = <T extends StaffCommand>(type: T, ...payload: PayloadArgs<StaffCommands, T>) => void;

/** A list of choices; a pick sends the value of the choice picked. */
function Select<V extends string>(props: { label: string; value: string; choices: Choice<V>[]; onChange: (v: V) => void; name: string }) {
  const pick = (raw: string) => {
    const c = props.choices.find((x) => x.value === raw);
    if (c) props.onChange(c.value);
  };
  return (
    <label class="select">
      {props.label}
      <select name={props.name} value={props.value} onChange={(e) => pick(e.currentTarget.value)}>
        {props.choices.map((c) => (
          <option value={c.value} key={c.value} disabled={!c.offered}>
            {c.label}
          </option>
        ))}
      </select>
    </label>
  );
}

function modeOf(s: KaraokeSession): string {
  return s.sessionMode ?? s.playerState.options?.sessionMode ?? "std";
}

function Header(props: { session: KaraokeSession; send: Send; openQr: (joinCode?: string | null) => void }) {
  const [editing, setEditing] = useState(false);
  const ps = props.session.playerState;
  return (
    <div class="session-header">
      <Select name="sessionMode" label="Mode:" value={modeOf(props.session)} choices={SESSION_MODES} onChange={(v) => props.send("UPDATE_SESSION_MODE", v)} />
      <span class="session-joincode">
        Join Code: <b>{ps.joinCode ?? ""}</b>
        {!editing ? (
          <button aria-label="edit join code" onClick={() => setEditing(true)}>
            ✎
          </button>
        ) : (
          <>
            <button
              onClick={() => {
                props.send("NEW_SESSION_CODE");
                setEditing(false);
              }}
            >
              New Code
            </button>
            <button onClick={() => setEditing(false)}>Cancel</button>
          </>
        )}
        <button aria-label="QR" onClick={() => props.openQr(ps.joinCode)}>
          QR
        </button>
      </span>
    </div>
  );
}

function songText(r: RequestedSong): string {
  return `${r.song?.artist ?? ""} - ${r.song?.title ?? ""}`;
}

function ReadOnlyTable(props: { title: string; list: PlaylistView | null | undefined }) {
  const songs = props.list?.songs ?? [];
  if (songs.length === 0) return null;
  return (
    <table class="readonly">
      <caption>{props.title}</caption>
      <thead>
        <tr>
          <th>Time</th>
          <th>Song</th>
          <th>Guest</th>
          <th>Note</th>
          <th>Last Request</th>
        </tr>
      </thead>
      <tbody>
        {songs.map((r) => (
          <tr key={r.id}>
            <td>{timeOfDay(r.requestedAtS)}</td>
            <td>{songText(r)}</td>
            <td>{r.guestName ?? ""}</td>
            <td>{r.guestNote ?? ""}</td>
            <td>{timeOfDay(r.guestLastRequestTimeS)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function entryPayload(sessionId: string, r: RequestedSong): RequestedSongAction {
  return { sessionId, songRequestId: r.id, songId: String(r.song?.id ?? "") };
}

function RequestList(props: { session: KaraokeSession; send: Send }) {
  const songs = props.session.requestedSongs?.songs ?? [];
  const id = props.session.playerState.sessionId;
  return (
    <section class="requests">
      <h4>Requested</h4>
      {songs.length === 0 && <p>No Requests</p>}
      {songs.map((r) => {
        const missing = r.status === "nonLibRequest";
        return (
          <div class={"request" + (missing ? " missing" : "")} key={r.id}>
            {missing && <div class="warn">Missing Song Request</div>}
            <div>Song: {songText(r)}</div>
            <div>Singer: {r.guestName ?? ""}</div>
            <div>Last Sang: {timeOfDay(r.guestLastSingTimeS)}</div>
            <div>Last Req: {timeOfDay(r.guestLastRequestTimeS)}</div>
            <div>Note: {r.guestNote ?? ""}</div>
            <div class="row">
              {!missing && <button onClick={() => props.send("ACCEPT_REQUEST", entryPayload(id, r))}>Accept</button>}
              <button onClick={() => props.send("REJECT_REQUEST", entryPayload(id, r))}>Reject</button>
            </div>
          </div>
        );
      })}
      {songs.length > 0 && <ConfirmButton label="Clear List" yes="CONFIRM" onConfirm={() => props.send("CLEAR_REQUEST_LIST")} />}
    </section>
  );
}

function Playlist(props: { session: KaraokeSession; send: Send }) {
  const pl = props.session.playlist;
  const songs = pl?.songs ?? [];
  const id = props.session.playerState.sessionId;
  return (
    <section class="session-playlist">
      <h4>Playlist</h4>
      {songs.length === 0 && <p>No Songs</p>}
      {songs.map((r, i) => {
        const remove = () => props.send("REMOVE_SONG", entryPayload(id, r));
        return (
          <div class={"entry" + (i === pl?.idx ? " current" : "") + (r.status !== "accepted" ? " disabled" : "")} key={r.id} onClick={remove}>
            <span>{songText(r)}</span>
            <span class="guest">{r.guestName ?? ""}</span>
            <button
              onClick={(e) => {
                e.stopPropagation();
                remove();
              }}
            >
              Remove
            </button>
          </div>
        );
      })}
      {songs.length > 0 && <ConfirmButton label="Clear List" yes="CONFIRM" onConfirm={() => props.send("CLEAR_PLAYLIST")} />}
    </section>
  );
}

function DisplayName(props: { name: string; send: Send }) {
  const [value, setValue] = useState(props.name);
  const [editing, setEditing] = useState(false);
  useEffect(() => {
    if (!editing) setValue(props.name);
  }, [props.name, editing]);
  return (
    <span class="displayname">
      <input name="displayName" value={value} onFocus={() => setEditing(true)} onInput={(e) => setValue(e.currentTarget.value)} />
      {editing && (
        <>
          <button
            aria-label="confirm name"
            onClick={() => {
              if (value !== props.name) props.send("UPDATE_DISPLAY_NAME", value);
              setEditing(false);
            }}
          >
            ✓
          </button>
          <button
            aria-label="cancel name"
            onClick={() => {
              setValue(props.name);
              setEditing(false);
            }}
          >
            ✗
          </button>
        </>
      )}
    </span>
  );
}

function PlayerPanel(props: { session: KaraokeSession; send: Send; openQr: (jc?: string | null) => void }) {
  const [folded, setFolded] = useState(false);
  const [settings, setSettings] = useState(false);
  const ps = props.session.playerState;
  const o = ps.options ?? {};
  const [volume, setVolume] = useState(ps.volume ?? 0);
  useEffect(() => setVolume(ps.volume ?? 0), [ps.volume]);
  const songEnd = songEndLabel(o.onSongEnd);
  const songEndChoices: Choice[] = [
    { label: "pause", value: "pause", offered: true },
    { label: "autoplay", value: "autoplay", offered: true },
    ...(songEnd !== "pause" && songEnd !== "autoplay" ? [{ label: songEnd, value: songEnd, offered: true }] : []),
  ];
  return (
    <div class="player-panel">
      <div class="row">
        <DisplayName name={o.displayName ?? ""} send={props.send} />
        <button onClick={() => setFolded(!folded)}>{folded ? "Open" : "Close"}</button>
        <ConfirmButton label="New Session" onConfirm={() => props.send("NEW_SESSION")} />
      </div>
      {!folded && (
        <>
          <Header session={props.session} send={props.send} openQr={props.openQr} />
          <div class="controls">
            {controlsFor(ps.playState).map((c) => (
              <button class="primary" key={c} onClick={() => props.send(c)}>
                {CONTROL_LABEL[c]}
              </button>
            ))}
            <span class="playstate">{ps.playState ?? ""}</span>
          </div>
          <label class="volume">
            Volume:
            <input
              type="range"
              name="volume"
              min={0}
              max={100}
              value={volume}
              onInput={(e) => setVolume(Number(e.currentTarget.value))}
              onChange={(e) => props.send("VOLUME", Number(e.currentTarget.value))}
            />
            <span>{volume}</span>
          </label>
          <button class="settings-toggle" onClick={() => setSettings(!settings)}>
            {settings ? "Close" : "Open"} Session Settings
          </button>
          {settings && (
            <div class="session-settings">
              <div class="switches">
                {DISPLAY_SWITCHES.map((d) => (
                  <Switch key={d.action} label={d.label} checked={o[d.option] === true} disabled={!d.offered} onChange={(v) => props.send(d.action, v)} />
                ))}
              </div>
              <Select
                name="maxSongListLength"
                label="Show upcoming:"
                value={String(o.maxSongListLength ?? 0)}
                choices={Array.from({ length: 11 }, (_, i) => ({ label: String(i), value: String(i), offered: true }))}
                onChange={(v) => props.send("UPDATE_PLAY_LIST_MAX_LENGTH", Number(v))}
              />
              <Select name="playlistMode" label="Singer Ordering" value={props.session.playlistMode ?? "std"} choices={PLAYLIST_MODES} onChange={(v) => props.send("UPDATE_PLAYLIST_MODE", v)} />
              <Select
                name="mediaMode"
                label="Media Mode:"
                value={typeof o.mediaMode === "string" ? o.mediaMode : "local"}
                choices={MEDIA_MODES}
                onChange={() => console.debug("media mode disabled")}
              />
              <Select name="onSongEnd" label="On Song End:" value={songEnd} choices={songEndChoices} onChange={(v) => props.send("UPDATE_ON_SONG_END", songEndValue(v))} />
            </div>
          )}
        </>
      )}
    </div>
  );
}

function SessionPanel(props: { session: KaraokeSession; send: Send; openQr: (jc?: string | null) => void }) {
  const { session, send } = props;
  const mode = modeOf(session);
  if (mode === "slideShow") {
    return (
      <div class="session-panel">
        <Header session={session} send={send} openQr={props.openQr} />
      </div>
    );
  }
  if (mode === "requestOnly") {
    const empty = !session.requestedSongs?.songs?.length && !session.playlist?.songs?.length;
    return (
      <div class="session-panel">
        <Header session={session} send={send} openQr={props.openQr} />
        <div class="row">
          <Switch label="Non Library Requests" checked={session.playerState.options?.allowMessages === true} onChange={() => send("ACCEPT_MESSAGES", !(session.playerState.options?.allowMessages === true))} />
          <ConfirmButton label="New Session" onConfirm={() => send("NEW_SESSION")} />
        </div>
        {empty ? (
          <p>No Requests</p>
        ) : (
          <>
            <ReadOnlyTable title="Requested" list={session.requestedSongs} />
            <ReadOnlyTable title="Playlist" list={session.playlist} />
          </>
        )}
      </div>
    );
  }
  return (
    <div class="session-panel">
      <PlayerPanel session={session} send={send} openQr={props.openQr} />
      {(session.requestedSongs?.songs?.length ?? 0) > 0 && <RequestList session={session} send={send} />}
      {(session.playlist?.songs?.length ?? 0) > 0 && <Playlist session={session} send={send} />}
    </div>
  );
}

export function SessionControl({ ctx }: { ctx: Ctx }) {
  const { s, client } = ctx;
  const sessions = s.karaokeSessions ?? [];
  const userId = s.userId;
  const venue = venueCode(s.karaokeSessions);
  const live = s.isCloudConnected && ctx.connected;
  const asked = useRef(false);
  const none = sessions.length === 0;
  useEffect(() => {
    if (asked.current || !s.isCloudConnected || !none || !userId) return;
    asked.current = true;
    client.command(userId, userId, "REQUEST_SNAPSHOTS");
  }, [s.isCloudConnected, none, userId, client]);
  const openQr = (joinCode?: string | null) => {
    if (venue) ctx.shell.openExternal(qrPageUrl(GUEST_APP_URL, venue, joinCode));
  };
  return (
    <div class="session-control">
      <div class="connection-bar">
        {!userId ? (
          <span class="viewonly">View Only</span>
        ) : live ? (
          <>
            <button onClick={() => ctx.shell.openPlayer(consoleLinks(ctx.addresses.httpBase).player, (message) => ctx.notifier.add({ kind: "info", message, autodismiss: false }))}>
              Open player in new window
            </button>
            <button disabled={!venue} onClick={() => openQr(sessions[0]?.playerState.joinCode)}>
              Open QR Code in new window
            </button>
            <button onClick={() => client.command(userId, userId, "REQUEST_SNAPSHOTS")}>refresh sessions</button>
            <button onClick={() => client.request("CLOUD_CONNECT", "TEST")}>reconnect to cloud</button>
            {venue && <span class="venue">{venue}</span>}
          </>
        ) : (
          <button class="primary" onClick={() => client.request("CLOUD_CONNECT", "TEST")}>
            Connect
          </button>
        )}
      </div>
      {none ? (
        <p class="nosessions">No sessions</p>
      ) : (
        sessions.map((x) => <SessionPanel key={x.playerState.sessionId} session={x} send={(type, ...payload) => client.command(userId, x.playerState.sessionId, type, ...payload)} openQr={openQr} />)
      )}
    </div>
  );
}
