#pragma once
// What a page's connection and the manager share: the connection's role and the
// outbound queue of reply texts that the manager fills and the connection writes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovira/runtime/channel.hpp"

namespace kovira::manager {

// What a session may do. Only Admin sessions receive what goes to every host console.
enum class UserType : std::uint8_t { Admin = 0, Player = 1, Guest = 2 };

// "Admin", "Player", "Guest".
std::string_view user_type_text(UserType t);

// One reply on its way to a page: the frame's JSON text, shared by every receiver of
// a broadcast, with what the connection logs about it.
struct OutFrame {
  std::shared_ptr<const std::string> text;
  // The page's message id of the request it answers (none in a broadcast).
  std::optional<std::string> cmi;
  // When the request was received, microseconds since the Unix epoch; 0 in a broadcast.
  std::uint64_t received_us = 0;
  // Held while the reply waits for its connection, which lets go of it when it takes
  // the reply to write: the session's count of waiting bytes goes down by the text's
  // size then.
  std::shared_ptr<const void> waiting;
};

// Room of a session's outbound queue. Replies that find it full wait in a bounded
// overflow the manager keeps per session; a session whose queue and overflow make
// no progress for the stall limit (5 s) is dropped.
inline constexpr std::size_t kOutboundCapacity = 32;
inline constexpr std::size_t kOverflowCapacity = 1024;
// The bytes of replies that may wait for one session, in its queue and overflow (not
// counting the reply being written). A reply that would take a session over it drops
// the session as one that stopped reading, unless nothing else waits: one reply of
// any size can always go. Room for a few library listings of 100,000 songs (70 MB
// each) while the connection writes another.
inline constexpr std::size_t kWaitingBytesLimit = 256 * 1024 * 1024;

using OutboundSender = runtime::Sender<OutFrame>;
using OutboundReceiver = runtime::Receiver<OutFrame>;

inline std::pair<OutboundSender, OutboundReceiver> make_outbound_queue() {
  return runtime::make_channel<OutFrame>(kOutboundCapacity);
}

// Asks the connection to close (its socket too), from any thread. Called by the
// manager when it drops a session that stopped reading.
using CloseConnection = std::function<void()>;

}  // namespace kovira::manager
