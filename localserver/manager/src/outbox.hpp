#pragma once
// A session's side of the reply path: its outbound queue and the bounded overflow
// that holds replies while the queue is full.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "kovira/manager/messages.hpp"

namespace kovira::manager::detail {

// Thread-safe: the manager and the query and listing tasks push into it.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  // `share`: the share of the session's peer. While a listing waits to be written,
  // the watch shows the share its page's pace, and drops the session when the share
  // says it is to give way.
  Outbox(Uuid session_id, std::uint64_t entry, OutboundSender sender, CloseConnection close,
         boost::asio::any_io_executor ex, InboxSender inbox, std::chrono::milliseconds stall_limit,
         std::size_t waiting_bytes_limit, std::shared_ptr<PeerShare> share);
  ~Outbox();

  // Queues one reply without waiting, keeping the order of the pushes. A reply that
  // finds the queue full waits in the overflow; one that finds the overflow full too
  // is dropped with a warning. One that would take the bytes waiting over their limit
  // drops the session as a stalled one, and so does a page that takes no byte for the
  // stall limit while replies wait (its socket takes none, nor the page any of those
  // the socket holds). The reply's bytes are held in the peer's share until they are
  // written.
  void push(OutFrame frame);
  // Closes the connection and drops what waits; later pushes are dropped.
  void drop();
  // The session has gone (its connection ended): what waits is dropped, and later
  // pushes are dropped with a warning.
  void end();
  // Whether the session's queue is closed: its connection has ended (it let go of the
  // queue's receiver), or the session was dropped or has gone. Cheap enough to ask
  // between rows of a listing.
  bool closed() const;

  const Uuid& session_id() const { return session_id_; }
  std::uint64_t entry() const { return entry_; }
  const std::shared_ptr<PeerShare>& share() const { return share_; }

 private:
  static boost::asio::awaitable<void> drain_start(std::shared_ptr<Outbox> self);
  boost::asio::awaitable<void> drain();
  static boost::asio::awaitable<void> watch_start(std::shared_ptr<Outbox> self);
  // Runs while replies wait: drops the session once for the stall limit its socket
  // has taken no new byte and its page none of those the socket holds.
  boost::asio::awaitable<void> watch();
  // How often the watch looks: four times in the stall limit, and at least once a second.
  std::chrono::milliseconds watch_tick() const;
  // Drops the session as one that stopped reading its replies and tells the manager.
  void drop_stalled();
  static boost::asio::awaitable<void> announce_stalled(std::shared_ptr<Outbox> self);

  const Uuid session_id_;
  const std::uint64_t entry_;
  OutboundSender sender_;
  CloseConnection close_;
  boost::asio::any_io_executor ex_;
  InboxSender inbox_;
  const std::chrono::milliseconds stall_limit_;
  const std::size_t waiting_bytes_limit_;
  const std::shared_ptr<PeerShare> share_;
  // The bytes of the replies pushed and not yet written by the connection; shared
  // with the replies' claims, which may outlive the outbox.
  const std::shared_ptr<WaitingCount> waiting_ = std::make_shared<WaitingCount>();

  mutable std::mutex mutex_;
  std::deque<OutFrame> overflow_;
  bool draining_ = false;
  bool watching_ = false;
  bool dropped_ = false;
  bool closed_ = false;
};

}  // namespace kovira::manager::detail
