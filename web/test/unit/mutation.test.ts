// The player's readers on damaged input: seeded random mutations of good archives
// and good CD+G graphics. Each reader either answers or fails with its own error;
// none throws anything else (a read past a buffer shows as a TypeError) or hangs.
// The readers run in a worker thread, which is stopped when an input does not
// finish. A failing case names its seed and round, which replay it.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildSync } from "esbuild";
import { fileURLToPath } from "node:url";
import { Worker } from "node:worker_threads";
import { makeCdg, makeMp3, makeZip, ZIP_METHODS } from "../support/fixtures.mjs";
import type { ReaderInput } from "../support/readerWorker";

/** A small fast generator (mulberry32), so every run tries the same inputs. */
function random(seed: number) {
  let s = seed >>> 0;
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { next, int: (n: number) => Math.floor(next() * n) };
}

const INTERESTING = [0, 1, 0x7f, 0x80, 0xff, 0x3f, 0x09, 0x14, 0x18];

/** One to four mutations: bit flips, byte sets, 32-bit sizes, cuts, copies and splices. */
function mutate(input: Uint8Array, r: ReturnType<typeof random>, others: Uint8Array[]): Uint8Array {
  let b = input.slice();
  const rounds = 1 + r.int(4);
  for (let k = 0; k < rounds; k++) {
    const at = b.length ? r.int(b.length) : 0;
    switch (r.int(7)) {
      case 0:
        if (b.length) b[at] ^= 1 << r.int(8);
        break;
      case 1:
        if (b.length) b[at] = INTERESTING[r.int(INTERESTING.length)];
        break;
      case 2: {
        // A size field made large, small or off by one.
        const v = [0xffffffff, 0x7fffffff, 0, 1, b.length + 1][r.int(5)];
        for (let i = 0; i < 4 && at + i < b.length; i++) b[at + i] = (v >>> (8 * i)) & 0xff;
        break;
      }
      case 3:
        b = b.slice(0, at);
        break;
      case 4: {
        const len = r.int(64);
        b = Uint8Array.from([...b.subarray(0, at), ...b.subarray(at + len)]);
        break;
      }
      case 5: {
        const from = r.int(b.length || 1);
        const piece = b.slice(from, from + r.int(64));
        b = Uint8Array.from([...b.subarray(0, at), ...piece, ...b.subarray(at)]);
        break;
      }
      default: {
        const other = others[r.int(others.length)];
        const from = r.int(other.length || 1);
        b = Uint8Array.from([...b.subarray(0, at), ...other.subarray(from, from + r.int(256))]);
        break;
      }
    }
  }
  return b;
}

function describeCase(seed: number, round: number, bytes: Uint8Array) {
  return `seed ${seed}, round ${round}, ${bytes.length} bytes`;
}

// Generous: a loaded machine is slow, but a reader that loops never answers.
const ANSWER_WITHIN_MS = 30_000;

/** The readers' thread, built from the sources as the page build would. */
class Readers {
  private readonly code: string;
  private worker: Worker;
  constructor() {
    const entry = fileURLToPath(new URL("../support/readerWorker.ts", import.meta.url));
    const built = buildSync({ entryPoints: [entry], bundle: true, platform: "node", format: "cjs", write: false, logLevel: "silent" });
    this.code = built.outputFiles[0].text;
    this.worker = new Worker(this.code, { eval: true });
  }
  /** What went wrong with the input, or null; "no answer" when it never finishes. */
  check(input: ReaderInput): Promise<string | null> {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.worker.removeAllListeners("message");
        resolve(`no answer within ${ANSWER_WITHIN_MS} ms`);
      }, ANSWER_WITHIN_MS);
      this.worker.once("message", (answer: string | null) => {
        clearTimeout(timer);
        resolve(answer);
      });
      this.worker.postMessage(input);
    });
  }
  stop() {
    return this.worker.terminate();
  }
  /** A fresh thread in place of one stuck on an input. */
  async restart() {
    await this.worker.terminate();
    this.worker = new Worker(this.code, { eval: true });
  }
}

let readers: Readers;
beforeAll(() => {
  readers = new Readers();
});
afterAll(async () => {
  await readers.stop();
});

async function runMutations(reader: ReaderInput["reader"], seeds: Uint8Array[], seed: number, rounds: number) {
  const r = random(seed);
  for (let round = 0; round < rounds; round++) {
    const bytes = mutate(seeds[r.int(seeds.length)], r, seeds);
    const failure = await readers.check({ reader, bytes });
    // A thread stuck on an input is replaced, so the other cases still run.
    if (failure?.startsWith("no answer")) await readers.restart();
    expect(failure, describeCase(seed, round, bytes)).toBeNull();
  }
}

const TEST_TIMEOUT_MS = 300_000;

describe("the zip reader on damaged archives", () => {
  const seeds: Uint8Array[] = [];
  beforeAll(async () => {
    const cdg = makeCdg(0.2, [{ at: 10, row: 2, col: 5, colour: 1 }]);
    const mp3 = makeMp3(0.2);
    for (const method of Object.values(ZIP_METHODS)) {
      seeds.push(new Uint8Array(await makeZip({ "a/Song.mp3": mp3, "a/Song.cdg": cdg, "notes.txt": "skip" }, method)));
    }
    seeds.push(new Uint8Array(await makeZip({ "dir/": "", "x.mp4": "m", "x.ass": "s" }, ZIP_METHODS.stored)));
  });

  it.each([1, 2, 3, 4])("reads or refuses every mutation (seed %i)", (seed) => runMutations("zip", seeds, seed, 500), TEST_TIMEOUT_MS);
});

const CDG_PACKET = 24;

/** A packet of one instruction with the given data bytes. */
function cdgPacket(instruction: number, data: number[]): Uint8Array {
  const p = new Uint8Array(CDG_PACKET);
  p[0] = 0x09;
  p[1] = instruction;
  p.set(data.slice(0, 16), 4);
  return p;
}

describe("the CD+G renderer on damaged graphics", () => {
  const seeds: Uint8Array[] = [];
  beforeAll(() => {
    seeds.push(new Uint8Array(makeCdg(1, [{ at: 10, row: 2, col: 5, colour: 1 }, { at: 200, row: 15, col: 40, colour: 2 }])));
    // Every instruction the renderer knows: presets, tiles (plain and XOR), scrolls
    // (fill and wrap), the key colour and both colour tables.
    const all = [1, 2, 6, 20, 24, 28, 30, 31, 38].map((i) => cdgPacket(i, [3, 0x25, 0x2b, 0x3f, ...new Array(12).fill(0x2a)]));
    const packets = new Uint8Array(all.length * CDG_PACKET * 4);
    for (let k = 0; k < 4; k++) all.forEach((p, i) => packets.set(p, (k * all.length + i) * CDG_PACKET));
    seeds.push(packets);
  });

  it.each([1, 2, 3])("draws every mutation at any time (seed %i)", (seed) => runMutations("cdg", seeds, seed, 300), TEST_TIMEOUT_MS);

  it("goes on drawing graphics that scroll with no border colour", async () => {
    // A memory preset clears the border colour; a scroll then moves the screen.
    const bytes = new Uint8Array(CDG_PACKET * 40);
    bytes.set(cdgPacket(1, [2]), 0);
    bytes.set(cdgPacket(20, [0, 0x21, 0x25]), CDG_PACKET * 10);
    expect(await readers.check({ reader: "cdg", bytes })).toBeNull();
  });
});
