#include "kovira/runtime/blocking.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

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
