// ID3v2 tags: the length the header probe gives is the length the reader finds,
// the reader looks at nothing past it, the stream road reads the same and stops
// right after the tag, and every text is valid UTF-8.
#include <cstdlib>
#include <span>
#include <sstream>
#include <string>
#include <variant>

#include "kovira/scanner/media_tags.hpp"
#include "kovira/text/utf8.hpp"
#include "targets.hpp"

using namespace kovira;
using namespace kovira::scanner;

namespace {

bool same(const id3::TagResult& a, const id3::TagResult& b) {
  if (a.index() != b.index()) return false;
  if (const auto* ta = std::get_if<id3::Tag>(&a)) {
    const auto& tb = std::get<id3::Tag>(b);
    return ta->version == tb.version && ta->frames == tb.frames && ta->length == tb.length;
  }
  return std::get<id3::TagError>(a) == std::get<id3::TagError>(b);
}

}  // namespace

int kovira_fuzz_id3(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto from_span = id3::read_tag(bytes);

  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const auto from_stream = id3::read_tag(in);
  if (!same(from_span, from_stream)) std::abort();

  const auto length = size >= id3::kHeaderSize ? id3::tag_length(bytes) : std::nullopt;
  if (const auto* tag = std::get_if<id3::Tag>(&from_span)) {
    if (!length || *length != tag->length || tag->length > size) std::abort();
    if (tag->length < id3::kHeaderSize) std::abort();
    // The stream is left right after the tag.
    in.clear();
    if (static_cast<std::size_t>(in.tellg()) != tag->length) std::abort();
    // Nothing past the tag changes what is read.
    if (!same(from_span, id3::read_tag(bytes.first(tag->length)))) std::abort();
    for (const auto& f : tag->frames) {
      if (!text::is_valid_utf8(f.text) || !text::is_valid_utf8(f.description)) std::abort();
    }
    SongScanned song;
    read_media_tags(song, *tag);
    if (!text::is_valid_utf8(song.artist) || !text::is_valid_utf8(song.title) ||
        !text::is_valid_utf8(song.album))
      std::abort();
  } else if (std::get<id3::TagError>(from_span) == id3::TagError::NoTag) {
    if (length) std::abort();
    // Only the probe was taken.
    in.clear();
    const auto at = in.tellg();
    if (at >= 0 && static_cast<std::size_t>(at) > id3::kHeaderSize) std::abort();
  }
  return 0;
}
