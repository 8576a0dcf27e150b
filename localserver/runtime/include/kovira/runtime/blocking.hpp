#pragma once
// The threads for blocking work (SQLite, libcurl's easy calls, folder listings) and
// the helper that awaits such work from a coroutine.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "kovira/runtime/thread_group.hpp"

namespace kovira::runtime {

namespace asio = boost::asio;

// The number of threads the application gives its blocking pool: enough for every
// pooled database connection to be busy while other blocking work still finds one.
std::size_t blocking_pool_size();

// Handle on a BlockingPool, handed down to whatever runs blocking work. Cheap to
// copy. It does not keep the pool alive: the application stops the pool only after
// everything holding a handle has ended. Thread-safe.
class Blocking {
 public:
  using executor_type = asio::io_context::executor_type;
  executor_type get_executor() const noexcept { return executor_; }

  // The pool's one thread for the database's writes. They go one at a time whatever
  // runs them (sqlite::WriteGate), so those queued wait here, in this thread's queue,
  // instead of each holding a thread of the pool that a read could use. Work run
  // there must not wait for other work run there.
  Blocking writes() const { return Blocking(writes_, writes_, stopping_); }

  // Whether the pool is stopping: work that can wait long (a request to a server
  // that does not answer) checks it and gives up, so that the stop is not held up.
  bool stop_requested() const noexcept { return stopping_->load(std::memory_order_relaxed); }

 private:
  friend class BlockingPool;
  Blocking(executor_type executor, executor_type writes,
           std::shared_ptr<const std::atomic<bool>> stopping)
      : executor_(std::move(executor)),
        writes_(std::move(writes)),
        stopping_(std::move(stopping)) {}
  executor_type executor_;
  executor_type writes_;
  std::shared_ptr<const std::atomic<bool>> stopping_;
};

// The application's pool of threads for blocking work; one per process, owned by the
// application and handed down as Blocking handles. Destroying it stops it. One
// thread runs when the constructor returns, the others follow from a thread of
// their own (ThreadGroup). Beside them runs the thread for writes (Blocking::writes),
// which stops with them.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = blocking_pool_size());
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  Blocking handle() {
    return Blocking(loop_.get_executor(), writes_loop_.get_executor(), stopping_);
  }

  // Takes no more work, tells running work that it is stopping
  // (Blocking::stop_requested), waits for it, and drops what has not started.
  // Dropped work is destroyed here, while the loops its callers resume on still
  // exist (its handlers keep those loops' work counts). Thread-safe; must not be
  // called from one of the pool's own threads.
  void stop();

 private:
  // A loop whose queued work can be destroyed before the loop itself goes.
  class Loop : public asio::io_context {
   public:
    using asio::io_context::io_context;
    using asio::execution_context::shutdown;
  };
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  Loop loop_;
  Loop writes_loop_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(loop_)};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> writes_work_{
      asio::make_work_guard(writes_loop_)};
  bool stopped_ = false;
  std::mutex stop_mutex_;
  ThreadGroup threads_;
  ThreadGroup writes_thread_;
};

namespace detail {
template <class R>
asio::awaitable<R> unwrap(asio::awaitable<std::optional<R>> task) {
  std::optional<R> result = co_await std::move(task);
  co_return std::move(*result);
}
}  // namespace detail

// Runs `f` on a thread of the blocking pool and resumes the awaiting coroutine on its
// own executor with f's result. An exception thrown by `f` is rethrown to the awaiter.
// `f` is moved into the task; the awaiting coroutine stays suspended until `f` has
// returned, so `f` may refer to that coroutine's locals.
// (Not a coroutine itself: GCC 12 mishandles lambdas that capture a coroutine's
// own parameters.)
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(Blocking on, F f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return asio::co_spawn(
        on.get_executor(),
        [f = std::move(f)]() mutable -> asio::awaitable<void> {
          f();
          co_return;
        },
        asio::use_awaitable);
  } else {
    // Wrapped in an optional: co_spawn needs a default value to report an exception.
    return detail::unwrap<R>(asio::co_spawn(
        on.get_executor(),
        [f = std::move(f)]() mutable -> asio::awaitable<std::optional<R>> {
          co_return std::optional<R>(f());
        },
        asio::use_awaitable));
  }
}

}  // namespace kovira::runtime
