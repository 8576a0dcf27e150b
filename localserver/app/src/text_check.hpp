/*
 * Checks a byte string for well-formed UTF-8 in one pass, without decoding or copying it; an empty
 * string passes.
 */
#pragma once
#include <cstddef>
#include <string_view>

namespace kovira::app {

// Whether the variable holds valid UTF-8 (a value that is not text is ignored).
inline bool valid_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      // Only the second byte is narrowed: E0 and F0 would allow overlong forms, ED surrogates, F4
      // values past U+10FFFF. ED A0 80 fails.
      if (k == 1 && c == 0xE0) lo = 0xA0;
      if (k == 1 && c == 0xED) hi = 0x9F;
      if (k == 1 && c == 0xF0) lo = 0x90;
      if (k == 1 && c == 0xF4) hi = 0x8F;
      if (b < lo || b > hi) return false;
    }
    i += n;
  }
  return true;
}


}  // namespace kovira::app
