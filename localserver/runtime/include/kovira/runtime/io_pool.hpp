#pragma once
// Event loops of one thread each, for work that stays on one loop from its start to
// its end (a client's connection): its wake-ups never go through another thread.
//
//   IoPool loops(4);
//   auto ex = loops.next();   // the loops in turn
//   loops.finish();           // a loop's thread ends once the loop runs out of work
//   loops.stop();             // stops every loop and joins the threads
//
// next() may be called from any thread; the others by the pool's owner, never from
// one of the loops.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "kovira/runtime/thread_group.hpp"

namespace kovira::runtime {

namespace asio = boost::asio;

class IoPool {
 public:
  // At least one loop.
  explicit IoPool(std::size_t loops);
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;
  // Stops the loops; work still queued on them is destroyed with them.
  ~IoPool();

  asio::io_context::executor_type next();
  void finish();
  // Whether every loop has run out of work (after finish()) or was stopped.
  bool idle() const;
  void stop();

 private:
  struct Loop {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        asio::make_work_guard(io)};
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
  // The first loop runs at once, the others as soon as their threads exist: work
  // given to a loop meanwhile waits for it.
  std::optional<ThreadGroup> threads_;
};

}  // namespace kovira::runtime
