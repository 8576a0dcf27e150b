/*
 * Trims Unicode white space from both ends of UTF-8 text, decoding forwards from the front and
 * backwards from the end. The result is a view into the caller's text.
 */
#include "kovira/text/unicode.hpp"

namespace kovira::text {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B lies just past this range, so a zero-width space is not trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Needs pos > 0. For "a" followed by E2 80 83, pos 4 steps back to 1.
std::size_t previous_start(std::string_view s, std::size_t pos) {
  std::size_t start = pos - 1;
  // Step back over at most three continuation bytes.
  for (int i = 0; i < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++i)
    --start;
  std::size_t len = 0;
  decode_utf8_at(s, start, len);
  // If the character found does not end exactly at pos, the last byte stands alone.
  return start + len == pos ? start : pos - 1;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_utf8_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t start = previous_start(s, end);
    std::size_t len = 0;
    if (!is_unicode_space(decode_utf8_at(s, start, len)) || start + len != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace kovira::text
