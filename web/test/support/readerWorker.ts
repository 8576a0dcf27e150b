// Runs the player's readers on the inputs the mutation test sends, in a thread of
// its own that the test can stop when an input never finishes. Answers each input
// with null, or with what went wrong.
import { parentPort } from "node:worker_threads";
import { readZip } from "../../src/media/zip";
import { unpackZipBytes, type MediaRecord } from "../../src/media/media";
import { CdgRenderer } from "../../src/media/cdg";

export type ReaderInput = { reader: "zip" | "cdg"; bytes: Uint8Array };

// The renderer paints into an ImageData, which Node does not have.
class NodeImageData {
  readonly data: Uint8ClampedArray;
  constructor(
    readonly width: number,
    readonly height: number,
  ) {
    this.data = new Uint8ClampedArray(width * height * 4);
  }
}
(globalThis as { ImageData?: unknown }).ImageData ??= NodeImageData;
console.warn = () => {};
console.log = () => {};

const record: MediaRecord = { mediaType: "zipUnchecked", mediaUrl: "http://h/media/p/1", sidecarUrl: null };
const wanted = (p: string) => !p.endsWith(".txt");

function checkZip(bytes: Uint8Array): string | null {
  try {
    const listing = readZip(bytes, wanted);
    for (const [name, data] of listing.files) {
      if (!listing.names.includes(name)) return `file ${name} not listed`;
      if (!(data instanceof Uint8Array)) return `file ${name} is no byte array`;
    }
  } catch (e) {
    // The reader's own refusal is a plain Error with a message; nothing else.
    if (!(e instanceof Error) || e instanceof TypeError || e instanceof RangeError || !e.message) return `readZip threw ${String(e)}`;
  }
  try {
    const out = unpackZipBytes(record, bytes);
    if (typeof out === "string" && out !== "error loading zip" && out !== "Media pair not found") return `unpackZipBytes answered ${out}`;
  } catch (e) {
    return `unpackZipBytes threw ${String(e)}`;
  }
  return null;
}

function checkCdg(bytes: Uint8Array): string | null {
  const cdg = new CdgRenderer(bytes.slice().buffer);
  // Forward, past the end, and back (which replays from the start).
  for (const t of [0.05, 0.3, 2, 0.1]) {
    try {
      const frame = cdg.render(t, { forceKey: true });
      if (frame.imageData.data.length !== 300 * 216 * 4) return `time ${t}: picture of ${frame.imageData.data.length} bytes`;
    } catch (e) {
      return `time ${t}: ${String(e)}`;
    }
  }
  return null;
}

parentPort!.on("message", (input: ReaderInput) => {
  parentPort!.postMessage(input.reader === "zip" ? checkZip(input.bytes) : checkCdg(input.bytes));
});
