#include "outbox.hpp"

#include "manager_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <exception>
#include <optional>
#include <tuple>

#include "kovira/log.hpp"
#include "kovira/manager/session.hpp"

namespace kovira::manager::detail {

namespace asio = boost::asio;

namespace {
// A waiting reply's share of its session's count of waiting bytes.
struct WaitingClaim {
  std::shared_ptr<std::atomic<std::size_t>> count;
  std::size_t bytes;
  WaitingClaim(std::shared_ptr<std::atomic<std::size_t>> c, std::size_t n)
      : count(std::move(c)), bytes(n) {
    count->fetch_add(bytes);
  }
  ~WaitingClaim() { count->fetch_sub(bytes); }
  WaitingClaim(const WaitingClaim&) = delete;
  WaitingClaim& operator=(const WaitingClaim&) = delete;
};
}  // namespace

Outbox::Outbox(Uuid session_id, std::uint64_t entry, OutboundSender sender, CloseConnection close,
               asio::any_io_executor ex, InboxSender inbox, std::chrono::milliseconds stall_limit,
               std::size_t waiting_bytes_limit)
    : session_id_(session_id),
      entry_(entry),
      sender_(std::move(sender)),
      close_(std::move(close)),
      ex_(std::move(ex)),
      inbox_(std::move(inbox)),
      stall_limit_(stall_limit),
      waiting_bytes_limit_(waiting_bytes_limit) {}

void Outbox::push(OutFrame frame) {
  enum class Then { nothing, drain, drop } then = Then::nothing;
  {
    std::lock_guard lock(mutex_);
    if (dropped_) return;
    if (closed_) {
      log()->warn("Error sending message RAM");
      return;
    }
    const std::size_t bytes = frame.text ? frame.text->size() : 0;
    const std::size_t waiting = waiting_bytes_->load();
    if (waiting > 0 && (bytes > waiting_bytes_limit_ || waiting > waiting_bytes_limit_ - bytes)) {
      log()->debug("{} bytes of replies wait for {}: {} more are too many", waiting,
                   session_id_.to_string(), bytes);
      then = Then::drop;
    } else {
      frame.waiting = std::make_shared<const WaitingClaim>(waiting_bytes_, bytes);
      if (overflow_.empty()) {
        switch (sender_.try_send(frame)) {
          case runtime::SendStatus::sent:
            return;
          case runtime::SendStatus::closed:
            closed_ = true;
            log()->warn("Error sending message RAM");
            return;
          case runtime::SendStatus::full:
            break;
        }
      }
      if (overflow_.size() >= kOverflowCapacity) {
        log()->warn("reply dropped, outbound overflow full for {}", session_id_.to_string());
        return;
      }
      overflow_.push_back(std::move(frame));
      if (!draining_) {
        draining_ = true;
        then = Then::drain;
      }
    }
  }
  if (then == Then::drain) asio::co_spawn(ex_, drain_start(shared_from_this()), asio::detached);
  if (then == Then::drop) drop_stalled();
}

asio::awaitable<void> Outbox::drain_start(std::shared_ptr<Outbox> self) {
  co_await self->drain();
}

void Outbox::drop() {
  CloseConnection close;
  {
    std::lock_guard lock(mutex_);
    if (dropped_) return;
    dropped_ = true;
    overflow_.clear();
    close = std::move(close_);
  }
  sender_.close();
  if (close) close();
}

bool Outbox::closed() const {
  std::lock_guard lock(mutex_);
  return closed_ || dropped_;
}

namespace {
enum class SendOutcome { sent, closed, timed_out };

// Puts `frame` into the queue once it has room, unless `timer` expires first.
asio::awaitable<SendOutcome> send_before(OutboundSender& sender, OutFrame frame,
                                         asio::steady_timer& timer) {
  auto ex = co_await asio::this_coro::executor;
  // Both waits end before this returns: the one that loses is cancelled (a cancelled
  // send drops its item) and awaited, so the outcome of each is known.
  std::tuple<std::array<std::size_t, 2>, std::exception_ptr, bool, boost::system::error_code> done =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, sender.send(std::move(frame)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (std::get<2>(done)) co_return SendOutcome::sent;
  if (!std::get<1>(done)) co_return SendOutcome::closed;
  co_return SendOutcome::timed_out;
}
}  // namespace

asio::awaitable<void> Outbox::drain() {
  asio::steady_timer timer(ex_);
  auto last_progress = std::chrono::steady_clock::now();
  while (true) {
    std::optional<OutFrame> first;
    {
      std::lock_guard lock(mutex_);
      while (!overflow_.empty() && !dropped_) {
        const auto s = sender_.try_send(overflow_.front());
        if (s == runtime::SendStatus::full) break;
        if (s == runtime::SendStatus::closed) {
          closed_ = true;
          overflow_.clear();
          log()->warn("Error sending message RAM");
          break;
        }
        overflow_.pop_front();
        last_progress = std::chrono::steady_clock::now();
      }
      if (overflow_.empty() || dropped_) {
        draining_ = false;
        co_return;
      }
      // A copy: the reply stays first in the overflow until it is in the queue, so
      // that later pushes keep queueing behind it.
      first = overflow_.front();
    }
    timer.expires_at(last_progress + stall_limit_);
    const SendOutcome outcome = co_await send_before(sender_, std::move(*first), timer);
    if (outcome == SendOutcome::timed_out) break;
    std::lock_guard lock(mutex_);
    if (outcome == SendOutcome::closed) {
      if (!dropped_) {
        closed_ = true;
        log()->warn("Error sending message RAM");
      }
      overflow_.clear();
      draining_ = false;
      co_return;
    }
    if (!overflow_.empty()) overflow_.pop_front();
    last_progress = std::chrono::steady_clock::now();
  }
  {
    std::lock_guard lock(mutex_);
    draining_ = false;
  }
  drop_stalled();
}

void Outbox::drop_stalled() {
  log()->warn("session {} stopped reading its replies, dropping it", session_id_.to_string());
  drop();
  asio::co_spawn(ex_, announce_stalled(shared_from_this()), asio::detached);
}

asio::awaitable<void> Outbox::announce_stalled(std::shared_ptr<Outbox> self) {
  co_await self->inbox_.send(
      ManagerMessage(manager_message::SessionStalled{self->session_id_, self->entry_}));
}

}  // namespace kovira::manager::detail
