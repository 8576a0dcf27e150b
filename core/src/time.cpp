/*
 * Gives the time since the Unix epoch in whole seconds, milliseconds or microseconds. The _at
 * functions take a time point, and the plain ones pass them the current system time. A time before
 * the epoch is logged and yields 0.
 */
#include "kovira/time.hpp"

#include "kovira/log.hpp"

namespace kovira {
namespace {

using namespace std::chrono;

// Nanoseconds since the epoch, or nothing when the clock reads before it.
bool since_epoch(system_clock::time_point t, std::uint64_t& secs, std::uint64_t& nanos) {
  auto d = t.time_since_epoch();
  if (d < system_clock::duration::zero()) {
    static const auto logger = log::target("core::utils");
    logger->error("timestamp() failed");
    return false;
  }
  // d is not negative here, so the cast rounds down and the remainder stays below one second.
  auto s = duration_cast<seconds>(d);
  secs = static_cast<std::uint64_t>(s.count());
  nanos = static_cast<std::uint64_t>(duration_cast<nanoseconds>(d - s).count());
  return true;
}

}  // namespace

std::uint64_t timestamp_at(system_clock::time_point t) {
  std::uint64_t s = 0, ns = 0;
  return since_epoch(t, s, ns) ? s : 0;
}

std::uint64_t timestamp_ms_at(system_clock::time_point t) {
  std::uint64_t s = 0, ns = 0;
  // With s = 1 and ns = 234,567,890 this is 1000 + 234 = 1234; the rest is cut off, not rounded.
  return since_epoch(t, s, ns) ? s * 1000 + ns / 1'000'000 : 0;
}

std::uint64_t timestamp_us_at(system_clock::time_point t) {
  std::uint64_t s = 0, ns = 0;
  return since_epoch(t, s, ns) ? s * 1'000'000 + ns / 1'000 : 0;
}

std::uint64_t timestamp() {
  return timestamp_at(system_clock::now());
}
std::uint64_t timestamp_ms() {
  return timestamp_ms_at(system_clock::now());
}
std::uint64_t timestamp_us() {
  return timestamp_us_at(system_clock::now());
}

}  // namespace kovira
