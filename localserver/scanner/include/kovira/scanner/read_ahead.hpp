#pragma once
// Work on a list of items done ahead on a few threads and handed back in the
// list's order. At most `window` items are being worked on or waiting to be
// taken at any time, so memory stays bounded however long the list is.
//
// There is no lock: a worker claims the next item with one atomic increment,
// and each item's slot carries its own hand-over flags, so threads meet only
// where one really waits for another (the taker for the item it needs next, a
// worker for room in the window). A shared lock taken two or three times per
// item made short items slower on more threads.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kovira::scanner {

template <class R>
class ReadAhead {
 public:
  using Work = std::function<R(std::size_t)>;

  // Works on items 0 to count - 1. With fewer than two threads nothing runs
  // ahead: take() does the work on the caller's thread.
  ReadAhead(std::size_t count, std::size_t threads, std::size_t window, Work work)
      : count_(count), work_(std::move(work)) {
    if (threads < 2) return;
    window_ = std::max(window, threads);
    slots_ = std::make_unique<Slot[]>(window_);
    try {
      for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { worker(); });
    } catch (...) {
      stop();
      throw;
    }
  }

  // Lets the items in hand be finished, starts no more, and waits for the threads.
  ~ReadAhead() { stop(); }

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next item's result, waiting for it; an exception that its work threw is
  // thrown here. Call it at most `count` times, from one thread.
  R take() {
    if (threads_.empty()) return work_(taken_++);
    const std::size_t t = taken_++;
    Slot& slot = slots_[t % window_];
    while (slot.ready.load(std::memory_order_acquire) == 0)
      slot.ready.wait(0, std::memory_order_acquire);
    std::optional<R> value = std::exchange(slot.value, std::nullopt);
    std::exception_ptr error = std::exchange(slot.error, nullptr);
    slot.ready.store(0, std::memory_order_relaxed);
    // The slot is free for the item one window further on.
    slot.turn.store(generation(t) + 1, std::memory_order_release);
    slot.turn.notify_all();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }

 private:
  // Item i uses slot i % window in its generation i / window (counted modulo
  // 2^32, as only equality is asked).
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> turn{0};   // the generation that may fill the slot
    std::atomic<std::uint32_t> ready{0};  // 1: filled, not yet taken
    std::optional<R> value;
    std::exception_ptr error;
  };

  std::uint32_t generation(std::size_t i) const { return static_cast<std::uint32_t>(i / window_); }

  void worker() {
    while (!stop_.load(std::memory_order_acquire)) {
      const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= count_) return;
      Slot& slot = slots_[i % window_];
      const std::uint32_t mine = generation(i);
      // Waits until the item a window back has been taken.
      for (std::uint32_t now; (now = slot.turn.load(std::memory_order_acquire)) != mine;) {
        if (stop_.load(std::memory_order_acquire)) return;
        slot.turn.wait(now, std::memory_order_acquire);
      }
      if (stop_.load(std::memory_order_acquire)) return;
      try {
        slot.value.emplace(work_(i));
      } catch (...) {
        slot.error = std::current_exception();
      }
      slot.ready.store(1, std::memory_order_release);
      slot.ready.notify_one();
    }
  }

  void stop() {
    stop_.store(true, std::memory_order_seq_cst);
    // Changing each turn wakes a worker waiting on it, which then sees the stop.
    if (slots_)
      for (std::size_t k = 0; k < window_; ++k) {
        slots_[k].turn.fetch_add(0x80000000u, std::memory_order_seq_cst);
        slots_[k].turn.notify_all();
      }
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  const std::size_t count_;
  Work work_;
  std::size_t window_ = 1;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::size_t> next_{0};  // the next item to claim
  alignas(64) std::size_t taken_ = 0;             // items handed back (the taker's own)
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace kovira::scanner
