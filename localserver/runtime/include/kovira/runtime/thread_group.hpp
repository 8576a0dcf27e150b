#pragma once
// Threads started one after another by a thread of their own: creating a thread
// costs the kernel more the more threads a process already has, so a program that
// wants dozens at start does not wait for each before it can do its work.
//
//   ThreadGroup group(8, 1, [&](std::size_t i) { loops[i].run(); });
//   ...                      // thread 0 runs already; 1 to 7 follow
//   group.join();            // after telling the bodies to end
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kovira::runtime {

class ThreadGroup {
 public:
  // Runs `body(i)` on a thread of its own for each i below `count`; those below
  // `started_now` run before the constructor returns.
  ThreadGroup(std::size_t count, std::size_t started_now, std::function<void(std::size_t)> body);
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup();

  // Starts no further thread and waits for those started to end. Not from one of
  // the group's threads.
  void join();

 private:
  void start(std::size_t i);

  std::function<void(std::size_t)> body_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::atomic<bool> joining_{false};
  std::thread starter_;
};

}  // namespace kovira::runtime
