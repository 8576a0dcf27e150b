/*
 * Starts the first threads in the constructor and the rest from starter_, while join() may already
 * be ending the group; joining_ and mutex_ keep the two apart.
 */
#include "kovira/runtime/thread_group.hpp"

#include <algorithm>
#include <system_error>

namespace kovira::runtime {

ThreadGroup::ThreadGroup(std::size_t count, std::size_t started_now,
                         std::function<void(std::size_t)> body)
    : body_(std::move(body)) {
  started_now = std::min(started_now, count);
  threads_.reserve(count);
  for (std::size_t i = 0; i < started_now; ++i) start(i);
  if (started_now < count)
    starter_ = std::thread([this, started_now, count] {
      try {
        for (std::size_t i = started_now; i < count && !joining_.load(); ++i) start(i);
      } catch (const std::system_error&) {
        // Out of threads: the group works with those it has.
      }
    });
}

ThreadGroup::~ThreadGroup() { join(); }

void ThreadGroup::start(std::size_t i) {
  std::lock_guard lock(mutex_);
  // Tested again under the lock, as join() may have begun since the starter's loop looked.
  if (joining_.load()) return;
  threads_.emplace_back([this, i] { body_(i); });
}

void ThreadGroup::join() {
  joining_.store(true);
  // Joined without holding mutex_, which start() may need on the starter; afterwards nothing adds
  // to threads_. A second join() finds nothing left to wait for.
  if (starter_.joinable()) starter_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace kovira::runtime
