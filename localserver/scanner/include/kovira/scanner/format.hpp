#pragma once
#include <cstdint>
#include <string>

namespace kovira::scanner {

// A count of milliseconds for log lines: "1h 2m 3s 4ms " (hours only from one
// hour on; minutes, seconds and milliseconds only when not zero).
std::string format_duration_short(std::uint64_t ms);

}  // namespace kovira::scanner
