#pragma once
// A session's side of the reply path: its outbound queue and the bounded overflow
// that holds replies while the queue is full.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "kovira/manager/messages.hpp"

namespace kovira::manager::detail {

// Thread-safe: the manager and the query and listing tasks push into it.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  Outbox(Uuid session_id, std::uint64_t entry, OutboundSender sender, CloseConnection close,
         boost::asio::any_io_executor ex, InboxSender inbox, std::chrono::milliseconds stall_limit);

  // Queues one reply without waiting, keeping the order of the pushes. A reply that
  // finds the queue full waits in the overflow; one that finds the overflow full too
  // is dropped with a warning.
  void push(OutFrame frame);
  // Closes the connection and drops what waits; later pushes are dropped.
  void drop();
  // Whether the session's queue is closed (its connection has ended).
  bool closed() const;

  const Uuid& session_id() const { return session_id_; }
  std::uint64_t entry() const { return entry_; }

 private:
  static boost::asio::awaitable<void> drain_start(std::shared_ptr<Outbox> self);
  boost::asio::awaitable<void> drain();

  const Uuid session_id_;
  const std::uint64_t entry_;
  OutboundSender sender_;
  CloseConnection close_;
  boost::asio::any_io_executor ex_;
  InboxSender inbox_;
  const std::chrono::milliseconds stall_limit_;

  mutable std::mutex mutex_;
  std::deque<OutFrame> overflow_;
  bool draining_ = false;
  bool dropped_ = false;
  bool closed_ = false;
};

}  // namespace kovira::manager::detail
