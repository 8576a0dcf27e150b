import { describe, expect, it } from "vitest";
import { makeZip, ZIP_METHODS } from "../support/fixtures.mjs";
import { bunzip2, readZip } from "../../src/media/zip";
import { unpackZipBytes, type MediaRecord } from "../../src/media/media";

const song = Buffer.alloc(200_000, 0x55);
song.write("ID3 and then some", 1000);
const wantAll = () => true;

describe("zip reader", () => {
  it.each(Object.entries(ZIP_METHODS))("reads %s entries", async (_, method) => {
    const zip = await makeZip({ "a/Song.mp3": song, "a/Song.cdg": "graphics", "notes.txt": "skip me" }, method);
    const r = readZip(new Uint8Array(zip), (p) => !p.endsWith(".txt"));
    expect(r.names).toEqual(["a/Song.mp3", "a/Song.cdg", "notes.txt"]);
    expect(Buffer.from(r.files.get("a/Song.mp3")!).equals(song)).toBe(true);
    expect(Buffer.from(r.files.get("a/Song.cdg")!).toString()).toBe("graphics");
    expect(r.files.has("notes.txt")).toBe(false);
  });

  it.each([
    ["an unknown method", () => makeZip({ "a.mp3": "x" }, 14, (d) => d), /unknown compression method 14/],
    ["bzip2 entries that do not decode", () => makeZip({ "a.mp3": "x" }, ZIP_METHODS.bzip2, () => Buffer.from("BZh9 not really")), /a\.mp3/],
    ["zstd entries that do not decode", () => makeZip({ "a.mp3": "x" }, ZIP_METHODS.zstd, () => Buffer.from("garbage")), /a\.mp3/],
    ["bytes that are no archive", async () => Buffer.from("not a zip at all"), /no entries/],
  ])("refuses %s", async (_, make, err) => {
    const zip = await make();
    expect(() => readZip(new Uint8Array(zip), wantAll)).toThrow(err);
  });

  it("skips entries that are not asked for, whatever their method", async () => {
    const zip = await makeZip({ "cover.jpg": "x" }, 14, (d) => d);
    expect(readZip(new Uint8Array(zip), () => false).names).toEqual(["cover.jpg"]);
  });

  it("decodes concatenated bzip2 streams and refuses a cut one", async () => {
    const { execFileSync } = await import("node:child_process");
    const part = (t: string) => execFileSync("bzip2", ["-c"], { input: t });
    expect(Buffer.from(bunzip2(new Uint8Array(Buffer.concat([part("one "), part("two")])))).toString()).toBe("one two");
    const whole = part("a".repeat(1000) + "b".repeat(1000));
    expect(() => bunzip2(new Uint8Array(whole.subarray(0, whole.length - 6)))).toThrow();
  });
});

describe("unpacking an archive's media pair", () => {
  const record: MediaRecord = { mediaType: "zipUnchecked", mediaUrl: "http://h/media/p/1", sidecarUrl: "http://h/media/p/1?sidecar" };
  it.each([
    ["MP3 and CD+G", { "s.mp3": "m", "s.cdg": "c" }, { mediaType: "mp3", sidecarType: "cdg", sidecarUrl: null }],
    ["MP4 and CD+G keeps the archive's kind", { "s.mp4": "m", "s.cdg": "c" }, { mediaType: "zipUnchecked", sidecarUrl: null }],
    ["no pair", { "s.mp3": "m", "s.txt": "c" }, "Media pair not found"],
  ])("%s", async (_, files, want) => {
    const out = unpackZipBytes(record, new Uint8Array(await makeZip(files)));
    if (typeof want === "string") expect(out).toBe(want);
    else expect(out).toMatchObject(want);
  });
  it("an archive that cannot be read", () => {
    expect(unpackZipBytes(record, new Uint8Array([1, 2, 3]))).toBe("error loading zip");
  });
});
