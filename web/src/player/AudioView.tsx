// Audio songs: MP3 with CD+G graphics drawn on a canvas, or MP3 alone with the
// media panel in place of the graphics.
import { useEffect, useRef, useState } from "preact/hooks";
import { CdgRenderer } from "../media/index";
import { LATE_START_MS, readiness, remainingLabel, startsOnCue, type StartCue } from "./rules";
import { startMedia, startsOnOpen, usePlaySync, useStageElement, type ViewProps } from "./VideoView";

export const CDG_WIDTH = 300;
export const CDG_HEIGHT = 216;

export function AudioView(props: ViewProps & { graphics: boolean }) {
  const holder = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const cbRef = useRef(props.cb);
  cbRef.current = props.cb;
  const pending = useRef<Promise<void> | null>(null);
  const frame = useRef<number | null>(null);
  const renderer = useRef<CdgRenderer | null>(null);
  const screen = useRef<HTMLCanvasElement | null>(null);
  const started = useRef(false);
  const lateStart = useRef<ReturnType<typeof setTimeout> | null>(null);
  const propsRef = useRef(props);
  propsRef.current = props;
  const [duration, setDuration] = useState(0);
  const [elapsed, setElapsed] = useState(0);
  const [playing, setPlaying] = useState(false);

  const width = props.width || Math.floor(window.innerWidth * 0.78);
  const height = props.height || Math.floor(window.innerHeight * 0.8);

  const draw = (force: boolean) => {
    const r = renderer.current;
    const c = canvasRef.current;
    if (!r || !c) return;
    const f = r.render(a.currentTime || 0, { forceKey: true });
    if (!f.isChanged && !force) return;
    if (!screen.current) {
      screen.current = document.createElement("canvas");
      screen.current.width = CDG_WIDTH;
      screen.current.height = CDG_HEIGHT;
    }
    screen.current.getContext("2d")!.putImageData(f.imageData, 0, 0);
    const ctx = c.getContext("2d")!;
    ctx.clearRect(0, 0, c.width, c.height);
    ctx.imageSmoothingEnabled = false;
    const scale = Math.min(c.width / CDG_WIDTH, c.height / CDG_HEIGHT);
    ctx.drawImage(screen.current, 0, 0, CDG_WIDTH * scale, CDG_HEIGHT * scale);
  };

  const stopDrawing = () => {
    if (frame.current !== null) cancelAnimationFrame(frame.current);
    frame.current = null;
  };
  const startDrawing = () => {
    if (!propsRef.current.graphics || frame.current !== null) return;
    const loop = () => {
      draw(false);
      frame.current = requestAnimationFrame(loop);
    };
    draw(true);
    frame.current = requestAnimationFrame(loop);
  };

  /** Starts the song once, on the first cue that says it can play (see startCue). */
  const cue = (c: StartCue) => {
    if (started.current || !startsOnCue(c, readiness(a, !!propsRef.current.record.objectUrl))) return;
    started.current = true;
    if (lateStart.current !== null) clearTimeout(lateStart.current);
    const p = propsRef.current;
    if (a.paused && startsOnOpen(p.playState, p.playOnLoad)) pending.current = startMedia(a, cbRef.current, startDrawing);
  };

  const a = useStageElement("audio", holder, {
    canplay: () => {
      cue("canplay");
      // An engine that never tells that the song can play through still plays it.
      if (!started.current && lateStart.current === null) lateStart.current = setTimeout(() => cue("late"), LATE_START_MS);
    },
    canplaythrough: () => cue("canplaythrough"),
    progress: () => cue("progress"),
    suspend: () => cue("suspend"),
    stalled: () => cue("stalled"),
    timeupdate: () => {
      const whole = Math.floor(a.currentTime || 0);
      setElapsed((prev) => (prev === whole ? prev : whole));
    },
    loadedmetadata: () => setDuration(a.duration || 0),
    play: () => {
      setPlaying(true);
      startDrawing();
      cbRef.current.onStarted();
    },
    playing: () => cbRef.current.onPlaying(),
    pause: () => {
      setPlaying(false);
      stopDrawing();
      cbRef.current.onPause();
    },
    ended: () => {
      setPlaying(false);
      stopDrawing();
      cbRef.current.onEnded();
    },
    seeked: () => {
      if (propsRef.current.graphics) draw(true);
      setElapsed(Math.floor(a.currentTime || 0));
    },
    error: () => {
      console.error("audio error", a.error?.message, a.error?.code);
      cbRef.current.onError(a);
    },
  });

  useEffect(() => {
    a.preload = "auto";
    a.controls = props.showControls;
  }, [a, props.showControls]);

  // Opening: renderer on the sidecar bytes, then the audio source.
  useEffect(() => {
    if (props.graphics && props.record.sidecar) {
      try {
        renderer.current = new CdgRenderer(props.record.sidecar);
      } catch (e) {
        console.error("CD+G data refused", e);
      }
    }
    a.volume = propsRef.current.volume;
    a.src = props.record.mediaUrl;
    a.load();
    cbRef.current.onCanPlay();
    return () => {
      stopDrawing();
      if (lateStart.current !== null) clearTimeout(lateStart.current);
    };
    // The volume follows by its own effect.
  }, [a, props.graphics, props.record.mediaUrl, props.record.sidecar]);

  useEffect(() => {
    if (props.volume >= 0 && props.volume <= 1) a.volume = props.volume;
  }, [a, props.volume]);

  usePlaySync(a, props, cbRef, pending, startDrawing);

  // Redraw the graphics whenever the canvas is resized.
  useEffect(() => {
    if (props.graphics) draw(true);
    // draw reads the renderer and the canvas through refs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [width, height, props.graphics]);

  useEffect(() => {
    if (!playing) return;
    const t = setInterval(() => setElapsed((e) => e + 1), 1000);
    return () => clearInterval(t);
  }, [playing]);

  const showBar = props.showProgress && !props.showControls && duration >= 2;
  const pct = duration > 0 ? Math.min(100, (elapsed / duration) * 100) : 0;

  return (
    <div class="CdgPlayer">
      {props.graphics ? (
        <canvas ref={canvasRef} class="cdgcanvas" width={width} height={height} />
      ) : (
        <MediaPanel {...props} />
      )}
      <div ref={holder} class="stage-media" />
      {showBar && (
        <div class="Probar-container">
          <div class="Probar" style={{ width: `${pct}%` }} />
          <span class="Probar-label">{remainingLabel(duration, elapsed)}</span>
        </div>
      )}
    </div>
  );
}

/** The panel shown for audio without graphics: the media record and the stage's settings. */
function MediaPanel(props: ViewProps) {
  const { sidecar, objectUrl, ...shown } = props.record;
  return (
    <div class="kplayer">
      <h2>MOCK PLAYER</h2>
      <pre>{JSON.stringify(shown, null, 2)}</pre>
      <table>
        <tbody>
          <tr><td>volume</td><td>{String(props.volume)}</td></tr>
          <tr><td>play state</td><td>{props.playState}</td></tr>
          <tr><td>show controls</td><td>{String(props.showControls)}</td></tr>
          <tr><td>play on load</td><td>{String(props.playOnLoad)}</td></tr>
        </tbody>
      </table>
    </div>
  );
}
