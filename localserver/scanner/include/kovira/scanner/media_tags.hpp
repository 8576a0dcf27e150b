#pragma once
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kovira/records/song_scanned.hpp"

namespace kovira::scanner {

// A small ID3v2 reader: versions 2.3 and 2.4, text frames and user text frames.
// It keeps the frames as they stand in the file (a 2.3 TYER stays TYER, a
// numeric genre stays a number) and tells where the tag ends.
namespace id3 {

inline constexpr std::size_t kHeaderSize = 10;

// One frame in the tag's order. Text frames (T...) carry their text, TXXX its
// description and value; other frames only their identifier. Text is UTF-8.
// A 2.4 frame holding several texts gives them joined with "/".
struct Frame {
  std::string id;
  std::string description;
  std::string text;

  bool operator==(const Frame&) const = default;
};

struct Tag {
  std::uint8_t version = 0;  // the major version: 3 or 4
  std::vector<Frame> frames;
  // Bytes from the header's first byte to the tag's end, padding and footer
  // included: the file's content goes on after them.
  std::size_t length = 0;
};

enum class TagError : std::uint8_t {
  NoTag,        // the bytes do not open an ID3v2 tag
  Truncated,    // the data ends before the tag does
  Damaged,      // the tag's own sizes do not fit
  Unsupported,  // a version other than 2.3 and 2.4
};

using TagResult = std::variant<Tag, TagError>;

// The whole tag's length when `header` (at least its first ten bytes) opens an
// ID3v2 tag of any version.
std::optional<std::size_t> tag_length(std::span<const std::uint8_t> header);

// Reads a tag from bytes that begin with its header; bytes past its length are
// not looked at.
TagResult read_tag(std::span<const std::uint8_t> bytes);

// Reads up to ten bytes as a header probe and, when they open a tag, the rest of
// the tag. The stream is left after the last byte taken: the probe alone when
// there is no tag, the whole tag otherwise.
TagResult read_tag(std::istream& in);

}  // namespace id3

// Copies the tag's artist, title, album, year (TYER only), track, genre, length
// and replay-gain values into the song, frame by frame in the tag's order. Empty
// texts change nothing, except an empty replay-gain value. The length frame
// holds milliseconds and is stored as whole seconds.
void read_media_tags(SongScanned& song, const id3::Tag& tag);

}  // namespace kovira::scanner
