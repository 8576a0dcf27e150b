// The media stage: asks where each entry's media is, unpacks archives, plays video or
// audio with CD+G graphics, and reports starts, ends and errors.
import { useEffect, useRef, useState } from "preact/hooks";
import { LINK_RETRY_PAUSES_MS, RELOAD, mediaElementFailure, releaseMedia, type EntryRef, type LinkBack, type MediaRecord, type MediaServer } from "../media/media";
import { loadEntryMedia } from "./entryMedia";
import { ERR_NOT_SUPPORTED, stageSize, stageVolume } from "./rules";
import { VideoView, type ViewCallbacks } from "./VideoView";
import { AudioView } from "./AudioView";

export type Slot = "current" | "next";

/** Shown in place of CD+G graphics whose sidecar is missing. */
export const CDG_MISSING = "- - - - - - - - - -";

interface Held {
  entryId: string;
  entrySongId: string;
  record: MediaRecord;
  /** Times the media element was given the source again after the link failed it. */
  reloads: number;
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
  /** When a media request that the link failed may be made again. */
  linkBack?: LinkBack;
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
  // The entry whose media failed; the notice says so while that entry is current.
  const [failedKey, setFailedKey] = useState("");
  const [loading, setLoading] = useState(true);
  const [clickNotice, setClickNotice] = useState(false);
  // What starts the current song: set by its view, called inside the click on the play notice.
  const starter = useRef<(() => void) | null>(null);

  const propsRef = useRef(props);
  propsRef.current = props;
  const currentRef = useRef<Held | null>(null);
  const nextRef = useRef<Held | null>(null);
  const seq = useRef({ current: 0, next: 0 });
  const mounted = useRef(true);
  const failedRef = useRef("");

  const markFailed = (entry: EntryRef) => {
    failedRef.current = entryKey(entry);
    setFailedKey(failedRef.current);
  };

  const putSlot = (slot: Slot, h: Held | null) => {
    const ref = slot === "current" ? currentRef : nextRef;
    const old = ref.current;
    const other = slot === "current" ? nextRef.current : currentRef.current;
    if (old && old.record !== h?.record && old.record !== other?.record) releaseMedia(old.record);
    ref.current = h;
    (slot === "current" ? setCurrent : setNext)(h);
  };

  useEffect(() => {
    mounted.current = true;
    // The slots hold media records, not elements: whatever they hold at the end is released.
    const slots = [currentRef, nextRef];
    return () => {
      mounted.current = false;
      for (const s of slots) releaseMedia(s.current?.record);
    };
  }, []);

  const pendingNext = useRef("");

  const request = (slot: Slot, entry: EntryRef) => {
    const token = ++seq.current[slot];
    if (slot === "next") pendingNext.current = entryKey(entry);
    (async () => {
      const loaded = await loadEntryMedia(entry, propsRef.current).finally(() => {
        if (slot === "next" && token === seq.current.next) pendingNext.current = "";
      });
      const record = "record" in loaded ? loaded.record : null;
      // An answer for an entry that is no longer in this slot is dropped.
      const latest = slot === "current" ? propsRef.current.current : propsRef.current.next;
      if (!mounted.current || token !== seq.current[slot] || entryKey(latest) !== entryKey(entry)) {
        releaseMedia(record);
        return;
      }
      if (record) {
        putSlot(slot, { entryId: String(entry.id ?? ""), entrySongId: String(entry.song?.id ?? ""), record, reloads: 0 });
        if (slot === "current") setLoading(true);
        return;
      }
      putSlot(slot, null);
      if (slot === "current") {
        setLoading(true);
        markFailed(entry);
      }
      propsRef.current.onMediaError("error" in loaded ? loaded.error : "", slot, entry);
    })().catch((e) => console.error("media information failed", e));
  };

  const curKey = entryKey(props.current);
  const nextKey = entryKey(props.next);
  useEffect(() => {
    const cur = propsRef.current.current;
    if (!cur) {
      seq.current.current++;
      putSlot("current", null);
    } else if (!holds(currentRef.current, cur) && failedRef.current !== entryKey(cur)) {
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
    const nx = propsRef.current.next;
    if (nx && !holds(nextRef.current, nx) && pendingNext.current !== entryKey(nx)) request("next", nx);
    // Runs when the entries change; request and putSlot work on refs and state setters only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [curKey, nextKey]);

  // The current media failed while playing: report it once and move the session on.
  const failPlaying = (held: Held, text: string) => {
    const entry = propsRef.current.current;
    if (currentRef.current !== held || !entry || failedRef.current === entryKey(entry)) return;
    markFailed(entry);
    putSlot("current", null);
    propsRef.current.onMediaError(text, "current", entry);
  };

  // A failure that the link caused gives the element its source again, a few times.
  const failFromElement = (held: Held, url: string, networkFailed: boolean) => {
    void mediaElementFailure(url, networkFailed, fetch, propsRef.current.linkBack).then((text) => {
      if (text !== RELOAD) return failPlaying(held, text);
      if (held.reloads >= LINK_RETRY_PAUSES_MS.length) return failPlaying(held, ERR_NOT_SUPPORTED);
      if (currentRef.current !== held) return;
      console.debug("media loaded again after the link failed it", url);
      putSlot("current", { ...held, reloads: held.reloads + 1 });
      setLoading(true);
    });
  };

  const media = current?.record ?? null;
  const wantsCdg = !!media && (media.mediaType === "cdg" || media.sidecarType === "cdg");
  const cdg = wantsCdg && !!media.sidecar;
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
    onRefused: (e: unknown) => {
      const name = e instanceof DOMException || e instanceof Error ? e.name : "";
      // The element found no source it can play: a missing file is told apart.
      if (name === "NotSupportedError") {
        if (current) failFromElement(current, current.record.mediaUrl, false);
      } else if (name === "NotAllowedError") {
        propsRef.current.onPause();
        setClickNotice(true);
      }
    },
    onError: (el: HTMLMediaElement) => {
      if (current) failFromElement(current, el.currentSrc || el.src || current.record.mediaUrl, el.error?.code === MediaError.MEDIA_ERR_NETWORK);
    },
  };

  const volume = stageVolume(props.volume);
  let view = null;
  if (media && current) {
    const viewKey = current.entryId + "|" + media.mediaUrl + "|" + current.reloads;
    const common = {
      record: media,
      volume,
      playState: props.playState,
      showControls: props.showControls,
      showProgress: props.showProgress,
      playOnLoad: props.playOnLoad,
      width: size.width,
      height: size.height,
      starter,
      cb,
    };
    if (media.mediaType === "mp4") view = <VideoView key={viewKey} {...common} />;
    // CD+G graphics whose sidecar could not be had: the stage waits for the host.
    else if (wantsCdg && !cdg) view = <div class="cdg-missing">{CDG_MISSING}</div>;
    else view = <AudioView key={viewKey} {...common} graphics={cdg} />;
  }

  // The click notice takes a click anywhere on the screen. The song starts within the click:
  // a browser that asks a gesture per media element unlocks the element only so.
  useEffect(() => {
    if (!clickNotice) return;
    const onClick = () => {
      setClickNotice(false);
      starter.current?.();
      propsRef.current.onPlay();
    };
    window.addEventListener("click", onClick, { capture: true, once: true });
    return () => window.removeEventListener("click", onClick, { capture: true });
  }, [clickNotice]);

  let notice = null;
  if (clickNotice) {
    notice = <div class="pausednotice clicknotice">Please Click Screen to Play</div>;
  } else if (!media) {
    const failed = !!props.current && failedKey === entryKey(props.current);
    notice = failed ? <div class="pausednotice errornotice">Error Loading Media</div> : <div class="pausednotice">Loading media...</div>;
  } else if (loading && !(wantsCdg && !cdg)) {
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
