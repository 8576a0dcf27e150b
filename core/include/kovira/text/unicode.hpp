#pragma once
// Unicode white space and stepping back in UTF-8, for the tag reader and the
// file-name cleaning.
#include <cstddef>
#include <string>
#include <string_view>

#include "kovira/text/utf8.hpp"

namespace kovira::text {

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);

// The start of the code point that ends right before `pos` (pos > 0).
std::size_t previous_start(std::string_view s, std::size_t pos);

// `s` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace kovira::text
