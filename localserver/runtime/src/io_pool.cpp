/*
 * Runs each loop on its own thread of a ThreadGroup and picks loops by a shared counter, so that
 * callers on several threads spread their work without a lock.
 */
#include "kovira/runtime/io_pool.hpp"

#include <algorithm>

namespace kovira::runtime {

IoPool::IoPool(std::size_t loops) {
  loops = std::max<std::size_t>(1, loops);
  for (std::size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
  threads_.emplace(loops, 1, [this](std::size_t i) { loops_[i]->io.run(); });
}

IoPool::~IoPool() { stop(); }

asio::io_context::executor_type IoPool::next() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->io.get_executor();
}

void IoPool::finish() {
  for (auto& l : loops_) l->work.reset();
}

bool IoPool::idle() const {
  return std::all_of(loops_.begin(), loops_.end(), [](const auto& l) { return l->io.stopped(); });
}

void IoPool::stop() {
  // Before the join, which would otherwise wait for run() calls that the work guards keep from
  // returning.
  for (auto& l : loops_) l->io.stop();
  threads_->join();
}

}  // namespace kovira::runtime
