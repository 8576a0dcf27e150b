#include "kovira/scanner/store_room.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace kovira::scanner;

namespace {

// Waits (as a hang guard only) until `room` has `n` scans waiting.
bool wait_for_waiting(const StoreRoom& room, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (room.waiting() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

// A take that does not fit waits until enough room is given back; the room a
// ticket holds goes back only with its last copy, and a joined ticket gives back
// both.
TEST(StoreRoom, ATakeThatDoesNotFitWaitsForTheRoomGivenBack) {
  auto room = StoreRoom::make(300);
  StoreTicket first = room->take(200);
  StoreTicket second = room->take(100);
  EXPECT_EQ(room->held(), 300u);
  first.join(std::move(second));
  StoreTicket copy = first;

  std::atomic<bool> taken{false};
  std::thread scan([&] {
    StoreTicket third = room->take(50);
    taken = true;
  });
  ASSERT_TRUE(wait_for_waiting(*room, 1));
  first.release();
  // The copy still holds the batches' room.
  EXPECT_FALSE(taken.load());
  EXPECT_EQ(room->held(), 300u);
  copy.release();
  scan.join();
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(room->held(), 0u);
}

// A batch larger than the whole room waits only for the others, so that a scan
// never waits for ever.
TEST(StoreRoom, ABatchLargerThanTheRoomWaitsOnlyForTheOthers) {
  auto room = StoreRoom::make(100);
  StoreTicket small = room->take(10);
  std::atomic<bool> taken{false};
  std::thread scan([&] {
    StoreTicket large = room->take(500);
    taken = true;
    EXPECT_EQ(room->held(), 500u);
  });
  ASSERT_TRUE(wait_for_waiting(*room, 1));
  EXPECT_FALSE(taken.load());
  small.release();
  scan.join();
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(room->held(), 0u);
}
