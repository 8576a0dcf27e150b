#pragma once
// Work on a list of items done ahead on a few threads and handed back in the
// list's order. At most `window` items are being worked on or waiting to be
// taken at any time, so memory stays bounded however long the list is.
//
// The hand-over takes no lock: a worker claims the next item with one atomic
// increment, and each item's slot carries its own flags. A thread that has to
// wait says what it waits for before it sleeps, and is woken only once that has
// come: the taker when the one item it needs is done, a worker for room when
// half the window has been taken since (so that it then runs through many
// items without sleeping again, instead of being woken for every item taken).
// Without anyone asleep, nobody is notified. Waking every waiter for every item
// made short items slower on more threads.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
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
    if (slot.ready.load(std::memory_order_acquire) == 0) wait_ready(t, slot);
    std::optional<R> value = std::exchange(slot.value, std::nullopt);
    std::exception_ptr error = std::exchange(slot.error, nullptr);
    slot.ready.store(0, std::memory_order_relaxed);
    // The slot is free for the item one window further on.
    slot.turn.store(generation(t) + 1, std::memory_order_release);
    handed_.store(t + 1, std::memory_order_seq_cst);
    if (t + 1 >= room_wake_at_.load(std::memory_order_seq_cst)) wake_room_waiters();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }

 private:
  static constexpr std::size_t kNobody = std::numeric_limits<std::size_t>::max();

  // Item i uses slot i % window in its generation i / window (counted modulo
  // 2^32, as only equality is asked).
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> turn{0};   // the generation that may fill the slot
    std::atomic<std::uint32_t> ready{0};  // 1: filled, not yet taken
    std::optional<R> value;
    std::exception_ptr error;
  };

  std::uint32_t generation(std::size_t i) const { return static_cast<std::uint32_t>(i / window_); }

  // Both sides of each wait follow one pattern: the waiter publishes what it
  // waits for and then looks at the state, the other side changes the state and
  // then looks for a waiter (all sequentially consistent), so at least one of
  // them sees the other. The mutex only closes the gap between the waiter's
  // last look and its sleep.
  void wait_ready(std::size_t t, Slot& slot) {
    std::unique_lock lock(mutex_);
    taker_waits_for_.store(t, std::memory_order_seq_cst);
    taker_cv_.wait(lock, [&] { return slot.ready.load(std::memory_order_seq_cst) != 0; });
    taker_waits_for_.store(kNobody, std::memory_order_relaxed);
  }

  void wake_taker() {
    { std::lock_guard lock(mutex_); }
    taker_cv_.notify_one();
  }

  // Waits until item i may be filled: the item a window back has been taken.
  // False when the work stops meanwhile.
  bool wait_room(std::size_t i, Slot& slot) {
    if (slot.turn.load(std::memory_order_acquire) == generation(i))
      return !stop_.load(std::memory_order_acquire);
    // Room for item i comes when item i - window has been taken; the worker
    // sleeps on until half a window more has gone.
    const std::size_t wake_at = std::min(i - window_ + 1 + window_ / 2, i);
    std::unique_lock lock(mutex_);
    while (!stop_.load(std::memory_order_seq_cst) &&
           handed_.load(std::memory_order_seq_cst) < wake_at) {
      if (wake_at < room_wake_at_.load(std::memory_order_relaxed))
        room_wake_at_.store(wake_at, std::memory_order_seq_cst);
      if (stop_.load(std::memory_order_seq_cst) ||
          handed_.load(std::memory_order_seq_cst) >= wake_at)
        break;
      room_cv_.wait(lock);
    }
    return !stop_.load(std::memory_order_acquire);
  }

  void wake_room_waiters() {
    {
      std::lock_guard lock(mutex_);
      room_wake_at_.store(kNobody, std::memory_order_relaxed);
    }
    room_cv_.notify_all();
  }

  void worker() {
    while (!stop_.load(std::memory_order_acquire)) {
      const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= count_) return;
      Slot& slot = slots_[i % window_];
      if (!wait_room(i, slot)) return;
      try {
        slot.value.emplace(work_(i));
      } catch (...) {
        slot.error = std::current_exception();
      }
      slot.ready.store(1, std::memory_order_seq_cst);
      if (taker_waits_for_.load(std::memory_order_seq_cst) == i) wake_taker();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_.store(true, std::memory_order_seq_cst);
    }
    room_cv_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  // Read by everyone, written once (stop_ at the end).
  const std::size_t count_;
  Work work_;
  std::size_t window_ = 1;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<bool> stop_{false};
  // Each on a line of its own: written often by one side, read by the other.
  alignas(64) std::atomic<std::size_t> next_{0};  // the next item to claim
  alignas(64) std::size_t taken_ = 0;             // the taker's own count
  std::atomic<std::size_t> handed_{0};            // the same, for the workers to see
  // The item the taker sleeps for.
  alignas(64) std::atomic<std::size_t> taker_waits_for_{kNobody};
  // The count handed back at which a worker sleeping for room wants waking.
  alignas(64) std::atomic<std::size_t> room_wake_at_{kNobody};
  std::mutex mutex_;
  std::condition_variable taker_cv_;
  std::condition_variable room_cv_;
  std::vector<std::thread> threads_;
};

}  // namespace kovira::scanner
