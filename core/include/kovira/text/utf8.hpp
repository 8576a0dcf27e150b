#pragma once
// UTF-8 as every layer accepts it: the strict form, with no overlong forms, no
// encoded surrogates and nothing above U+10FFFF. The reader, the writer, the
// database and the scanner all ask here, so text one layer takes no other refuses.
#include <cstddef>
#include <string>
#include <string_view>

namespace kovira::text {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// How many bytes of s, from i on, form the longest prefix that a valid sequence
// could start with; `complete` tells whether they are a whole valid sequence.
// A byte that starts no sequence gives 1 and not complete.
inline std::size_t scan_utf8(std::string_view s, std::size_t i, bool& complete) noexcept {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    complete = true;
    return 1;
  }
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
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
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
  bool complete = false;
  const std::size_t k = scan_utf8(s, i, complete);
  return complete ? k : 0;
}

bool is_valid_utf8(std::string_view s) noexcept;

// Appends s with one U+FFFD in place of each maximal bad subsequence.
void append_utf8_lossy(std::string& out, std::string_view s);
std::string utf8_lossy(std::string_view s);

// Decodes the code point that starts at `pos`; sets `len` to its byte length.
// A malformed sequence reads as U+FFFD, one byte long.
char32_t decode_utf8_at(std::string_view s, std::size_t pos, std::size_t& len) noexcept;

// Appends `c` as UTF-8.
void append_code_point(std::string& out, char32_t c);

}  // namespace kovira::text
