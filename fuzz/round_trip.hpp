#pragma once
// The round trip every record reader owes: what one road reads, the other reads
// too, and what is written reads back equal.
#include <cstdlib>
#include <string>
#include <string_view>

#include "kovira/codec/codec.hpp"

namespace kovira::fuzz {

template <class T>
void round_trip(std::string_view text) {
  auto direct = codec::read_json<T>(text);
  auto held = json::parse(text);
  if (held) {
    auto buffered = codec::read_held<T>(*held);
    // The buffered road accepts everything the text road does.
    if (direct && !buffered) std::abort();
  }
  if (!direct) return;
  std::string written = codec::to_json(*direct);
  auto again = codec::read_json<T>(written);
  if (!again || !(*again == *direct)) std::abort();
  (void)codec::debug(*direct);
}

}  // namespace kovira::fuzz
