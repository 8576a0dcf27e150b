import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import type { MediaRecord } from "../media/media";
import { stageElements, type MediaKind } from "./mediaElements";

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
  /** Set by the view to what starts its song; the stage calls it inside the click on its play notice. */
  starter: { current: (() => void) | null };
  cb: ViewCallbacks;
}

type MediaHandlers = Partial<Record<keyof HTMLMediaElementEventMap, (el: HTMLMediaElement) => void>>;

/**
 * Puts the page's media element of a kind into the holder while the view is open, and passes
 * its events to the handlers of the latest render. The element comes to the view empty; the
 * view hears it from its own source's loadstart on, so an event still queued for the song
 * before (a pause, an error) never reaches it. When the view closes the element is emptied.
 */
export function useStageElement<K extends MediaKind>(kind: K, holder: { current: HTMLElement | null }, handlers: MediaHandlers): HTMLElementTagNameMap[K] {
  const el = stageElements().element(kind) as HTMLElementTagNameMap[K];
  const on = useRef(handlers);
  on.current = handlers;
  useLayoutEffect(() => {
    const elements = stageElements();
    elements.hold(el);
    holder.current?.appendChild(el);
    let live = false;
    const types = ["loadstart", ...Object.keys(on.current)] as (keyof HTMLMediaElementEventMap)[];
    const listeners = types.map((type) => {
      const f = () => {
        if (type === "loadstart") live = true;
        if (live) on.current[type]?.(el);
      };
      el.addEventListener(type, f);
      return () => el.removeEventListener(type, f);
    });
    return () => {
      for (const off of listeners) off();
      el.pause();
      el.removeAttribute("src");
      el.load();
      el.remove();
      elements.release(el);
    };
  }, [el, holder]);
  return el;
}

/**
 * Keeps a media element in step with the session's play state after it opened:
 * a state other than "playing" pauses it, "playing" starts it, and with play on load a
 * "ready" session starts it too. A click on the play notice retries a refused start at
 * once, inside the click, through the stage's starter.
 */
export function usePlaySync(
  el: HTMLMediaElement,
  props: Pick<ViewProps, "playState" | "playOnLoad" | "starter">,
  cbRef: { current: ViewCallbacks },
  pending: { current: Promise<void> | null },
  onStart?: () => void,
) {
  const first = useRef(true);
  const stateRef = useRef(props.playState);
  stateRef.current = props.playState;
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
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
  const { starter } = props;
  useEffect(() => {
    const start = () => {
      if (el.paused && stateRef.current !== "paused") pending.current = startMedia(el, cbRef.current, onStart);
    };
    starter.current = start;
    return () => {
      if (starter.current === start) starter.current = null;
    };
    // The start reads the latest state through refs; onStart draws with the view's own refs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [el, starter]);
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
  const holder = useRef<HTMLDivElement>(null);
  const pending = useRef<Promise<void> | null>(null);
  const cbRef = useRef(props.cb);
  cbRef.current = props.cb;
  const stateRef = useRef(props.playState);
  stateRef.current = props.playState;

  const v = useStageElement("video", holder, {
    play: () => cbRef.current.onStarted(),
    playing: () => cbRef.current.onPlaying(),
    pause: () => cbRef.current.onPause(),
    ended: () => cbRef.current.onEnded(),
    error: (el) => cbRef.current.onError(el),
    canplay: (el) => {
      cbRef.current.onCanPlay();
      if (el.paused && stateRef.current !== "paused") cbRef.current.onPause();
    },
  });

  useEffect(() => {
    v.volume = props.volume;
  }, [v, props.volume]);

  useEffect(() => {
    v.className = "videoplayer";
    v.controls = props.showControls;
    v.width = props.width;
    v.height = props.height;
  }, [v, props.showControls, props.width, props.height]);

  usePlaySync(v, props, cbRef, pending);

  useEffect(() => {
    const starts = startsOnOpen(props.playState, props.playOnLoad);
    v.autoplay = props.playOnLoad && props.playState !== "paused";
    v.src = props.record.mediaUrl;
    // Catches a refused autoplay, which the attribute alone would swallow.
    if (starts && v.paused) pending.current = startMedia(v, cbRef.current);
    // Once, when the view opens: later play states are followed by usePlaySync.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return <div ref={holder} class="stage-media" />;
}
