// Media information requests, media addresses and zip archives of the player.
import { readZip, type ZipListing } from "./zip";

export interface MediaServer {
  type: string;
  url?: string;
}

export interface EntryRef {
  id?: string;
  song?: { index?: string; id?: string; [k: string]: unknown };
  [k: string]: unknown;
}

export interface MediaRecord {
  mediaType: string;
  mediaId?: string;
  songId?: string;
  mediaUrl: string;
  sidecarUrl?: string | null;
  sidecarType?: string | null;
  mediaToken?: string | null;
  playlistSongId?: string;
  /** Sidecar bytes fetched or unpacked in the page. */
  sidecar?: ArrayBuffer | null;
  /** Local object address made for unpacked media; released with the record. */
  objectUrl?: string | null;
  [k: string]: unknown;
}

/**
 * Resolves when a request that failed for want of a link is worth making again: once the
 * page's link has come back, or after `pauseMs` with the link up all along (a request can
 * fail on a kept connection whose other end is gone while the page's socket stays up).
 */
export type LinkBack = (pauseMs: number) => Promise<void>;

/**
 * The pauses before each further try of a request that the link failed: a few tries, the
 * last one after the page has had time to find a link that went dead without a word.
 */
export const LINK_RETRY_PAUSES_MS = [1000, 4000, 16000];

/**
 * A fetch whose request is made again, once the link is back, when it fails for want of a
 * link (the fetch itself fails; any answer of the server is final), a few times before the
 * failure is passed on. `onRetry` is told of each further try.
 */
export function retryingFetch(linkBack: LinkBack | undefined, fetchFn: typeof fetch = fetch, onRetry: () => void = () => {}): typeof fetch {
  if (!linkBack) return fetchFn;
  return async (input, init) => {
    for (let tries = 0; ; tries++) {
      try {
        return await fetchFn(input, init);
      } catch (e) {
        if (tries >= LINK_RETRY_PAUSES_MS.length) throw e;
        console.debug("request failed, tried again once the link is back", String(input), e);
        await linkBack(LINK_RETRY_PAUSES_MS[tries]);
        onRetry();
      }
    }
  };
}

export type MediaAnswer = { kind: "found"; data: { currentMedia: MediaRecord; requestId?: string; songId?: string } } | { kind: "error"; data: unknown };

/** Where media information is asked for. */
export function mediaInfoUrl(server: MediaServer | null | undefined, originSetting: string, playerId: string): string {
  const base = !server || server.type === "origin" || !server.url ? originSetting : server.url;
  return (base.endsWith("/") ? base : base + "/") + "mediainfo/" + encodeURIComponent(playerId);
}

/** The origin that media addresses of an answer are prefixed with. */
export function mediaOrigin(server: MediaServer | null | undefined, originSetting: string): string {
  if (!server || server.type === "origin" || !server.url) return originSetting.replace(/\/+$/, "");
  try {
    return new URL(server.url).origin;
  } catch {
    return originSetting.replace(/\/+$/, "");
  }
}

export function mediaInfoBody(entry: EntryRef, playerId: string) {
  return {
    playlistId: playerId,
    playlistSongId: entry?.id ?? "",
    songIndex: entry?.song?.index ?? "",
    songId: entry?.song?.id ?? "",
    playerId,
    requestId: entry?.id ?? "",
  };
}

/** Asks the media server how to play one entry; never throws. */
export async function fetchMediaInfo(url: string, entry: EntryRef, playerId: string, fetchFn: typeof fetch = fetch): Promise<MediaAnswer> {
  let res: Response;
  try {
    res = await fetchFn(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(mediaInfoBody(entry, playerId)),
    });
  } catch {
    return { kind: "error", data: "error" };
  }
  if (res.status === 404) return { kind: "error", data: "notFound" };
  let body: unknown;
  try {
    body = await res.json();
  } catch {
    return { kind: "error", data: "error" };
  }
  if (res.ok) return body as MediaAnswer;
  if (typeof body === "string") return { kind: "error", data: body };
  if (body && typeof body === "object") return body as MediaAnswer;
  return { kind: "error", data: "error" };
}

/** Rewrites the relative addresses of a "found" answer onto the media origin. */
export function rewriteAddresses(media: MediaRecord, origin: string): MediaRecord {
  const mediaUrl = origin + media.mediaUrl;
  return { ...media, mediaUrl, sidecarUrl: media.sidecarUrl ? mediaUrl + "?sidecar" : media.sidecarUrl ?? null };
}

/** The error text of an "error" answer. */
export function answerErrorText(data: unknown): string {
  if (typeof data === "string") return data;
  if (data && typeof data === "object") {
    const d = data as { error?: unknown; mediaNotSupported?: unknown };
    if (typeof d.error === "string") return d.error;
    if (d.mediaNotSupported) return String(d.mediaNotSupported);
  }
  return "mediaNotSupported";
}

export type PairKind = "mp4" | "zipMp3Cdg" | "zipMp3Ass" | "mp3";
export interface ZipPair {
  media: string;
  sidecar: string;
  kind: PairKind;
}

function extOf(path: string): string {
  const i = path.lastIndexOf(".");
  return i < 0 ? "" : path.slice(i + 1).toLowerCase();
}

/** Picks the media and sidecar entries of an archive from its entry paths. */
export function pairZipEntries(paths: string[]): ZipPair | null {
  let media: string | null = null;
  let sidecar: string | null = null;
  for (const p of paths) {
    if (p.endsWith("/")) continue;
    const ext = extOf(p);
    if (ext === "mp3" || ext === "mp4") media = p;
    else if (ext === "cdg" || ext === "ass") sidecar = p;
  }
  if (!media || !sidecar) return null;
  const m = extOf(media);
  const s = extOf(sidecar);
  let kind: PairKind = "mp3";
  if (m === "mp4") kind = "mp4";
  else if (s === "cdg") kind = "zipMp3Cdg";
  else if (s === "ass") kind = "zipMp3Ass";
  return { media, sidecar, kind };
}

const PAIR_EXTENSIONS = new Set(["mp3", "mp4", "cdg", "ass"]);

/** Why an archive could not be unpacked. */
export type ZipFailure = "error fetching zip" | "error loading zip" | "Media pair not found";

/** Unpacks an archive's media pair from its bytes; a failure text when it cannot. */
export function unpackZipBytes(media: MediaRecord, bytes: Uint8Array): MediaRecord | ZipFailure {
  let listing: ZipListing;
  try {
    listing = readZip(bytes, (p) => PAIR_EXTENSIONS.has(extOf(p)));
  } catch (e) {
    console.warn("error loading zip", e);
    return "error loading zip";
  }
  const pair = pairZipEntries(listing.names);
  const mediaBytes = pair && listing.files.get(pair.media);
  const sidecarBytes = pair && listing.files.get(pair.sidecar);
  if (!pair || !mediaBytes || !sidecarBytes) return "Media pair not found";
  const sidecar = sidecarBytes.slice().buffer;
  const out: MediaRecord = { ...media, sidecarUrl: null, sidecar };
  if (pair.kind === "zipMp3Cdg") {
    const url = URL.createObjectURL(new Blob([mediaBytes.slice()], { type: "audio/mpeg" }));
    out.mediaType = "mp3";
    out.sidecarType = "cdg";
    out.mediaUrl = url;
    out.objectUrl = url;
  }
  return out;
}

/** Unpacks a zip archive's media pair; on failure the record comes back unchanged. */
export async function unpackZip(media: MediaRecord, fetchFn: typeof fetch = fetch): Promise<MediaRecord> {
  let bytes: Uint8Array;
  try {
    const res = await fetchFn(media.mediaUrl);
    if (!res.ok) throw new Error(String(res.status));
    bytes = new Uint8Array(await res.arrayBuffer());
  } catch (e) {
    console.warn("error fetching zip", e);
    return media;
  }
  const out = unpackZipBytes(media, bytes);
  if (typeof out === "string") {
    console.warn(out);
    return media;
  }
  return out;
}

/** Fetches a CD+G sidecar once and keeps its bytes with the record. */
export async function fetchSidecar(media: MediaRecord, fetchFn: typeof fetch = fetch): Promise<MediaRecord> {
  if (media.sidecarType !== "cdg" || media.sidecar || !media.sidecarUrl) return media;
  try {
    const res = await fetchFn(media.sidecarUrl);
    if (!res.ok) throw new Error(String(res.status));
    return { ...media, sidecar: await res.arrayBuffer(), sidecarUrl: null };
  } catch (e) {
    console.warn("error fetching sidecar", e);
    return media;
  }
}

export function releaseMedia(media: MediaRecord | null | undefined): void {
  if (media?.objectUrl) {
    try {
      URL.revokeObjectURL(media.objectUrl);
    } catch {
      /* nothing to release */
    }
  }
}

/** A media element's failure that the link caused: its source is loaded again. */
export const RELOAD = "reload";

/**
 * What a media element that failed on `url` calls for: "mediaNotFound" when the address
 * answers 404; RELOAD when the link failed it (the element said its network failed, or the
 * address answered only once the link was back) and the file answers now; otherwise
 * "media not supported" (a file the browser cannot decode, or an address that cannot be
 * reached).
 */
export async function mediaElementFailure(url: string, networkFailed: boolean, fetchFn: typeof fetch = fetch, linkBack?: LinkBack): Promise<string> {
  if (/^https?:/.test(url)) {
    let linkFailed = networkFailed;
    try {
      // A plain GET, its body dropped at once: a header of our own (a range) would
      // make it a request that the server's CORS answers refuse to a page of another
      // origin, the desktop's player window among them.
      const res = await retryingFetch(linkBack, fetchFn, () => (linkFailed = true))(url);
      await res.body?.cancel();
      if (res.status === 404) return "mediaNotFound";
      if (linkFailed && res.ok) return RELOAD;
    } catch {
      /* unreachable: not supported */
    }
  }
  return "media not supported";
}
