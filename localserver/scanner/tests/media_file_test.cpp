/*
 * Tests the readers of MP3 and MP4 playing time, and read_media_file, on media that the fixtures
 * build in memory. The two duration readers are fed bytes directly, while read_media_file gets
 * files written to a temporary folder. Expected times come from mpg123 for the varied MP3 layouts
 * and from frame or tick arithmetic elsewhere. Expected digests are SHA-256 sums computed here
 * over the bytes left after the skipped start.
 */
#include "kovira/scanner/media_file.hpp"

#include <gtest/gtest.h>
#include <mpg123.h>
#include <openssl/sha.h>

#include <cmath>

#include "fixtures.hpp"

using namespace kovira::scanner;
using namespace kovira::scanner::fixtures;

namespace {

// mpg123's exact length after a full scan of every frame.
std::optional<double> mpg123_seconds(const fs::path& p) {
  // The static makes mpg123_init run once per process, on the first call and ahead of the first
  // handle.
  static const int init = mpg123_init();
  (void)init;
  int err = 0;
  mpg123_handle* h = mpg123_new(nullptr, &err);
  if (!h) return std::nullopt;
  // With gapless decoding on, mpg123 may trim encoder delay and padding from the length; without
  // it the length covers whole frames.
  mpg123_param(h, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
  mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  std::optional<double> out;
  // The scan walks the whole file, so the length read below is a count and not an estimate from
  // the first frames.
  if (mpg123_open(h, p.c_str()) == MPG123_OK && mpg123_scan(h) == MPG123_OK) {
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    const off_t samples = mpg123_length(h);
    // The length is in samples per channel, so dividing by the rate gives seconds for stereo too.
    // mpg123 reports an unknown length as a negative number, which leaves the result empty.
    if (mpg123_getformat(h, &rate, &channels, &encoding) == MPG123_OK && samples > 0)
      out = static_cast<double>(samples) / rate;
    mpg123_close(h);
  }
  mpg123_delete(h);
  return out;
}

// Lowercase hex SHA-256 of the bytes from the given offset to the end. An offset past the end is
// clamped to the size and gives the digest of empty input.
std::string sha256_hex(const Bytes& b, std::size_t from) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  const std::size_t start = std::min(from, b.size());
  SHA256(b.data() + start, b.size() - start, md);
  std::string out;
  // Two hex digits and the terminating NUL.
  char two[3];
  for (unsigned char c : md) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// On a read error this records a failure without stopping the test and returns default facts, so
// callers can use the result without checking it.
MediaFacts read_ok(const fs::path& p, MediaKind kind) {
  auto r = read_media_file(p.string(), kind);
  EXPECT_TRUE(std::holds_alternative<MediaFacts>(r));
  return std::holds_alternative<MediaFacts>(r) ? std::get<MediaFacts>(r) : MediaFacts{};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) append(out, p);
  return out;
}

}  // namespace

// mpg123 counts the frames alone: past tags (more than one, at either end),
// padding and junk before the first frame (a sync word among it that no second
// frame confirms), and tags at the end.
TEST(Mp3Duration, AgreesWithAFullScan) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // An ID3v1 tag has a fixed size of 128 bytes: the 3-byte mark and 125 more.
  const Bytes id3v1 = cat({Bytes{'T', 'A', 'G'}, Bytes(125, ' ')});
  const Bytes false_sync = {0xFF, 0xFB, 0x90, 0x00};  // a 417-byte frame, were it one
  const std::vector<Case> cases = {
      {"cbr 128k", mp3_cbr(400)},
      {"vbr without a header", mp3_vbr(700)},
      {"mpeg 2 at 22 kHz",
       [] {
         // Index 8 is 64 kbit/s in the MPEG 2 table, so a frame is 72 * 64000 / 22050 = 208 bytes.
         // It holds 576 samples, half of an MPEG 1 frame, so 300 frames last about 7.84 s.
         Bytes b;
         for (int i = 0; i < 300; ++i) append(b, mp3_frame(8, 2));
         return b;
       }()},
      {"xing header", cat({xing_frame(500), mp3_vbr(500)})},
      {"info header", cat({xing_frame(250, "Info"), mp3_cbr(250)})},
      {"tagged", cat({id3_tag("A", "T", 512), mp3_vbr(300)})},
      {"trailing id3v1", cat({mp3_cbr(200), id3v1})},
      {"two tags", cat({id3_tag("A", "T", 64), id3_tag("B", "U", 300), mp3_vbr(300)})},
      {"two tags before a xing header",
       cat({id3_tag("A", "T"), id3_tag("B", "U"), xing_frame(250), mp3_cbr(250)})},
      {"padding after the tag", cat({id3_tag("A", "T"), Bytes(1500, 0), mp3_cbr(200)})},
      {"padding between two tags",
       cat({id3_tag("A", "T"), Bytes(100, 0), id3_tag("B", "U"), mp3_cbr(200)})},
      {"junk after the tag", cat({id3_tag("A", "T"), Bytes(700, 'j'), mp3_vbr(200)})},
      {"junk without a tag", cat({Bytes(300, 0x55), mp3_cbr(200)})},
      {"a false sync in the junk",
       cat({id3_tag("A", "T"), false_sync, Bytes(600, 'x'), mp3_cbr(200)})},
      {"a false sync at the start", cat({false_sync, Bytes(90, 'x'), mp3_vbr(200)})},
      {"ape at the end", cat({mp3_cbr(200), ape_tag("Artist", "Someone")})},
      {"ape and id3v1 at the end", cat({mp3_cbr(200), ape_tag("Title", "Song"), id3v1})},
      {"id3v2 with a footer at the end",
       cat({id3_tag("A", "T"), mp3_vbr(200), id3v24_tag_with_footer("Song")})},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / (std::string(c.name) + ".mp3");
    write_file(p, c.bytes);
    const auto want = mpg123_seconds(p);
    ASSERT_TRUE(want);
    const auto got = read_ok(p, MediaKind::mp3).seconds;
    // The wanted length is above zero, so -1 makes a missing result fail here instead of
    // dereferencing an empty optional.
    EXPECT_NEAR(got.value_or(-1), *want, 1e-6);
    // Fed in any pieces, from the file's first byte, the reader finds the same.
    Mp3Duration bytewise;
    // One byte per call splits tags and frame headers at each possible place, so state must carry
    // over between calls.
    for (std::uint8_t b : c.bytes) bytewise.feed(ByteSpan(&b, 1));
    EXPECT_EQ(bytewise.seconds(), got);
  }
}

TEST(Mp3Duration, HeadersAndRefusals) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<double> seconds;
  };
  // An MPEG 1 layer III frame holds 1152 samples, about 26.12 ms at 44.1 kHz. A header that counts
  // 1000 frames thus means 26.12 s, though ten frames follow it.
  const double frame = 1152.0 / 44100;
  const std::vector<Case> cases = {
      // The header's count wins over the frames that follow it.
      {"xing count", cat({xing_frame(1000), mp3_cbr(10)}), 1000 * frame},
      {"vbri count", cat({vbri_frame(2000), mp3_cbr(10)}), 2000 * frame},
      {"one frame", mp3_frame(9), frame},
      {"text", Bytes(5000, 'x'), std::nullopt},
      {"empty", Bytes{}, std::nullopt},
      {"mp4 bytes", mp4_file(1000, 5000, true), std::nullopt},
      // A chance sync word that no second frame follows.
      {"lone sync", cat({Bytes{0xFF, 0xFB, 0x90, 0x00}, Bytes(2000, 'x')}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mp3Duration whole;
    whole.feed(c.bytes);
    Mp3Duration bytewise;
    for (std::uint8_t b : c.bytes) bytewise.feed(ByteSpan(&b, 1));
    // Stops the test on a mismatch, so the dereference further down is reached only when both
    // values are present.
    ASSERT_EQ(whole.seconds().has_value(), c.seconds.has_value());
    EXPECT_EQ(bytewise.seconds(), whole.seconds());
    if (c.seconds) {
      EXPECT_NEAR(*whole.seconds(), *c.seconds, 1e-9);
    }
  }
}

TEST(Mp4Duration, ReadsTheMovieHeader) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<double> seconds;
  };
  // Seconds are duration over timescale: 183500 / 1000 = 183.5. The fixture puts a udta box ahead
  // of mvhd, so the reader has to step over a sibling inside moov.
  const std::vector<Case> cases = {
      {"moov first", mp4_file(1000, 183500, true), 183.5},
      {"moov last", mp4_file(600, 600 * 61, false, 100000), 61.0},
      {"version 1", mp4_file(90000, 90000ull * 3600 * 2, false, 10, 1), 7200.0},
      {"no moov", box("ftyp", Bytes(8, 0)), std::nullopt},
      {"moov without mvhd", cat({box("ftyp", Bytes(8, 0)), box("moov", box("udta", Bytes(4, 0)))}),
       std::nullopt},
      {"zero timescale", mp4_file(0, 100, true), std::nullopt},
      {"mp3 bytes", mp3_cbr(50), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mp4Duration whole;
    whole.feed(c.bytes);
    Mp4Duration bytewise;
    for (std::uint8_t b : c.bytes) bytewise.feed(ByteSpan(&b, 1));
    // Exact comparison works because the expected values, such as 183.5, have exact binary forms.
    EXPECT_EQ(whole.seconds(), c.seconds);
    EXPECT_EQ(bytewise.seconds(), c.seconds);
  }
}

TEST(ReadMediaFile, DigestLeavesOutTheProbeAndTheTag) {
  const Bytes audio = mp3_cbr(40);
  const Bytes tag = id3_tag("Artist", "Title", 100);
  const Bytes big_tag = id3_tag("Artist", std::string(3 << 20, 'x'));  // past the first read
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t digest_from;
    bool tagged;
  };
  // Without a tag the digest starts after the first 10 bytes, the size of an ID3v2 header; with
  // one it starts after the whole tag. The last three cases leave nothing to hash, so they expect
  // the digest of empty input. The cut at 30 bytes falls inside the second tag frame, and no tag
  // is reported.
  const std::vector<Case> cases = {
      {"untagged", audio, 10, false},
      {"tagged", cat({tag, audio}), tag.size(), true},
      {"big tag", cat({big_tag, audio}), big_tag.size(), true},
      {"ten bytes", Bytes(10, 7), 10, false},
      {"five bytes", Bytes(5, 7), 5, false},
      {"truncated tag", Bytes(tag.begin(), tag.begin() + 30), 30, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file names have no extension here; the kind is passed explicitly.
    const fs::path p = dir / c.name;
    write_file(p, c.bytes);
    const MediaFacts f = read_ok(p, MediaKind::mp3);
    EXPECT_EQ(f.hash, sha256_hex(c.bytes, c.digest_from));
    EXPECT_EQ(f.tag.has_value(), c.tagged);
  }
  // Files that differ only in their tags share a digest.
  write_file(dir / "a", cat({id3_tag("One", "Song"), audio}));
  write_file(dir / "b", cat({id3_tag("Another artist", "Song", 300), audio}));
  EXPECT_EQ(read_ok(dir / "a", MediaKind::mp3).hash, read_ok(dir / "b", MediaKind::mp3).hash);
  // A known SHA-256 value checks the helper itself, on which the expected digests above depend.
  EXPECT_EQ(sha256_hex({}, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ReadMediaFile, PlayingTimeByKindAndMissingFiles) {
  TempDir dir;
  write_file(dir / "v.mp4", mp4_file(1000, 95250, false));
  write_file(dir / "a.mp3", cat({id3_tag("A", "T"), mp3_cbr(100)}));
  // An MP4 never goes to the MP3 reader, nor an MP3 to the MP4 one.
  EXPECT_EQ(read_ok(dir / "v.mp4", MediaKind::mp4).seconds, 95.25);
  // The wrong kind is not a read error: facts still come back, but without a playing time.
  EXPECT_FALSE(read_ok(dir / "v.mp4", MediaKind::mp3).seconds);
  EXPECT_FALSE(read_ok(dir / "a.mp3", MediaKind::mp4).seconds);
  EXPECT_NEAR(*read_ok(dir / "a.mp3", MediaKind::mp3).seconds, 100 * 1152.0 / 44100, 1e-9);

  // Called directly, because read_ok would count the expected error as a failure.
  auto missing = read_media_file((dir / "none.mp3").string(), MediaKind::mp3);
  ASSERT_TRUE(std::holds_alternative<MediaReadError>(missing));
  EXPECT_TRUE(std::get<MediaReadError>(missing).open_failed);
}
