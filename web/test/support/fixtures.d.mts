// Types of the fixtures that the unit tests use.
export declare const ZIP_METHODS: { stored: 0; deflate: 8; bzip2: 12; zstd: 93 };
export declare function makeZip(
  files: Record<string, Uint8Array | string>,
  method?: number,
  compress?: (data: Buffer) => Uint8Array,
): Promise<Buffer>;
export declare function makeMp3(seconds: number): Buffer;
export declare const CDG_COLOURS: Record<"background" | "red" | "green", [number, number, number]>;
export declare function makeCdg(seconds: number, tiles: { at: number; row: number; col: number; colour: number }[]): Buffer;
