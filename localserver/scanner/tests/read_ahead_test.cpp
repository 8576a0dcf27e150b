/*
 * Runs ReadAhead with small jobs on one or several threads and checks what take() returns. Jobs
 * report back through atomics and a latch that the test declares before the reader, so these
 * outlive it.
 */
#include "kovira/scanner/read_ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

using namespace kovira::scanner;

TEST(ReadAhead, HandsResultsBackInOrderWithinTheWindow) {
  struct Case {
    std::size_t threads;
    std::size_t window;
  };
  const std::vector<Case> cases = {{1, 1}, {2, 2}, {3, 8}, {8, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, window " << c.window);
    constexpr std::size_t kItems = 200;
    std::atomic<std::size_t> taken{0};
    std::atomic<bool> outside{false};
    // Case {8, 4} is held to a window of 8, the thread count: item 7 has to start while item 0
    // waits, or the latch never opens.
    const std::size_t window = std::max(c.window, c.threads);
    // Item 0 is held back until the last item the window lets start beside it
    // is done, so that it finishes last of them.
    std::latch last_of_first_window(1);
    ReadAhead<std::size_t> reads(kItems, c.threads, c.window, [&](std::size_t i) {
      // `taken` lags the handing back by at most the one take() under way.
      if (i > taken.load() + window) outside = true;
      // In case {1, 1} item 0 is also item window - 1, so it would wait for a count that only it
      // could give.
      if (c.threads > 1 && i == 0) last_of_first_window.wait();
      if (c.threads > 1 && i == window - 1) last_of_first_window.count_down();
      return i * 10;
    });
    for (std::size_t i = 0; i < kItems; ++i) {
      EXPECT_EQ(reads.take(), i * 10);
      ++taken;
    }
    EXPECT_FALSE(outside);
  }
}

TEST(ReadAhead, StopsStartingWorkWhenDropped) {
  for (std::size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    std::atomic<std::size_t> started{0};
    {
      ReadAhead<int> reads(10000, threads, 8, [&](std::size_t) {
        ++started;
        return 1;
      });
      for (int i = 0; i < 3; ++i) reads.take();
    }
    EXPECT_GE(started.load(), 3u);
    // Three results taken plus a window of 8 lets items 0 to 10 start, 11 at most.
    EXPECT_LE(started.load(), 3u + 8u);
  }
}

TEST(ReadAhead, AFailingItemThrowsWhereItIsTaken) {
  for (std::size_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    ReadAhead<int> reads(5, threads, 4, [](std::size_t i) {
      if (i == 2) throw std::runtime_error("unreadable");
      return static_cast<int>(i);
    });
    EXPECT_EQ(reads.take(), 0);
    EXPECT_EQ(reads.take(), 1);
    EXPECT_THROW(reads.take(), std::runtime_error);
    // The throwing take() uses up item 2, so the next call moves on to item 3.
    EXPECT_EQ(reads.take(), 3);
    EXPECT_EQ(reads.take(), 4);
  }
}

TEST(ReadAhead, NoItems) {
  ReadAhead<int> reads(0, 4, 8, [](std::size_t) -> int { throw std::logic_error("no item"); });
}
