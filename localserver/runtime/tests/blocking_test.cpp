#include "kovira/runtime/blocking.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run_on.hpp"

namespace asio = boost::asio;
using runtime_test::run_on;
using kovira::runtime::BlockingPool;
using kovira::runtime::spawn_blocking;

TEST(SpawnBlocking, RunsOnThePoolAndResumesOnTheCaller) {
  asio::io_context io;
  BlockingPool pool(2);
  const auto caller = std::this_thread::get_id();
  auto task = [&]() -> asio::awaitable<std::string> {
    auto worker = co_await spawn_blocking(pool.handle(), [] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    co_return co_await spawn_blocking(pool.handle(), [] { return std::string("done"); });
  };
  EXPECT_EQ(run_on(io, task()), "done");
}

TEST(SpawnBlocking, AnExceptionReachesTheAwaiter) {
  asio::io_context io;
  BlockingPool pool(1);
  auto task = [&]() -> asio::awaitable<int> {
    try {
      co_await spawn_blocking(pool.handle(), []() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) == "boom" ? 1 : 2;
    }
    co_return 0;
  };
  EXPECT_EQ(run_on(io, task()), 1);
}

TEST(SpawnBlocking, VoidFunctions) {
  asio::io_context io;
  BlockingPool pool(1);
  int seen = 0;
  auto task = [&]() -> asio::awaitable<int> {
    co_await spawn_blocking(pool.handle(), [&] { seen = 7; });
    co_return seen;
  };
  EXPECT_EQ(run_on(io, task()), 7);
}

TEST(BlockingPool, StopDropsQueuedWorkWhileTheCallersLoopStillExists) {
  // As in the application: the pool outlives the loop its callers resume on, and
  // both stop with blocking work in flight and queued, on the pool's threads and on
  // its thread for writes.
  BlockingPool pool(2);
  {
    asio::io_context io;
    std::atomic<int> done{0};
    for (int i = 0; i < 16; ++i) {
      const kovira::runtime::Blocking on = i % 2 ? pool.handle() : pool.handle().writes();
      asio::co_spawn(
          io,
          [&, on]() -> asio::awaitable<void> {
            while (true) {
              co_await spawn_blocking(on, [] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              });
              ++done;
            }
          },
          asio::detached);
    }
    std::thread loop([&] { io.run(); });
    while (done < 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    io.stop();
    loop.join();
    pool.stop();
  }
  // The loop is gone: what the pool had queued must have gone before it.
}

namespace {
// What the writers' line test's writes note.
struct LineSeen {
  std::mutex mutex;
  std::vector<std::string> ran, left;
  std::atomic<bool> release{false};
  std::atomic<int> ended{0};
};
// (Made outside the coroutine: GCC 12 mishandles lambdas that capture a coroutine's
// own parameters.)
auto noting_job(LineSeen& seen, std::string name) {
  return [&seen, name = std::move(name)] {
    while (name == "first" && !seen.release) std::this_thread::yield();
    std::lock_guard lock(seen.mutex);
    seen.ran.push_back(name);
  };
}
asio::awaitable<void> noted_write(LineSeen& seen, std::string name, kovira::runtime::Blocking on) {
  try {
    co_await spawn_blocking(on, noting_job(seen, name));
  } catch (const kovira::runtime::LeftTheLine&) {
    std::lock_guard lock(seen.mutex);
    seen.left.push_back(name);
  }
  ++seen.ended;
}
}  // namespace

// The writers' line: while a write runs, the host's writes that come go ahead of other
// machines' that came before them, each rank in the order it came, and the writes of a
// session that leaves end without running.
TEST(WritersLine, TheHostsWritesGoFirstAndALeavingSessionsWritesNeverRun) {
  using kovira::runtime::WriteRank;
  BlockingPool pool(1);
  const kovira::runtime::Blocking blocking = pool.handle();
  asio::io_context io;
  LineSeen seen;
  const std::pair<const char*, kovira::runtime::Blocking> writes[] = {
      {"first", blocking.writes(WriteRank::other_machine, 1)},
      {"other 1", blocking.writes(WriteRank::other_machine, 1)},
      {"other 2", blocking.writes(WriteRank::other_machine, 2)},
      {"host 1", blocking.writes()},
      {"other 3", blocking.writes(WriteRank::other_machine, 1)},
      {"host 2", blocking.writes(WriteRank::host, 3)},
  };
  for (const auto& [name, on] : writes) asio::co_spawn(io, noted_write(seen, name, on), asio::detached);
  std::thread loop([&] { io.run(); });
  while (blocking.writes_waiting() < 5) std::this_thread::yield();
  blocking.leave_writes(2);
  seen.release = true;
  loop.join();
  EXPECT_EQ(seen.ended, 6);
  EXPECT_EQ(seen.ran,
            (std::vector<std::string>{"first", "host 1", "host 2", "other 1", "other 3"}));
  EXPECT_EQ(seen.left, std::vector<std::string>{"other 2"});
}
