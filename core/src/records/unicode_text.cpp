/*
 * Decodes and encodes UTF-8 one code point at a time and trims Unicode white space from both ends
 * of a text. Malformed bytes are not an error: they decode as U+FFFD with length 1, so a loop that
 * adds the length moves forward. Trimming backwards builds on previous_start, which checks its
 * guess by decoding forwards.
 */
#include "unicode_text.hpp"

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
      return c >= 0x2000 && c <= 0x200A;
  }
}

// pos must lie inside s. As an example, E2 80 89 starts with 2, becomes 0x80 after the second byte
// and 0x2009 after the third, with len 3.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  // Stays 1 on every malformed path; only a fully checked sequence raises it.
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = 0;
  char32_t c = 0;
  // The smallest value that needs this many bytes. It rejects overlong forms, such as C0 80 for
  // zero.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 1;
    c = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2;
    c = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3;
    c = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // pos + n is the index of the last byte needed, so a sequence cut off by the end of the text is
  // malformed.
  if (pos + n >= s.size()) return 0xFFFD;
  for (std::size_t i = 1; i <= n; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b & 0x3F);
  }
  // Surrogates and values above U+10FFFF are not valid in UTF-8 even when the byte pattern fits.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
  len = n + 1;
  return c;
}

std::size_t previous_start(std::string_view s, std::size_t pos) {
  // With pos at 0 this would wrap around, hence the precondition.
  std::size_t start = pos - 1;
  // Step back over at most three continuation bytes.
  for (int i = 0; i < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++i)
    --start;
  std::size_t len = 0;
  decode_at(s, start, len);
  // The sequence must end exactly at pos. For C3 A9 80 and pos 3 the walk reaches C3, whose
  // sequence ends at 2, so the stray last byte stands alone at 2.
  return start + len == pos ? start : pos - 1;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  // Stopping at begin keeps an all-space text from being trimmed twice; the result is then an
  // empty view.
  while (end > begin) {
    const std::size_t start = previous_start(s, end);
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(s, start, len)) || start + len != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Expects a valid code point and does not check it. U+00E9 takes the two-byte branch: 0xC0 | 3
// gives C3 and 0x80 | 0x29 gives A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace kovira::text
