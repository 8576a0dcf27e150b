#pragma once
// UTF-8 checks shared by the reader and the writer.
#include <cstddef>
#include <string_view>

namespace kovira::json::utf8 {

// How many bytes of s, from i on, form the longest prefix that a valid sequence
// could start with; `complete` tells whether they are a whole valid sequence.
// A byte that starts no sequence gives 1 and not complete.
inline std::size_t scan(std::string_view s, std::size_t i, bool& complete) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    complete = false;
    return 1;
  }
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    const unsigned char lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
    if (b < lo_k || b > hi_k) break;
  }
  complete = k == n;
  return k;
}

// Length of the valid sequence at s[i], or 0 when there is none.
inline std::size_t sequence_length(std::string_view s, std::size_t i) {
  bool complete = false;
  std::size_t k = scan(s, i, complete);
  return complete ? k : 0;
}

}  // namespace kovira::json::utf8
