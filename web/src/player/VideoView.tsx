import { useEffect, useRef } from "preact/hooks";
import type { MediaRecord } from "../media/media";

export interface ViewCallbacks {
  onStarted(): void;
  onPlaying(): void;
  onPause(): void;
  onEnded(): void;
  onCanPlay(): void;
  onRefused(e: unknown): void;
  /** The media element could not load or decode its source. */
  onError(el: HTMLMediaElement): void;
}

export interface ViewProps {
  record: MediaRecord;
  volume: number; // 0 to 1
  playState: string;
  showControls: boolean;
  showProgress: boolean;
  playOnLoad: boolean;
  width: number;
  height: number;
  kick: number;
  cb: ViewCallbacks;
}

/**
 * Keeps a media element in step with the session's play state after it opened:
 * a state other than "playing" pauses it, "playing" starts it, and with play on load a
 * "ready" session starts it too. A click on the play notice (kick) retries a refused start.
 */
export function usePlaySync(
  ref: { current: HTMLMediaElement | null },
  props: Pick<ViewProps, "playState" | "playOnLoad" | "kick">,
  cbRef: { current: ViewCallbacks },
  pending: { current: Promise<void> | null },
  onStart?: () => void,
) {
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const el = ref.current;
    if (!el) return;
    const st = props.playState;
    if (st !== "playing" && !el.paused) {
      const wait = pending.current ?? Promise.resolve();
      wait.finally(() => el.pause());
    } else if (st === "playing" && el.paused) {
      pending.current = startMedia(el, cbRef.current, onStart);
    } else if (props.playOnLoad && st === "ready" && el.paused) {
      pending.current = startMedia(el, cbRef.current, onStart);
    }
    // Follows changes of the play state only; the rest is read as it is then.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.playState]);
  useEffect(() => {
    const el = ref.current;
    if (props.kick && el && el.paused && props.playState !== "paused") pending.current = startMedia(el, cbRef.current, onStart);
    // A click on the play notice retries; nothing else does.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.kick]);
}

/** Whether a newly opened media starts by itself. */
export const startsOnOpen = (playState: string, playOnLoad: boolean) =>
  playState === "playing" || (playOnLoad && playState !== "paused");

/** Starts a media element, passing a refusal on. */
export function startMedia(el: HTMLMediaElement, cb: ViewCallbacks, onStart?: () => void): Promise<void> {
  const p = el.play();
  return (p ?? Promise.resolve()).then(
    () => onStart?.(),
    (e) => cb.onRefused(e),
  );
}

export function VideoView(props: ViewProps) {
  const ref = useRef<HTMLVideoElement>(null);
  const pending = useRef<Promise<void> | null>(null);
  const cbRef = useRef(props.cb);
  cbRef.current = props.cb;
  const stateRef = useRef(props.playState);
  stateRef.current = props.playState;

  useEffect(() => {
    const v = ref.current;
    if (v) v.volume = props.volume;
  }, [props.volume]);

  usePlaySync(ref, props, cbRef, pending);

  useEffect(() => {
    const v = ref.current;
    if (!v) return;
    // Catches a refused autoplay, which the attribute alone would swallow.
    if (startsOnOpen(props.playState, props.playOnLoad) && v.paused) pending.current = startMedia(v, cbRef.current);
    return () => {
      v.pause();
      v.removeAttribute("src");
      v.load();
    };
    // Once, when the view opens: later play states are followed by usePlaySync.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return (
    <video
      ref={ref}
      class="videoplayer"
      src={props.record.mediaUrl}
      controls={props.showControls}
      autoplay={props.playOnLoad && props.playState !== "paused"}
      width={props.width}
      height={props.height}
      onPlay={() => cbRef.current.onStarted()}
      onPlaying={() => cbRef.current.onPlaying()}
      onPause={() => cbRef.current.onPause()}
      onEnded={() => cbRef.current.onEnded()}
      onError={(e) => cbRef.current.onError(e.currentTarget as HTMLVideoElement)}
      onCanPlay={(e) => {
        cbRef.current.onCanPlay();
        const v = e.currentTarget as HTMLVideoElement;
        if (v.paused && stateRef.current !== "paused") cbRef.current.onPause();
      }}
    />
  );
}
