// The media stage: asks where each entry's media is, unpacks archives, plays video or
// audio with CD+G graphics, and reports starts, ends and errors.
import { useEffect, useRef, useState } from "preact/hooks";
import {
  fetchMediaInfo,
  fetchSidecar,
  mediaInfoUrl,
  mediaOrigin,
  releaseMedia,
  rewriteAddresses,
  unpackZip,
  answerErrorText,
  type EntryRef,
  type MediaRecord,
  type MediaServer,
} from "../vendor/media";
import { ERR_NOT_SUPPORTED, ERR_UNSUPPORTED, isPlayable, stageSize, stageVolume } from "./rules";
import { VideoView, type ViewCallbacks } from "./VideoView";
import { AudioView } from "./AudioView";

export type Slot = "current" | "next";

interface Held {
  entryId: string;
  entrySongId: string;
  record: MediaRecord;
}

export interface StageProps {
  playerId: string;
  volume: number; // session volume, percent
  playState: string;
  showControls: boolean;
  showProgress: boolean;
  playOnLoad: boolean;
  current: EntryRef | null;
  next: EntryRef | null;
  mediaServer: MediaServer;
  originSetting: string;
  window: { width: number; height: number };
  showPlaylist: boolean;
  showVolume: boolean;
  showInfobar: boolean;
  showOverlay: boolean;
  overlayImg: string | null;
  onMediaError(text: string, slot: Slot, entry: EntryRef): void;
  onPlay(): void;
  onPause(): void;
  onSongEnd(): void;
}

const entryKey = (e: EntryRef | null | undefined) => (e ? `${e.id ?? ""}|${e.song?.id ?? ""}` : "");
const holds = (h: Held | null, e: EntryRef | null | undefined) =>
  !!h && !!e && h.entryId === String(e.id ?? "") && h.entrySongId === String(e.song?.id ?? "");

export function Stage(props: StageProps) {
  const [current, setCurrent] = useState<Held | null>(null);
  const [next, setNext] = useState<Held | null>(null);
  const [error, setError] = useState(false);
  const [loading, setLoading] = useState(true);
  const [clickNotice, setClickNotice] = useState(false);
  const [kick, setKick] = useState(0);

  const propsRef = useRef(props);
  propsRef.current = props;
  const currentRef = useRef<Held | null>(null);
  const nextRef = useRef<Held | null>(null);
  const seq = useRef({ current: 0, next: 0 });
  const mounted = useRef(true);

  const putSlot = (slot: Slot, h: Held | null) => {
    const ref = slot === "current" ? currentRef : nextRef;
    const old = ref.current;
    if (old && old !== h && old !== (slot === "current" ? nextRef.current : currentRef.current)) releaseMedia(old.record);
    ref.current = h;
    (slot === "current" ? setCurrent : setNext)(h);
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      releaseMedia(currentRef.current?.record);
      releaseMedia(nextRef.current?.record);
    };
  }, []);

  const pendingNext = useRef("");

  const request = (slot: Slot, entry: EntryRef) => {
    const token = ++seq.current[slot];
    if (slot === "next") pendingNext.current = entryKey(entry);
    const p = propsRef.current;
    const url = mediaInfoUrl(p.mediaServer, p.originSetting, p.playerId);
    const origin = mediaOrigin(p.mediaServer, p.originSetting);
    (async () => {
      const answer = await fetchMediaInfo(url, entry, p.playerId).finally(() => {
        if (slot === "next" && token === seq.current.next) pendingNext.current = "";
      });
      let record: MediaRecord | null = null;
      if (answer && answer.kind === "found" && answer.data?.currentMedia) {
        record = rewriteAddresses(answer.data.currentMedia, origin);
        if (record.mediaType === "zipUnchecked") record = await unpackZip(record);
        else record = await fetchSidecar(record);
      }
      // An answer for an entry that is no longer in this slot is dropped.
      const latest = slot === "current" ? propsRef.current.current : propsRef.current.next;
      if (!mounted.current || token !== seq.current[slot] || entryKey(latest) !== entryKey(entry)) {
        releaseMedia(record);
        return;
      }
      const p2 = propsRef.current;
      if (record) {
        if (!isPlayable(record.mediaType)) {
          releaseMedia(record);
          putSlot(slot, null);
          setError(true);
          p2.onMediaError(ERR_UNSUPPORTED, slot, entry);
          return;
        }
        const held: Held = { entryId: String(entry.id ?? ""), entrySongId: String(entry.song?.id ?? ""), record };
        putSlot(slot, held);
        if (slot === "current") setLoading(true);
        return;
      }
      putSlot(slot, null);
      if (slot === "current") setLoading(true);
      setError(true);
      p2.onMediaError(answerErrorText(answer?.data), slot, entry);
    })().catch((e) => console.error("media information failed", e));
  };

  const curKey = entryKey(props.current);
  const nextKey = entryKey(props.next);
  useEffect(() => {
    const cur = props.current;
    if (!cur) {
      seq.current.current++;
      putSlot("current", null);
    } else if (!holds(currentRef.current, cur)) {
      if (holds(nextRef.current, cur)) {
        const promoted = nextRef.current;
        nextRef.current = null;
        setNext(null);
        putSlot("current", promoted);
        setLoading(true);
      } else {
        putSlot("current", null);
        setLoading(true);
        request("current", cur);
      }
    }
    const nx = props.next;
    if (nx && !holds(nextRef.current, nx) && pendingNext.current !== entryKey(nx)) request("next", nx);
  }, [curKey, nextKey]);

  const media = current?.record ?? null;
  const cdg = !!media && (media.mediaType === "cdg" || media.sidecarType === "cdg") && !!media.sidecar;
  const size = stageSize({
    width: props.window.width,
    height: props.window.height,
    showPlaylist: props.showPlaylist,
    showVolume: props.showVolume,
    showInfobar: props.showInfobar,
    cdg,
  });

  const cb: ViewCallbacks = {
    onStarted: () => setLoading(false),
    onPlaying: () => {
      setLoading(false);
      if (propsRef.current.playState !== "playing") propsRef.current.onPlay();
    },
    onPause: () => propsRef.current.onPause(),
    onEnded: () => propsRef.current.onSongEnd(),
    onCanPlay: () => setLoading(false),
    onRefused: (e: any) => {
      const name = e?.name;
      if (name === "NotSupportedError") {
        setError(true);
        const cur = propsRef.current.current;
        if (cur) propsRef.current.onMediaError(ERR_NOT_SUPPORTED, "current", cur);
      } else if (name === "NotAllowedError") {
        propsRef.current.onPause();
        setClickNotice(true);
      }
    },
  };

  const volume = stageVolume(props.volume);
  let view = null;
  if (media && current) {
    const viewKey = current.entryId + "|" + media.mediaUrl;
    const common = {
      record: media,
      volume,
      playState: props.playState,
      showControls: props.showControls,
      showProgress: props.showProgress,
      playOnLoad: props.playOnLoad,
      width: size.width,
      height: size.height,
      kick,
      cb,
    };
    if (media.mediaType === "mp4") view = <VideoView key={viewKey} {...common} />;
    else view = <AudioView key={viewKey} {...common} graphics={cdg} />;
  }

  let notice = null;
  if (clickNotice) {
    notice = (
      <div
        class="pausednotice clicknotice"
        onClick={() => {
          setClickNotice(false);
          setKick((k) => k + 1);
          propsRef.current.onPlay();
        }}
      >
        Please Click Screen to Play
      </div>
    );
  } else if (!media) {
    notice = (
      <div class="pausednotice">
        Loading media...
        {error && <div class="errornotice">Error Loading Media</div>}
      </div>
    );
  } else if (loading) {
    notice = <div class="pausednotice">Loading...</div>;
  } else if (props.playState === "paused") {
    notice = <div class="pausednotice">Paused...</div>;
  }

  return (
    <div class="player-outer">
      <div class="player-inner" style={{ width: `${size.width}px`, height: `${size.height}px` }}>
        {view}
        {props.showOverlay && props.overlayImg && <img class="player-overlay" src={props.overlayImg} alt="" />}
        {notice}
      </div>
    </div>
  );
}
