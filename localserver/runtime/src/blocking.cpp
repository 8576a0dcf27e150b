#include "kovira/runtime/blocking.hpp"

#include <algorithm>
#include <thread>

namespace kovira::runtime {

std::size_t blocking_pool_size() {
  // Enough threads for every pooled database connection to be busy while other
  // blocking work still finds a thread.
  return std::max<std::size_t>(32, 2 * std::thread::hardware_concurrency());
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(blocking_pool_size());
  return pool;
}

}  // namespace kovira::runtime
