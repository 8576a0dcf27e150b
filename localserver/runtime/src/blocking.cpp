#include "kovira/runtime/blocking.hpp"

#include <algorithm>
#include <thread>

namespace kovira::runtime {

std::size_t blocking_pool_size() {
  return std::max<std::size_t>(32, 2 * std::thread::hardware_concurrency());
}

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads) {}

BlockingPool::~BlockingPool() {
  stop();
}

void BlockingPool::stop() {
  stopping_->store(true, std::memory_order_relaxed);
  pool_.stop();
  pool_.join();
  pool_.shutdown();
}

}  // namespace kovira::runtime
