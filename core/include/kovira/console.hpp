#pragma once
// The one way library code writes to standard output: whole lines, flushed, never
// interleaved between threads. Log lines go through kovira/log.hpp instead.
#include <string_view>

namespace kovira::console {

void print_line(std::string_view text);

}  // namespace kovira::console
