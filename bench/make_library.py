#!/usr/bin/env python3
"""Writes a karaoke library for scan_bench.sh.

  make_library.py FOLDER [--pairs 2000] [--zips 200] [--seconds 180]

Each pair is "Artist A - Song N.mp3" with "Artist A - Song N.cdg" beside it,
twenty songs to an artist folder. The MP3 is 128 kbit/s MPEG 1 layer III at
44.1 kHz with an ID3v2.3 tag; its frames carry random bytes (as compressed audio
does), and every other file starts with an "Info" header that counts its frames,
as encoders write it, so that both ways of finding the playing time are met. The
CD+G files have the size of their song's playing time but are left sparse: the
scan never reads them. Each zip holds one MP3 and its CD+G, deflated.
"""

import argparse
import os
import random
import struct
import zipfile

FRAME_HEADER = bytes([0xFF, 0xFB, 0x90, 0x00])  # MPEG 1, layer III, 128 kbit/s, 44.1 kHz
FRAME_BYTES = 144 * 128000 // 44100  # 417
SAMPLES_PER_FRAME = 1152
CDG_BYTES_PER_SECOND = 300 * 24


def id3_tag(artist, title, padding=1024):
    body = b""
    for frame_id, text in ((b"TPE1", artist), (b"TIT2", title)):
        data = b"\x00" + text.encode("latin-1")
        body += frame_id + struct.pack(">I", len(data)) + b"\x00\x00" + data
    body += bytes(padding)
    n = len(body)
    size = bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])
    return b"ID3\x03\x00\x00" + size + body


def mp3(artist, title, seconds, info_header, rng):
    frames = seconds * 44100 // SAMPLES_PER_FRAME
    body = FRAME_BYTES - 4
    noise = rng.randbytes(frames * body)
    parts = [id3_tag(artist, title)]
    if info_header:
        first = bytearray(FRAME_HEADER + bytes(body))
        at = 4 + 32  # after the side information of a stereo MPEG 1 frame
        first[at : at + 12] = b"Info" + struct.pack(">II", 1, frames)
        parts.append(bytes(first))
    for i in range(frames):
        parts.append(FRAME_HEADER)
        parts.append(noise[i * body : (i + 1) * body])
    return b"".join(parts)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("folder")
    ap.add_argument("--pairs", type=int, default=2000)
    ap.add_argument("--zips", type=int, default=200)
    ap.add_argument("--seconds", type=int, default=180)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    cdg_bytes = args.seconds * CDG_BYTES_PER_SECOND

    for n in range(args.pairs):
        artist = f"Artist {n // 20:04d}"
        title = f"Song {n:05d}"
        folder = os.path.join(args.folder, artist)
        os.makedirs(folder, exist_ok=True)
        stem = os.path.join(folder, f"{artist} - {title}")
        with open(stem + ".mp3", "wb") as f:
            f.write(mp3(artist, title, args.seconds, n % 2 == 0, rng))
        with open(stem + ".cdg", "wb") as f:
            f.truncate(cdg_bytes)

    zip_folder = os.path.join(args.folder, "Zipped")
    os.makedirs(zip_folder, exist_ok=True)
    for n in range(args.zips):
        artist = f"Zip Artist {n:04d}"
        title = f"Zip Song {n:05d}"
        name = f"{artist} - {title}"
        with zipfile.ZipFile(os.path.join(zip_folder, name + ".zip"), "w",
                             zipfile.ZIP_DEFLATED) as z:
            z.writestr(name + ".mp3", mp3(artist, title, args.seconds, n % 2 == 0, rng))
            z.writestr(name + ".cdg", bytes(cdg_bytes))


if __name__ == "__main__":
    main()
