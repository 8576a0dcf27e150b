#include "kovira/runtime/io_pool.hpp"
#include "kovira/runtime/thread_group.hpp"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using kovira::runtime::IoPool;
using kovira::runtime::ThreadGroup;

// Every body runs once on a thread of its own, whether it was started in the
// constructor or by the group's own starter; a join before the starter is done
// neither hangs nor runs a body twice.
TEST(ThreadGroup, RunsEachBodyOnceOnItsOwnThread) {
  for (const auto& [count, now] : std::vector<std::pair<std::size_t, std::size_t>>{
           {1, 1}, {6, 1}, {6, 0}, {6, 6}, {3, 9}}) {
    SCOPED_TRACE(::testing::Message() << count << " threads, " << now << " at once");
    std::mutex m;
    std::set<std::thread::id> threads;
    std::vector<int> runs(count, 0);
    {
      ThreadGroup group(count, now, [&](std::size_t i) {
        std::lock_guard lock(m);
        ++runs[i];
        threads.insert(std::this_thread::get_id());
      });
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < until) {
        std::lock_guard lock(m);
        if (threads.size() == count) break;
      }
    }
    EXPECT_EQ(threads.size(), count);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    for (int r : runs) EXPECT_EQ(r, 1);
  }
  std::atomic<int> ran{0};
  ThreadGroup early(200, 1, [&](std::size_t) { ++ran; });
  early.join();
  EXPECT_GE(ran.load(), 1);
  EXPECT_LE(ran.load(), 200);
}

// Work given to the loops in turn runs on as many threads as there are loops, each
// loop always on the same one; once finished, the loops end when their work does.
TEST(IoPool, TakesTheLoopsInTurnEachOnOneThread) {
  IoPool pool(3);
  std::vector<std::thread::id> seen;
  for (int i = 0; i < 9; ++i) {
    std::promise<std::thread::id> where;
    asio::post(pool.next(), [&] { where.set_value(std::this_thread::get_id()); });
    seen.push_back(where.get_future().get());
  }
  EXPECT_EQ(std::set<std::thread::id>(seen.begin(), seen.end()).size(), 3u);
  for (int i = 3; i < 9; ++i) EXPECT_EQ(seen[i], seen[i - 3]);
  EXPECT_FALSE(pool.idle());
  pool.finish();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pool.idle() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(pool.idle());
  pool.stop();
}
