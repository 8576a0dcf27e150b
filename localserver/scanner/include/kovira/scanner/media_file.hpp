#pragma once
// Reading one media file in a single pass: its ID3 tag, the SHA-256 digest of its
// content after the tag, and its playing time (MP3 frames or the MP4 movie header).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kovira/scanner/media_tags.hpp"

namespace kovira::scanner {

using ByteSpan = std::span<const std::uint8_t>;

// The playing time of MPEG audio, from a Xing or VBRI header in the first frame
// or, without one, from a walk over every frame header. Fed the bytes of the file
// (or from the start of the audio), in as many pieces as the caller likes. ID3v2,
// ID3v1 and APE tags are passed over wherever a frame could begin; so are junk
// bytes, where a frame header counts only once the next one (or a tag, or the end)
// follows it where its length says, as a chance sync word's does not.
class Mp3Duration {
 public:
  void feed(ByteSpan bytes);
  // Seconds, or nothing when no MPEG audio frames were found.
  std::optional<double> seconds() const;

  // One frame header's facts; nothing when the four bytes are no valid header.
  struct Header {
    int version = 0;  // 1, 2, or 25 for 2.5
    int layer = 0;
    int sample_rate = 0;
    int samples = 0;  // per frame
    std::size_t length = 0;
    bool mono = false;
  };
  static std::optional<Header> parse_header(const std::uint8_t* b);

 private:
  // `search`: looking for a frame (the first, or after junk); `walk`: at the
  // start of a frame, or of a tag between frames.
  enum class State { search, walk, done, refused };
  // What one look at the bytes where the reader stands decided: it took `taken` of
  // them, or (none taken) it needs `need` bytes there to decide.
  struct Look {
    std::size_t taken = 0;
    std::size_t need = 0;
  };
  Look look(ByteSpan at, bool at_end);
  Look look_for_frame(ByteSpan at, bool at_end);
  // Takes `length` bytes, of which `at` holds `have`; the rest are skipped as they come.
  Look pass(std::uint64_t length, std::size_t have);
  void use_window(bool at_end);
  void on_first_frame(ByteSpan frame);
  bool matches(const Header& h) const;

  State state_ = State::search;
  // Bytes where the reader stands, kept while a look needs more than a piece held.
  std::vector<std::uint8_t> window_;
  std::size_t window_from_ = 0;
  std::size_t need_ = 0;
  std::uint64_t skip_ = 0;
  std::optional<Header> first_;
  std::uint64_t frames_ = 0;
  std::uint64_t samples_ = 0;
  std::optional<std::uint64_t> header_frames_;  // from Xing or VBRI
  std::size_t junk_ = 0;                        // before the first frame
};

// The playing time of an MP4 file from its movie header ("moov" / "mvhd"). Fed the
// file's bytes from the first one.
class Mp4Duration {
 public:
  void feed(ByteSpan bytes);
  std::optional<double> seconds() const;

 private:
  void on_box();
  std::uint64_t pos_ = 0;       // absolute offset of the next byte fed
  std::uint64_t next_box_ = 0;  // where the next box header starts
  std::uint64_t moov_end_ = 0;  // inside moov while pos_ < moov_end_
  bool in_moov_ = false;
  std::string header_;  // the box header being collected
  std::uint64_t mvhd_end_ = 0;
  std::string mvhd_;  // the movie header's body being collected
  bool failed_ = false;
  std::optional<double> seconds_;
};

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteSpan bytes);
  // 64 lower-case hexadecimal digits.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

enum class MediaKind { mp3, mp4 };

struct MediaFacts {
  std::optional<id3::Tag> tag;
  std::string hash;
  std::optional<double> seconds;
};

// Why a file could not be read: opening failed, or reading failed later.
struct MediaReadError {
  bool open_failed = false;
  std::string text;
};

// Reads the file once. Ten bytes are taken as the ID3v2 probe; when they open a
// tag, the whole tag is read; the digest covers what follows, to the end.
std::variant<MediaFacts, MediaReadError> read_media_file(const std::string& path, MediaKind kind);

}  // namespace kovira::scanner
