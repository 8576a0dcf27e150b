/*
 * Parses, prints and generates UUIDs. The text length alone selects the accepted form: 32 plain
 * digits, 36 with hyphens, 38 in braces or 45 with a URN prefix, and the last three share
 * parse_hyphenated. Errors give the position in the caller's full text, which is why an offset is
 * handed down.
 */
#include "kovira/uuid.hpp"

#include <openssl/rand.h>

#include <random>
#include <stdexcept>

#include "kovira/text/ascii.hpp"

namespace kovira {
namespace {

// Control and non-ASCII bytes are named "byte" instead of being copied, which keeps the message
// printable. The index is zero-based, the reported position starts at 1.
std::string invalid_char(char c, std::size_t index) {
  std::string found =
      (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
          ? "byte"
          : std::string(1, c);
  return "invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `" +
         found + "` at " + std::to_string(index + 1);
}

// Reads the 36-character hyphenated form; `offset` is where it starts in the caller's text.
bool parse_hyphenated(std::string_view s, std::size_t offset, Uuid& out, UuidError& err) {
  // The groups hold 32 digits and four hyphens separate them, so s must have 36 characters; the
  // loop does no bounds check of its own. Each length is even, so no byte is split across two
  // groups.
  static constexpr std::size_t group_len[5] = {8, 4, 4, 4, 12};
  std::size_t pos = 0;
  std::size_t byte = 0;
  for (int g = 0; g < 5; ++g) {
    for (std::size_t k = 0; k < group_len[g]; ++k, ++pos) {
      char c = s[pos];
      if (c == '-') {
        // A hyphen that comes too early is a group error, not a bad character. The group number
        // counts from 0.
        err.reason = "invalid group length in group " + std::to_string(g) + ": expected " +
                     std::to_string(group_len[g]) + ", found " + std::to_string(k);
        return false;
      }
      int v = text::hex_digit_value(c);
      if (v < 0) {
        err.reason = invalid_char(c, offset + pos);
        return false;
      }
      // The first digit of a pair overwrites the byte and the second fills its low half: '6' then
      // '7' gives 0x60, then 0x67.
      if (k % 2 == 0) {
        out.bytes[byte] = static_cast<std::uint8_t>(v << 4);
      } else {
        out.bytes[byte++] |= static_cast<std::uint8_t>(v);
      }
    }
    if (g < 4) {
      if (s[pos] != '-') {
        int v = text::hex_digit_value(s[pos]);
        // A hex digit where a hyphen belongs means the groups run together; after the first group
        // the message says "found 1".
        err.reason = v < 0 ? invalid_char(s[pos], offset + pos)
                           : "invalid group count: expected 5, found " + std::to_string(g + 1);
        return false;
      }
      ++pos;
    }
  }
  return true;
}

}  // namespace

bool parse_uuid(std::string_view text, Uuid& out, UuidError& err) {
  // Parsing fills a local value, so out keeps its old content when the text is rejected.
  Uuid u;
  switch (text.size()) {
    case 32:
      for (std::size_t i = 0; i < 32; ++i) {
        int v = text::hex_digit_value(text[i]);
        if (v < 0) {
          err.reason = invalid_char(text[i], i);
          return false;
        }
        if (i % 2 == 0) {
          u.bytes[i / 2] = static_cast<std::uint8_t>(v << 4);
        } else {
          u.bytes[i / 2] |= static_cast<std::uint8_t>(v);
        }
      }
      break;
    case 36:
      if (!parse_hyphenated(text, 0, u, err)) return false;
      break;
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        err.reason =
            text.front() != '{' ? invalid_char(text.front(), 0) : invalid_char(text.back(), 37);
        return false;
      }
      // Offset 1 accounts for the opening brace: a bad first digit is reported at position 2.
      if (!parse_hyphenated(text.substr(1, 36), 1, u, err)) return false;
      break;
    case 45:
      if (text.substr(0, 9) != "urn:uuid:") {
        err.reason = invalid_char(text[0], 0);
        // Finds the first character that departs from the prefix. The comparison is
        // case-sensitive, so "URN:uuid:" fails at position 1.
        for (std::size_t i = 0; i < 9; ++i) {
          if (text[i] != "urn:uuid:"[i]) {
            err.reason = invalid_char(text[i], i);
            break;
          }
        }
        return false;
      }
      if (!parse_hyphenated(text.substr(9), 9, u, err)) return false;
      break;
    default:
      err.reason = "invalid length: expected length 32 for simple format, found " +
                   std::to_string(text.size());
      return false;
  }
  out = u;
  return true;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  Uuid u;
  UuidError err;
  if (!parse_uuid(text, u, err)) return std::nullopt;
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 layout.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(digits[bytes[i] >> 4]);
    s.push_back(digits[bytes[i] & 0xf]);
  }
  return s;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

Uuid Uuid::random_v4() {
  Uuid u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
    // The system's random source failed: fall back to the OS device through std.
    std::random_device rd;
    for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rd());
  }
  // These bits mark version 4 and the RFC variant: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8
  // becomes 0xBF. They must be set after the random fill.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

}  // namespace kovira
