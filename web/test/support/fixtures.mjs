// Small media files for the tests, made on the fly.
import { execFileSync } from "node:child_process";
import zlib from "node:zlib";
import { Zip, zipSync } from "fflate";

/** MPEG-1 Layer III at 128 kbit/s, 44.1 kHz, mono: frames of silence. */
export function makeMp3(seconds) {
  const frameBytes = 417; // 144 * 128000 / 44100, no padding
  const frames = Math.ceil((seconds * 44100) / 1152);
  const out = new Uint8Array(frameBytes * frames);
  for (let i = 0; i < frames; i++) {
    const o = i * frameBytes;
    out[o] = 0xff;
    out[o + 1] = 0xfb;
    out[o + 2] = 0x90;
    out[o + 3] = 0xc0;
  }
  return Buffer.from(out);
}

const CDG_COMMAND = 0x09;

function packet(instruction, data) {
  const p = new Uint8Array(24);
  p[0] = CDG_COMMAND;
  p[1] = instruction;
  p.set(data.slice(0, 16), 4);
  return p;
}

function colour(r, g, b) {
  return [((r & 15) << 2) | ((g & 15) >> 2), ((g & 3) << 4) | (b & 15)];
}

export const CDG_COLOURS = { background: [0, 0, 0], red: [255, 0, 0], green: [0, 255, 0] };

/**
 * CD+G graphics: the screen is preset to colour 0 (the background), the colour
 * table gives 1 red and 2 green, and each tile is drawn at its packet number.
 * tiles: [{ at: packetNumber, row, col, colour }]
 */
export function makeCdg(seconds, tiles) {
  const count = Math.ceil(seconds * 300);
  const out = new Uint8Array(count * 24);
  const put = (i, p) => out.set(p, i * 24);
  put(0, packet(1, [0, 0]));
  put(1, packet(30, [...colour(0, 0, 0), ...colour(15, 0, 0), ...colour(0, 15, 0), ...colour(0, 0, 15), ...new Array(8).fill(0)]));
  for (const t of tiles) put(t.at, packet(6, [0, t.colour, t.row, t.col, ...new Array(12).fill(0x3f)]));
  return Buffer.from(out);
}

export const ZIP_METHODS = { stored: 0, deflate: 8, bzip2: 12, zstd: 93 };

const COMPRESSORS = {
  [ZIP_METHODS.bzip2]: (b) => execFileSync("bzip2", ["-c", "-9"], { input: b }),
  [ZIP_METHODS.zstd]: (b) => execFileSync("zstd", ["-c", "-q"], { input: b }),
};

/**
 * A zip archive of the files, every entry stored with one method. Stored and deflate
 * entries carry their sizes in the local headers; bzip2, zstd and any other method are
 * written as a stream, with data descriptors (`compress` makes an unknown method's bytes).
 */
export async function makeZip(files, method = ZIP_METHODS.deflate, compress = COMPRESSORS[method]) {
  const entries = Object.entries(files).map(([name, data]) => [name, typeof data === "string" ? Buffer.from(data) : Buffer.from(data)]);
  if (method === ZIP_METHODS.stored || method === ZIP_METHODS.deflate) {
    const level = method === ZIP_METHODS.stored ? 0 : 6;
    return Buffer.from(zipSync(Object.fromEntries(entries.map(([n, d]) => [n, [d, { level }]]))));
  }
  const chunks = [];
  const zip = new Zip((err, data) => {
    if (err) throw err;
    chunks.push(data);
  });
  for (const [name, data] of entries) {
    const packed = compress(data);
    const file = { filename: name, size: data.length, crc: zlib.crc32(data), compression: method, ondata: null };
    zip.add(file);
    file.ondata(null, new Uint8Array(packed), true);
  }
  zip.end();
  return Buffer.concat(chunks);
}

const GST_ELEMENTS = ["videotestsrc", "x264enc", "h264parse", "audiotestsrc", "avenc_aac", "aacparse", "mp4mux"];

/** Why an H.264/AAC MP4 cannot be made here, or false when it can. */
export function h264Mp4Missing() {
  const missing = GST_ELEMENTS.filter((e) => {
    try {
      execFileSync("gst-inspect-1.0", ["--exists", e], { stdio: "ignore" });
      return false;
    } catch {
      return true;
    }
  });
  return missing.length ? `no GStreamer ${missing.join(", ")} (gstreamer1.0-tools, -plugins-ugly and -libav; scripts/install-deps.sh installs them)` : false;
}

/**
 * An MP4 of H.264 video (main profile, 320x240, 25 frames a second) and AAC sound (silence,
 * 44.1 kHz stereo), the codecs of most karaoke videos, made with GStreamer's encoders.
 */
export function makeH264Mp4(seconds, file) {
  const pipeline = [
    "videotestsrc", `num-buffers=${Math.round(seconds * 25)}`, "!", "video/x-raw,width=320,height=240,framerate=25/1", "!",
    "x264enc", "bitrate=200", "!", "video/x-h264,profile=main", "!", "h264parse", "!", "mp4mux", "faststart=true", "name=mux", "!", "filesink", `location=${file}`,
    "audiotestsrc", "wave=silence", `num-buffers=${Math.ceil((seconds * 44100) / 1024)}`, "!", "audio/x-raw,rate=44100,channels=2", "!", "avenc_aac", "!", "aacparse", "!", "mux.",
  ];
  execFileSync("gst-launch-1.0", ["-q", ...pipeline], { stdio: ["ignore", "ignore", "pipe"] });
  return file;
}
