/*
 * Writes JSON text into a string, one call per token, and holds the quoting that keys and string
 * values share. Writer keeps a flag in first_ for each open array or object, true until its first
 * entry, and sets after_key_ while a member's value is due; from these before_value decides on the
 * comma. Calls must nest, and each key must be followed by one value. append_quoted also has a
 * diagnostic form, which is not JSON.
 */
#include "kovira/json/writer.hpp"

#include "kovira/json/escape.hpp"
#include "kovira/text/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kovira::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// \u and four hex digits.
void append_u_escape(std::string& out, unsigned unit) {
  out.append("\\u", 2);
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xf]);
}

// A character above U+007F as its escape: one \u below U+10000, else a surrogate pair.
void append_code_point_escaped(std::string& out, char32_t c) {
  if (c < 0x10000) {
    append_u_escape(out, c);
    return;
  }
  // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200, give DE00.
  c -= 0x10000;
  append_u_escape(out, 0xD800 + (c >> 10));
  append_u_escape(out, 0xDC00 + (c & 0x3FF));
}

void append_control(std::string& out, unsigned char c, Escapes escapes) {
  const char* const hex = kHex;
  const bool json = escapes != Escapes::diagnostic;
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default:
      break;
  }
  if (json && c == '\b') {
    out.append("\\b");
  } else if (json && c == '\f') {
    out.append("\\f");
  } else if (json) {
    out.append("\\u00");
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xf]);
  } else if (c == 0) {
    out.append("\\0");
  } else {
    out.append("\\u{");
    if (c >= 0x10) out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xf]);
    out.push_back('}');
  }
}

// The length of the start of `s` that is written as it is: no quote, backslash or
// control character, nothing at or above `del`.
std::size_t unescaped_prefix(std::string_view s, unsigned char del) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= del) break;
    ++i;
  }
  return i;
}

// `s` between quotes, for a text that needs no escape.
void append_as_is(std::string& out, std::string_view s) {
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

}  // namespace

bool writes_as_is(std::string_view s) {
  // Eight characters at a time: a byte's high bit marks a byte below 0x20, a quote,
  // a backslash or a byte of 0x80 and above.
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t high = 0x8080808080808080ull;
  // A byte equal to c is zero in d, and taking 1 from it sets its high bit. Other bytes stay
  // unmarked unless a borrow reaches them, which takes a real match lower down.
  const auto equal = [](std::uint64_t x, std::uint64_t c) {
    const std::uint64_t d = x ^ c;
    return (d - ones) & ~d;
  };
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    // Byte 0x1f minus 0x20 wraps to 0xff and is marked; 0x41 gives 0x21 and is not. A borrow can
    // mark a neighbour wrongly, but only above a byte that is marked anyway, so the yes or no
    // stays right.
    const std::uint64_t marks =
        x | ((x - ones * 0x20) & ~x) | equal(x, ones * '"') | equal(x, ones * '\\');
    if (marks & high) return false;
  }
  return unescaped_prefix(std::string_view(p, n), 0x80) == n;
}

void append_quoted(std::string& out, std::string_view s, Escapes escapes) {
  // JSON allows a raw 0x7f in a string; the diagnostic form makes it visible.
  const unsigned char del = escapes == Escapes::diagnostic ? 0x7f : 0x80;
  const std::size_t n = s.size();
  if (escapes != Escapes::diagnostic ? writes_as_is(s) : unescaped_prefix(s, del) == n) {
    append_as_is(out, s);
    return;
  }
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    // Copy the run of characters that need no escape in one go.
    std::size_t run = i;
    while (run < n) {
      const unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= del) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      bool complete = false;
      const std::size_t len = text::scan_utf8(s, i, complete);
      // One U+FFFD for the whole of a bad sequence.
      if (escapes == Escapes::json_ascii) {
        std::size_t decoded = 0;
        append_code_point_escaped(out, complete ? text::decode_utf8_at(s, i, decoded) : 0xFFFD);
      } else if (complete) {
        out.append(s.data() + i, len);
      } else {
        out.append(text::kReplacementCharacter);
      }
      i += len;
      continue;
    }
    append_control(out, c, escapes);
    ++i;
  }
  out.push_back('"');
}

void append_escaped(std::string& out, std::string_view s, NonAscii non_ascii) {
  append_quoted(out, s, non_ascii == NonAscii::escaped ? Escapes::json_ascii : Escapes::json);
}

// In [1,2] the first value finds the flag true and writes no comma, the second finds it false and
// writes one. At top level first_ is empty and nothing is added.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::end_object() {
  out_.push_back('}');
  first_.pop_back();
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
}

void Writer::key(std::string_view k) {
  // The comma goes before the key, so after_key_ keeps before_value from adding another between
  // colon and value. An object must be open, since first_.back() needs an entry.
  const bool comma = !first_.back();
  first_.back() = false;
  after_key_ = true;
  if (comma) out_.push_back(',');
  append_escaped(out_, k, non_ascii_);
  out_.push_back(':');
}

void Writer::null() {
  before_value();
  out_.append("null", 4);
}

void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::uint(std::uint64_t u) {
  before_value();
  // The longest 64-bit number takes 20 characters. to_chars adds no terminator, so r.ptr marks the
  // end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::sint(std::int64_t i) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::real(double d) {
  before_value();
  // JSON has no infinity or NaN, so both become null and do not read back as numbers.
  if (!std::isfinite(d)) {
    out_.append("null");
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out_.append(text);
  // Keep a float a float when read back: 1 becomes 1.0.
  if (text.find_first_of(".eE") == std::string_view::npos) out_.append(".0");
}

void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s, non_ascii_);
}

// Puts in text that is already JSON, unchecked: it must be one complete value.
void Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

// For a caller that appends the value itself: any comma due is already written, so exactly one
// value must follow.
std::string& Writer::raw_in_place() {
  before_value();
  return out_;
}

}  // namespace kovira::json
