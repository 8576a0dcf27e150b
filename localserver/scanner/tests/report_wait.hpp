#pragma once
// Waiting for a scanner's report in a test: with a limit, so that a fault ends the
// test with a message instead of hanging the program until CTest gives up on it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kovira/runtime/channel.hpp"

namespace kovira::scanner::fixtures {

// Generous: a loaded machine runs a scan many times slower than an idle one.
inline constexpr std::chrono::seconds kReportWait{60};

// The next item of `rx`, or nullopt once the channel has closed and been drained.
// Nothing within the limit fails the test, naming `what`, and gives nullopt too.
template <class T>
std::optional<T> receive_within(runtime::Receiver<T>& rx, std::string_view what,
                                std::source_location at = std::source_location::current()) {
  std::optional<T> out;
  if (rx.receive_blocking_for(out, kReportWait) == runtime::ReceiveStatus::empty)
    ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
        << "no " << what << " within " << kReportWait.count() << " s";
  return out;
}

// Thrown where a test cannot go on without the report it waits for: the test ends
// with the text, and its harness stops what it runs as it goes.
struct WaitFailed : std::runtime_error {
  WaitFailed(std::string_view what, const std::source_location& at)
      : std::runtime_error(std::string(what) + " (waited for at " + at.file_name() + ":" +
                           std::to_string(at.line()) + ")") {}
};

// The next item of `rx`; throws WaitFailed when the channel closes or nothing comes
// within the limit.
template <class T>
T next_within(runtime::Receiver<T>& rx, std::string_view what,
              std::source_location at = std::source_location::current()) {
  std::optional<T> out;
  switch (rx.receive_blocking_for(out, kReportWait)) {
    case runtime::ReceiveStatus::received:
      return std::move(*out);
    case runtime::ReceiveStatus::closed:
      throw WaitFailed("the channel closed before the " + std::string(what) + " came", at);
    case runtime::ReceiveStatus::empty:
      break;
  }
  throw WaitFailed(
      "no " + std::string(what) + " within " + std::to_string(kReportWait.count()) + " s", at);
}

}  // namespace kovira::scanner::fixtures
