// A session's outbound queue with its overflow, driven step by step on a loop of the
// test's own: the order in which a slow page gets its replies.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "outbox.hpp"

namespace kovira::manager::testing {
namespace {

using namespace std::chrono_literals;

OutFrame numbered(std::size_t i) {
  return OutFrame{std::make_shared<const std::string>(std::to_string(i)), nullptr, std::nullopt, 0};
}

TEST(Outbox, AReplyPushedWhileTheOverflowDrainsComesLast) {
  boost::asio::io_context io;
  auto [tx, rx] = make_outbound_queue();
  auto [inbox, inbox_rx] = make_inbox();
  auto box = std::make_shared<detail::Outbox>(Uuid::random_v4(), 1, std::move(tx), nullptr,
                                              io.get_executor(), inbox, 10s, kWaitingBytesLimit,
                                              std::make_shared<PeerShare>(
                                                  std::make_shared<ShareGroup>(ShareLimits{})));
  // The queue is full and one reply waits behind it, its drain waiting for room.
  for (std::size_t i = 0; i <= kOutboundCapacity; ++i) box->push(numbered(i));
  io.poll();
  // The page reads one; the next reply comes before the drain has used the room.
  std::optional<OutFrame> got;
  ASSERT_EQ(rx.try_receive(got), runtime::ReceiveStatus::received);
  EXPECT_EQ(*got->text, "0");
  box->push(numbered(kOutboundCapacity + 1));
  for (std::size_t i = 1; i <= kOutboundCapacity + 1; ++i) {
    io.poll();
    got.reset();
    ASSERT_EQ(rx.try_receive(got), runtime::ReceiveStatus::received) << i;
    EXPECT_EQ(*got->text, std::to_string(i));
  }
  io.poll();
  got.reset();
  EXPECT_EQ(rx.try_receive(got), runtime::ReceiveStatus::empty);
}

}  // namespace
}  // namespace kovira::manager::testing
