/*
 * Turns a count of milliseconds into text, largest unit first, leaving out zero parts: 3'661'001
 * gives "1h 1m 1s 1ms " with its trailing space, and 0 an empty string.
 */
#include "kovira/scanner/format.hpp"

#include <spdlog/fmt/fmt.h>

namespace kovira::scanner {

std::string format_duration_short(std::uint64_t ms) {
  std::string out;
  if (ms >= 3'600'000) out += fmt::format("{}h ", ms / 3'600'000);
  const std::uint64_t minutes = ms / 60'000 % 60;
  const std::uint64_t seconds = ms / 1000 % 60;
  const std::uint64_t millis = ms % 1000;
  if (minutes) out += fmt::format("{}m ", minutes);
  if (seconds) out += fmt::format("{}s ", seconds);
  if (millis) out += fmt::format("{}ms ", millis);
  return out;
}

}  // namespace kovira::scanner
