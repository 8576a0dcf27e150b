#pragma once
// Work on a list of items done ahead on a few threads and handed back in the
// list's order. At most `window` items are being worked on or waiting to be
// taken at any time, so memory stays bounded however long the list is.
//
// Each hand-over wakes only the one thread that can go on: a take() makes room
// for one more item and wakes one idle worker; a finished item wakes the taker
// only when it is the item being waited for. (Waking every thread on each item
// makes short items slower on more threads.)
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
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
    slots_.resize(window_);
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
  // thrown here. Call it at most `count` times.
  R take() {
    if (threads_.empty()) return work_(taken_++);
    Slot out;
    bool wake_worker = false;
    {
      std::unique_lock lock(mutex_);
      Slot& slot = slots_[taken_ % window_];
      if (!slot.ready) {
        taker_waiting_ = true;
        ready_.wait(lock, [&] { return slot.ready; });
        taker_waiting_ = false;
      }
      out = std::exchange(slot, Slot{});
      ++taken_;
      wake_worker = idle_workers_ > 0 && next_ < count_;
    }
    if (wake_worker) room_.notify_one();
    if (out.error) std::rethrow_exception(out.error);
    return std::move(*out.value);
  }

 private:
  struct Slot {
    std::optional<R> value;
    std::exception_ptr error;
    bool ready = false;
  };

  void worker() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (!(stop_ || next_ >= count_ || next_ < taken_ + window_)) {
        ++idle_workers_;
        room_.wait(lock, [&] { return stop_ || next_ >= count_ || next_ < taken_ + window_; });
        --idle_workers_;
      }
      if (stop_ || next_ >= count_) return;
      const std::size_t i = next_++;
      // The last item started: the idle workers have nothing left to wait for.
      const bool last = next_ == count_ && idle_workers_ > 0;
      lock.unlock();
      if (last) room_.notify_all();
      Slot done;
      try {
        done.value.emplace(work_(i));
      } catch (...) {
        done.error = std::current_exception();
      }
      done.ready = true;
      lock.lock();
      // Item i - window, the slot's last user, was taken before i was started.
      slots_[i % window_] = std::move(done);
      if (taker_waiting_ && i == taken_) {
        lock.unlock();
        ready_.notify_one();
        lock.lock();
      }
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  const std::size_t count_;
  Work work_;
  std::size_t window_ = 1;
  std::mutex mutex_;
  std::condition_variable ready_;  // a slot was filled
  std::condition_variable room_;   // an item was taken, or the work stops
  std::vector<Slot> slots_;
  std::size_t next_ = 0;   // the next item to start
  std::size_t taken_ = 0;  // items handed back
  bool stop_ = false;
  std::size_t idle_workers_ = 0;  // workers waiting on room_
  bool taker_waiting_ = false;    // take() waits on ready_ for item taken_
  std::vector<std::thread> threads_;
};

}  // namespace kovira::scanner
