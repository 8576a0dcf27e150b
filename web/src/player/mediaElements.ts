// The stage's media elements: one audio and one video element for the page's whole life,
// handed to each song in turn. Some browsers (WebKit's) let an element start sound only
// once a play() has been made on that element inside a user gesture; a new element per
// song would then ask the host for a click at every song. The first gesture of the page
// (the sign-in click, a click on the play notice) unlocks every element that holds no
// song, and the held one is started by the stage in that same gesture.

export type MediaKind = "audio" | "video";
const KINDS: readonly MediaKind[] = ["audio", "video"];

/** What the elements need of a media element. */
export interface Playable {
  play(): Promise<void> | undefined | void;
  pause(): void;
}

export class MediaElements<E extends Playable = HTMLMediaElement> {
  private readonly made = new Map<MediaKind, E>();
  private readonly held = new Set<E>();
  private readonly unlocked = new Set<E>();

  constructor(private readonly make: (kind: MediaKind) => E) {}

  /** The element of a kind, made on first use. */
  element(kind: MediaKind): E {
    let el = this.made.get(kind);
    if (!el) {
      el = this.make(kind);
      this.made.set(kind, el);
    }
    return el;
  }

  /** A view plays its song on the element until it lets it go. */
  hold(el: E): void {
    this.held.add(el);
  }

  release(el: E): void {
    this.held.delete(el);
  }

  /**
   * Runs inside a user gesture's event: a play() at once paused on each element that holds
   * no song and was not unlocked before. Nothing starts; a held element is left to its view.
   */
  gesture(): void {
    for (const kind of KINDS) {
      const el = this.element(kind);
      if (this.held.has(el) || this.unlocked.has(el)) continue;
      this.unlocked.add(el);
      let started: Promise<void> | undefined | void;
      try {
        started = el.play();
      } catch {
        // An engine that throws here has no gesture rule to satisfy.
      }
      el.pause();
      // The pause interrupts the start it was made for.
      if (started) started.catch(() => {});
    }
  }
}

let page: MediaElements | null = null;

/** The page's media elements. */
export function stageElements(): MediaElements {
  page ??= new MediaElements((kind) => document.createElement(kind));
  return page;
}

/** Unlocks the page's idle media elements at every click or key press on the page. */
export function unlockOnGestures(target: EventTarget): void {
  const onGesture = () => stageElements().gesture();
  for (const type of ["click", "keydown"]) target.addEventListener(type, onGesture, { capture: true });
}
