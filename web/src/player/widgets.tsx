// The smaller parts of the player's screen.
import { useEffect, useRef, useState } from "preact/hooks";
import { drawQrCode } from "../media/index";
import { playlistRows, showsSinger } from "./rules";
import type { PlayerSong } from "./playerState";

export function Spinner() {
  return (
    <div class="spinner-wrap">
      <div class="spinner" />
    </div>
  );
}

function SongEntry({ song }: { song: PlayerSong | null }) {
  if (!song) return <div class="requestedsong empty">-</div>;
  return (
    <div class="requestedsong">
      <div class="songtitle">{song.song?.title ?? ""}</div>
      <div class="songartist">{song.song?.artist ?? ""}</div>
      {showsSinger(song.guestName) && <div class="singer">Singing: {song.guestName}</div>}
    </div>
  );
}

export function Playlist(props: { limit: number; current: PlayerSong | null; next: PlayerSong | null; upcoming: PlayerSong[] | null; last: PlayerSong | null }) {
  const rows = playlistRows(props.limit, props.current, props.next, props.upcoming, props.last);
  return (
    <div class="playlist">
      {rows.map((r, i) => (
        <div class="playlistrow" key={i}>
          {r.label && <div class="playlistlabel">{r.label}</div>}
          <SongEntry song={r.song} />
        </div>
      ))}
    </div>
  );
}

export function VolumeBar({ volume }: { volume: number }) {
  const pct = Math.max(0, Math.min(100, volume));
  return (
    <div class="volbar">
      <div class="volbar-track">
        <div class="volbar-fill" style={{ height: `${pct}%` }} />
      </div>
      <div class="volbar-label">{volume}</div>
    </div>
  );
}

export function QrCode({ text }: { text: string }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    if (ref.current) drawQrCode(ref.current, text, 80, "#d1d1d1", "#000").catch((e) => console.error("qr code", e));
  }, [text]);
  return <canvas ref={ref} class="qrcode" data-text={text} width={80} height={80} />;
}

export const BUILTIN_SLIDE = "../assets/favicon2.svg";

export function Slideshow({ slides, screensaver }: { slides: string[] | null; screensaver: string | null }) {
  const list = slides && slides.length ? slides : [screensaver || BUILTIN_SLIDE];
  const [i, setI] = useState(0);
  const count = list.length;
  const listKey = list.join("\n");
  useEffect(() => {
    if (count < 2) return;
    const t = setInterval(() => setI((x) => x + 1), 5000);
    return () => clearInterval(t);
  }, [listKey, count]);
  const cur = list[i % list.length];
  const prev = list[(i + list.length - 1) % list.length];
  return (
    <div class="slideshow">
      {list.length > 1 && <img class="slide slide-back" src={prev} alt="" key={"b" + i} />}
      <img class="slide slide-front" src={cur} alt="" key={"f" + i} />
    </div>
  );
}

export function useWindowSize() {
  const get = () => ({ width: window.innerWidth, height: window.innerHeight });
  const [size, setSize] = useState(get);
  useEffect(() => {
    const on = () => setSize(get());
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return size;
}
