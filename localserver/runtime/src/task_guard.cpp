/*
 * Records which thread holds the turn in an atomic id and how deeply in a plain counter, which
 * only that thread touches.
 */
#include "kovira/runtime/task_guard.hpp"

#include <cstdio>
#include <cstdlib>

namespace kovira::runtime {

void TaskGuard::enter() {
#ifndef NDEBUG
  const std::thread::id me = std::this_thread::get_id();
  std::thread::id holder;
  if (holder_.compare_exchange_strong(holder, me, std::memory_order_acquire)) {
    depth_ = 1;
    return;
  }
  // The failed exchange has put the current holder's id into `holder`.
  if (holder == me) {
    ++depth_;
    return;
  }
  std::fprintf(stderr, "%s runs on two threads at once\n", name_.c_str());
  std::fflush(stderr);
  std::abort();
#endif
}

void TaskGuard::leave() {
#ifndef NDEBUG
  // After two enters the first leave brings depth_ to 1 and keeps the turn; the second frees it.
  if (--depth_ == 0) holder_.store(std::thread::id(), std::memory_order_release);
#endif
}

}  // namespace kovira::runtime
