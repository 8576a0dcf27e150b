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
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "kovira/runtime/thread_group.hpp"
#include "kovira/runtime/turns.hpp"

namespace kovira::runtime {

namespace asio = boost::asio;

// The number of threads the application gives its blocking pool: enough for every
// pooled database connection to be busy while other blocking work still finds one.
std::size_t blocking_pool_size();

// Who a write is for, which places it in the writers' line: the host's writes go
// ahead of those of other machines' pages.
enum class WriteRank : unsigned { host = 0, other_machine = 1 };

// A write whose session left the writers' line before its turn (Blocking::leave_writes):
// it never ran. Thrown to its awaiter.
class LeftTheLine : public std::runtime_error {
 public:
  LeftTheLine() : std::runtime_error("the write's session has gone") {}
};

// Handle on a BlockingPool, handed down to whatever runs blocking work. Cheap to
// copy. It does not keep the pool alive: the application stops the pool only after
// everything holding a handle has ended. Thread-safe.
class Blocking {
 public:
  using executor_type = asio::io_context::executor_type;
  executor_type get_executor() const noexcept { return executor_; }

  // The pool's one thread for the database's writes, reached through the writers'
  // line. They go one at a time whatever runs them (sqlite::WriteGate), so those that
  // wait for their turn wait in the line, holding no thread, instead of each holding
  // a thread of the pool that a read could use; the turn goes to the host's writes
  // first (`rank`), then in the order they came. `session`: whose write it is, for
  // leave_writes (0: nobody's). Work run there must not wait for other work run there.
  Blocking writes(WriteRank rank = WriteRank::host, std::uint64_t session = 0) const {
    Blocking b(writes_, writes_, stopping_, line_);
    b.in_line_ = true;
    b.rank_ = rank;
    b.session_ = session;
    return b;
  }
  // The writes of `session` that wait for their turn in the line end without running:
  // their awaiters get LeftTheLine.
  void leave_writes(std::uint64_t session) const { line_->leave(session); }
  // The writes waiting for their turn in the line.
  std::size_t writes_waiting() const { return line_->waiting(); }

  // Whether the pool is stopping: work that can wait long (a request to a server
  // that does not answer) checks it and gives up, so that the stop is not held up.
  bool stop_requested() const noexcept { return stopping_->load(std::memory_order_relaxed); }

 private:
  friend class BlockingPool;
  template <class F>
  friend asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(Blocking on, F f);
  Blocking(executor_type executor, executor_type writes,
           std::shared_ptr<const std::atomic<bool>> stopping, std::shared_ptr<Turns> line)
      : executor_(std::move(executor)),
        writes_(std::move(writes)),
        stopping_(std::move(stopping)),
        line_(std::move(line)) {}
  executor_type executor_;
  executor_type writes_;
  std::shared_ptr<const std::atomic<bool>> stopping_;
  std::shared_ptr<Turns> line_;
  // Work spawned on this handle takes its turn in the line first.
  bool in_line_ = false;
  WriteRank rank_ = WriteRank::host;
  std::uint64_t session_ = 0;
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
    return Blocking(loop_.get_executor(), writes_loop_.get_executor(), stopping_, writes_line_);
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
  // The writers' line: one turn, the work on the thread for writes holding it.
  std::shared_ptr<Turns> writes_line_ = std::make_shared<Turns>(1);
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

// Runs `f` on a thread of `executor`.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_on_thread(Blocking::executor_type executor, F f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return asio::co_spawn(
        executor,
        [f = std::move(f)]() mutable -> asio::awaitable<void> {
          f();
          co_return;
        },
        asio::use_awaitable);
  } else {
    // Wrapped in an optional: co_spawn needs a default value to report an exception.
    return detail::unwrap<R>(asio::co_spawn(
        executor,
        [f = std::move(f)]() mutable -> asio::awaitable<std::optional<R>> {
          co_return std::optional<R>(f());
        },
        asio::use_awaitable));
  }
}

// `f`, giving back `turn` as soon as it has returned or thrown, on the thread that ran
// it: the next in line need not wait for this one's awaiter to resume.
template <class F>
auto holding(TurnHeld turn, F f) {
  return [turn = std::optional<TurnHeld>(std::move(turn)), f = std::move(f)]() mutable {
    const std::optional<TurnHeld> held = std::move(turn);
    return f();
  };
}

// Runs `f` on `executor` once `turn` is had, holding it meanwhile.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> after_turn(
    asio::awaitable<std::optional<TurnHeld>> turn, Blocking::executor_type executor, F f) {
  std::optional<TurnHeld> held = co_await std::move(turn);
  if (!held) throw LeftTheLine();
  co_return co_await run_on_thread(executor, holding(std::move(*held), std::move(f)));
}
}  // namespace detail

// Runs `f` on a thread of the blocking pool and resumes the awaiting coroutine on its
// own executor with f's result. An exception thrown by `f` is rethrown to the awaiter.
// `f` is moved into the task; the awaiting coroutine stays suspended until `f` has
// returned, so `f` may refer to that coroutine's locals. On a handle of the writers'
// line (Blocking::writes) its place in the line is taken at the call.
// (Not a coroutine itself: GCC 12 mishandles lambdas that capture a coroutine's
// own parameters.)
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(Blocking on, F f) {
  if (on.in_line_)
    return detail::after_turn(
        Turns::take(on.line_, nullptr, on.session_, static_cast<unsigned>(on.rank_)),
        on.get_executor(), std::move(f));
  return detail::run_on_thread(on.get_executor(), std::move(f));
}

}  // namespace kovira::runtime
