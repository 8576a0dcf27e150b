// The MP3 frame walk and the MP4 box walk: fed in two pieces cut where the first
// byte says, they give what they give fed whole, and a time is never negative
// or unbounded.
#include <cmath>
#include <cstdlib>
#include <optional>

#include "kovira/scanner/media_file.hpp"
#include "targets.hpp"

using kovira::scanner::ByteSpan;

namespace {

template <class Walk>
int check_walk(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteSpan bytes(data + 1, size - 1);
  const std::size_t cut = bytes.empty() ? 0 : (data[0] * bytes.size()) / 255;

  Walk whole;
  whole.feed(bytes);
  Walk pieces;
  pieces.feed(bytes.first(cut));
  pieces.feed(ByteSpan{});
  pieces.feed(bytes.subspan(cut));

  const std::optional<double> a = whole.seconds();
  const std::optional<double> b = pieces.seconds();
  if (a.has_value() != b.has_value()) std::abort();
  if (a && (*a != *b || !std::isfinite(*a) || *a < 0)) std::abort();
  return 0;
}

}  // namespace

int kovira_fuzz_mp3(const std::uint8_t* data, std::size_t size) {
  return check_walk<kovira::scanner::Mp3Duration>(data, size);
}

int kovira_fuzz_mp4(const std::uint8_t* data, std::size_t size) {
  return check_walk<kovira::scanner::Mp4Duration>(data, size);
}
