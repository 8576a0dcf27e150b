#pragma once
// Quoting text for JSON and for the diagnostic form of log lines: one routine, two
// sets of escapes. Either way invalid UTF-8 comes out as U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>

namespace kovira::json {

enum class Escapes : std::uint8_t {
  json,        // \" \\ \b \f \n \r \t, other control characters as \u00XX
  json_ascii,  // the same, and every character above U+007F as \uXXXX (a surrogate pair
               // above U+FFFF)
  diagnostic,  // \" \\ \n \r \t \0, other control characters and DEL as \u{X}
};

void append_quoted(std::string& out, std::string_view s, Escapes escapes);

}  // namespace kovira::json
