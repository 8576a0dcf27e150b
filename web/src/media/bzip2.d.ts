// Types of the bzip2 block decoder that the unbzip2-stream package ships beside its stream.
declare module "unbzip2-stream/lib/bzip2.js" {
  export type BitReader = ((n: number | null) => number) & { bytesRead: number };
  const bzip2: {
    header(bits: BitReader): number;
    decompress(bits: BitReader, out: (byte: number) => void, buf: Int32Array, bufsize: number, streamCRC: number | null): number | null;
  };
  export default bzip2;
}

declare module "unbzip2-stream/lib/bit_iterator.js" {
  import type { BitReader } from "unbzip2-stream/lib/bzip2.js";
  export default function bitIterator(next: () => Uint8Array | undefined): BitReader;
}
