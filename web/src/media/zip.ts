// Reads zip archives in the page: stored, deflate, bzip2 and zstd entries.
import { Unzip, UnzipInflate, UnzipPassThrough, type UnzipDecoder, type AsyncFlateStreamHandler } from "fflate";
import { decompress as unzstd } from "fzstd";
import bzip2 from "unbzip2-stream/lib/bzip2.js";
import bitIterator from "unbzip2-stream/lib/bit_iterator.js";

export const METHOD_STORED = 0;
export const METHOD_DEFLATE = 8;
export const METHOD_BZIP2 = 12;
export const METHOD_ZSTD = 93;

/** Grows as bytes are appended; the decoders write one byte at a time. */
class ByteSink {
  private buf: Uint8Array<ArrayBuffer>;
  length = 0;
  constructor(hint: number) {
    this.buf = new Uint8Array(Math.max(hint, 1024));
  }
  push = (b: number) => {
    if (this.length === this.buf.length) {
      const bigger = new Uint8Array(this.buf.length * 2);
      bigger.set(this.buf);
      this.buf = bigger;
    }
    this.buf[this.length++] = b;
  };
  bytes(): Uint8Array<ArrayBuffer> {
    return this.buf.subarray(0, this.length);
  }
}

/** Decodes bzip2 data (one or more concatenated streams). */
export function bunzip2(input: Uint8Array, sizeHint = 0): Uint8Array<ArrayBuffer> {
  let given = false;
  const bits = bitIterator(() => {
    if (given) throw new Error("bzip2 data ends early");
    given = true;
    return input;
  });
  const out = new ByteSink(sizeHint || input.length * 4);
  do {
    const level = bzip2.header(bits);
    const size = 100000 * level;
    const work = new Int32Array(size);
    let crc: number | null = 0;
    while (crc !== null) crc = bzip2.decompress(bits, out.push, work, size, crc);
  } while (bits.bytesRead < input.length);
  return out.bytes();
}

/** A decoder that collects an entry's compressed bytes and decodes them at the end. */
function wholeEntryDecoder(compression: number, decode: (data: Uint8Array, size: number) => Uint8Array<ArrayBuffer>) {
  return class implements UnzipDecoder {
    static compression = compression;
    ondata: AsyncFlateStreamHandler = () => {};
    private chunks: Uint8Array[] = [];
    constructor(_name: string, _size?: number, private originalSize = 0) {}
    push(chunk: Uint8Array, final: boolean) {
      if (chunk.length) this.chunks.push(chunk.slice());
      if (!final) return;
      let out: Uint8Array<ArrayBuffer>;
      try {
        out = decode(concat(this.chunks), this.originalSize);
      } catch (e) {
        const failure = Object.assign(new Error(e instanceof Error ? e.message : String(e)), { code: -1 });
        this.ondata(failure, new Uint8Array(0), true);
        return;
      }
      this.ondata(null, out, true);
    }
  };
}

function concat(chunks: Uint8Array[]): Uint8Array {
  if (chunks.length === 1) return chunks[0];
  const out = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

const UnzipBzip2 = wholeEntryDecoder(METHOD_BZIP2, (d, size) => bunzip2(d, size));
const UnzipZstd = wholeEntryDecoder(METHOD_ZSTD, (d, size) => {
  const out = unzstd(d, size ? new Uint8Array(size) : undefined);
  return out.buffer instanceof ArrayBuffer ? (out as Uint8Array<ArrayBuffer>) : out.slice();
});

const METHODS = new Set([METHOD_STORED, METHOD_DEFLATE, METHOD_BZIP2, METHOD_ZSTD]);

export interface ZipListing {
  /** Paths of every file entry, in archive order. */
  names: string[];
  /** The contents of the entries that were asked for. */
  files: Map<string, Uint8Array>;
}

/**
 * Reads an archive, decoding only the entries that `wanted` picks by path.
 * Throws when the archive or one of the wanted entries cannot be read.
 */
export function readZip(bytes: Uint8Array, wanted: (path: string) => boolean): ZipListing {
  const names: string[] = [];
  const files = new Map<string, Uint8Array>();
  const failures: string[] = [];
  const unzip = new Unzip((file) => {
    if (file.name.endsWith("/")) return;
    names.push(file.name);
    if (!wanted(file.name)) return;
    if (!METHODS.has(file.compression)) {
      failures.push(`${file.name}: unknown compression method ${file.compression}`);
      return;
    }
    const chunks: Uint8Array[] = [];
    file.ondata = (err, data, final) => {
      if (err) {
        failures.push(`${file.name}: ${err.message}`);
        return;
      }
      if (data.length) chunks.push(data);
      if (final) files.set(file.name, concat(chunks));
    };
    file.start();
  });
  unzip.register(UnzipPassThrough);
  unzip.register(UnzipInflate);
  unzip.register(UnzipBzip2);
  unzip.register(UnzipZstd);
  unzip.push(bytes, true);
  if (failures.length) throw new Error(failures.join("; "));
  if (!names.length) throw new Error("no entries");
  return { names, files };
}
