/*
 * Runs one loop on a group of threads and a second on a single thread, until stop() ends both.
 */
#include "kovira/runtime/blocking.hpp"

#include <algorithm>
#include <thread>

namespace kovira::runtime {

// 32 up to 16 hardware threads and twice their number above, so 24 give 48; an unknown count,
// reported as 0, gives 32.
std::size_t blocking_pool_size() {
  return std::max<std::size_t>(32, 2 * std::thread::hardware_concurrency());
}

BlockingPool::BlockingPool(std::size_t threads)
    : threads_(std::max<std::size_t>(1, threads), 1, [this](std::size_t) { loop_.run(); }),
      writes_thread_(1, 1, [this](std::size_t) { writes_loop_.run(); }) {}

BlockingPool::~BlockingPool() {
  stop();
}

void BlockingPool::stop() {
  std::lock_guard lock(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  stopping_->store(true, std::memory_order_relaxed);
  work_.reset();
  writes_work_.reset();
  loop_.stop();
  writes_loop_.stop();
  threads_.join();
  writes_thread_.join();
  // After both joins, when none of the pool's threads is still inside run().
  loop_.shutdown();
  writes_loop_.shutdown();
}

}  // namespace kovira::runtime
