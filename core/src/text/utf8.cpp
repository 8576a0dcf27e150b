/*
 * Checks, repairs, decodes and encodes UTF-8. The readers lean on shared scanning helpers that
 * judge the sequence at a position, and differ in how they treat a bad one: validation stops, the
 * lossy copy substitutes a replacement character, and decoding yields U+FFFD.
 */
#include "kovira/text/utf8.hpp"

namespace kovira::text {

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_utf8_lossy(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    bool complete = false;
    const std::size_t len = scan_utf8(s, i, complete);
    if (complete) {
      out.append(s.data() + i, len);
    } else {
      // One replacement stands for the whole run of len bytes the scan reports, not for each byte.
      out.append(kReplacementCharacter);
    }
    i += len;
  }
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_utf8_lossy(out, s);
  return out;
}

// A malformed sequence sets len to 1, so a caller that steps by len still moves forward.
char32_t decode_utf8_at(std::string_view s, std::size_t pos, std::size_t& len) noexcept {
  bool complete = false;
  const std::size_t n = scan_utf8(s, pos, complete);
  if (!complete) {
    len = 1;
    return 0xFFFD;
  }
  len = n;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  switch (n) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      // For E2 82 AC this gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
      return (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (char32_t{byte(0)} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 |
             (char32_t{byte(2)} & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

// The size of c alone picks one to four bytes: 0xE9 becomes C3 A9. Surrogates are not filtered
// here.
void append_code_point(std::string& out, char32_t c) {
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
