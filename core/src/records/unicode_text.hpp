#pragma once
// Small UTF-8 helpers shared by the tag reader and the file-name cleaning.
#include <cstddef>
#include <string>
#include <string_view>

namespace kovira::text {

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Decodes the code point that starts at `pos`; sets `len` to its byte length.
// A malformed sequence reads as U+FFFD, one byte long.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len);

// The start of the code point that ends right before `pos` (pos > 0).
std::size_t previous_start(std::string_view s, std::size_t pos);

// `s` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view s);

// Appends `c` as UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace kovira::text
