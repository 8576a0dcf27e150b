// The media of one playlist entry, as the stage asks for it: where it is, its archive
// unpacked or its sidecar fetched. Requests that the link failed are made again once it
// is back, a few times; any answer of the server is taken as it is.
import {
  answerErrorText,
  fetchMediaInfo,
  fetchSidecar,
  mediaInfoUrl,
  mediaOrigin,
  releaseMedia,
  retryingFetch,
  rewriteAddresses,
  unpackZip,
  type EntryRef,
  type LinkBack,
  type MediaRecord,
  type MediaServer,
} from "../media/media";
import { ERR_UNSUPPORTED, isPlayable } from "./rules";

export interface MediaSource {
  playerId: string;
  mediaServer: MediaServer;
  originSetting: string;
  /** When a request that the link failed may be made again; none: it is not. */
  linkBack?: LinkBack;
}

/** A playable media record of the entry, or the media-error text of why there is none. */
export type EntryMedia = { record: MediaRecord } | { error: string };

export async function loadEntryMedia(entry: EntryRef, source: MediaSource, fetchFn: typeof fetch = fetch): Promise<EntryMedia> {
  const f = retryingFetch(source.linkBack, fetchFn);
  const answer = await fetchMediaInfo(mediaInfoUrl(source.mediaServer, source.originSetting, source.playerId), entry, source.playerId, f);
  if (answer.kind !== "found" || !answer.data?.currentMedia) return { error: answerErrorText(answer.data) };
  let record = rewriteAddresses(answer.data.currentMedia, mediaOrigin(source.mediaServer, source.originSetting));
  record = record.mediaType === "zipUnchecked" ? await unpackZip(record, f) : await fetchSidecar(record, f);
  if (isPlayable(record.mediaType)) return { record };
  releaseMedia(record);
  return { error: ERR_UNSUPPORTED };
}
