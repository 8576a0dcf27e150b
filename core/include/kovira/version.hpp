#pragma once
#include <string_view>

namespace kovira {
// The program's version, as the build gives it.
std::string_view version();
}  // namespace kovira
