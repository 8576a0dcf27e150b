/*
 * Writes text, newline and flush to stdout under one lock, so concurrent calls can't mix their
 * lines.
 */
#include "kovira/console.hpp"

#include <cstdio>
#include <mutex>

namespace kovira::console {

void print_line(std::string_view text) {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace kovira::console
