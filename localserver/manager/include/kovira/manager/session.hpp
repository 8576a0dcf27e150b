#pragma once
// What a page's connection and the manager share: the connection's role and the
// outbound queue of reply texts that the manager fills and the connection writes.
#include <atomic>
#include <chrono>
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

// The bytes of the replies that wait for one session, and a running total of those
// that have stopped waiting (written by its connection, or gone with it). With the
// bytes that the page has taken off its socket, these tell the manager a session that
// reads from one that has stopped.
struct WaitingCount {
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::uint64_t> released{0};
  // A running total of the bytes the page has taken off its socket while a reply was
  // being written, as its connection saw them. It moves while the socket takes no
  // new byte: the system may hold megabytes for the page, and wakes a writer only
  // once a good part of them has gone.
  std::atomic<std::uint64_t> taken{0};
  // How often the connection looks at what the page has taken while it writes a
  // reply: as often as the manager looks for progress. Set before the first claim.
  std::chrono::milliseconds look_every{std::chrono::seconds(1)};
};

// One reply's share of its session's waiting bytes, from the moment it is queued. The
// connection writes it off as the socket takes the reply's bytes; what is left goes
// when the claim does (the reply written, or dropped with its connection).
class WaitingClaim {
 public:
  WaitingClaim(std::shared_ptr<WaitingCount> count, std::size_t bytes);
  ~WaitingClaim();
  WaitingClaim(const WaitingClaim&) = delete;
  WaitingClaim& operator=(const WaitingClaim&) = delete;

  // `n` more bytes of the reply have gone out (more than are left counts as the rest).
  // Called by the one connection that writes the reply.
  void written(std::size_t n);
  // The page has taken `n` more bytes off its socket: progress, though nothing is
  // written off. Called by the connection while it writes the reply.
  void taken_by_page(std::uint64_t n);
  // How often the connection looks at what the page takes while it writes.
  std::chrono::milliseconds look_every() const { return count_->look_every; }

 private:
  const std::shared_ptr<WaitingCount> count_;
  std::size_t left_;
};

// One reply on its way to a page: the frame's JSON text, shared by every receiver of
// a broadcast, with what the connection logs about it.
struct OutFrame {
  std::shared_ptr<const std::string> text;
  // The page's message id of the request it answers (none in a broadcast).
  std::optional<std::string> cmi;
  // When the request was received, microseconds since the Unix epoch; 0 in a broadcast.
  std::uint64_t received_us = 0;
  // Held while the reply waits for its connection and while the connection writes
  // it; the connection writes it off as it goes, and lets go of it once the reply is
  // written.
  std::shared_ptr<WaitingClaim> waiting;
};

// Room of a session's outbound queue. Replies that find it full wait in a bounded
// overflow the manager keeps per session. A session that has replies waiting is
// dropped, whatever its queue holds, once for the stall limit (`ManagerSetup::stall_limit`)
// its socket has taken no new byte and its page none of those the socket holds; one
// that reads, however slowly, is not.
inline constexpr std::size_t kOutboundCapacity = 32;
inline constexpr std::size_t kOverflowCapacity = 1024;
// The bytes of replies that may wait for one session, in its queue and overflow and
// what is left of the reply being written. A reply that would take a session over it
// drops the session as one that stopped reading, unless nothing else waits: one
// reply of any size can always go. Room for the listing of a library of 200,000
// songs (about 155 MB) and the smaller replies around it.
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
