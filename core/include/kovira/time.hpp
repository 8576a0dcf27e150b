#pragma once
#include <chrono>
#include <cstdint>

namespace kovira {

// Unix time from the wall clock. A clock that reads before 1970 gives 0 and logs
// "timestamp() failed".
std::uint64_t timestamp();
std::uint64_t timestamp_ms();
std::uint64_t timestamp_us();

// The same, from a given clock reading (for callers that already hold one).
std::uint64_t timestamp_at(std::chrono::system_clock::time_point t);
std::uint64_t timestamp_ms_at(std::chrono::system_clock::time_point t);
std::uint64_t timestamp_us_at(std::chrono::system_clock::time_point t);

}  // namespace kovira
