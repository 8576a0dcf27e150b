#include "outbox.hpp"

#include "manager_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

#include "kovira/log.hpp"
#include "kovira/manager/session.hpp"

namespace kovira::manager::detail {

namespace asio = boost::asio;

Outbox::Outbox(Uuid session_id, std::uint64_t entry, OutboundSender sender, CloseConnection close,
               asio::any_io_executor ex, InboxSender inbox, std::chrono::milliseconds stall_limit,
               std::size_t waiting_bytes_limit, std::shared_ptr<PeerShare> share)
    : session_id_(session_id),
      entry_(entry),
      sender_(std::move(sender)),
      close_(std::move(close)),
      ex_(std::move(ex)),
      inbox_(std::move(inbox)),
      stall_limit_(stall_limit),
      waiting_bytes_limit_(waiting_bytes_limit),
      share_(std::move(share)) {
  // The connection looks at what its page takes as often as the watch looks.
  waiting_->look_every = watch_tick();
}

Outbox::~Outbox() { share_->unlooked(entry_); }

std::chrono::milliseconds Outbox::watch_tick() const {
  return std::clamp(stall_limit_ / 4, std::chrono::milliseconds(1),
                    std::chrono::milliseconds(std::chrono::seconds(1)));
}

void Outbox::push(OutFrame frame) {
  enum class Then { nothing, drain, drop } then = Then::nothing;
  bool watch = false;
  {
    std::lock_guard lock(mutex_);
    if (dropped_) return;
    if (closed_) {
      log()->warn("Error sending message RAM");
      return;
    }
    const std::size_t bytes = frame.size();
    const std::size_t waiting = waiting_->bytes.load();
    if (waiting > 0 && (bytes > waiting_bytes_limit_ || waiting > waiting_bytes_limit_ - bytes)) {
      log()->debug("{} bytes of replies wait for {}: {} more are too many", waiting,
                   session_id_.to_string(), bytes);
      then = Then::drop;
    } else if (overflow_.size() >= kOverflowCapacity) {
      // Before the reply has a claim: one dropped here must not look like progress.
      log()->warn("reply dropped, outbound overflow full for {}", session_id_.to_string());
      return;
    } else {
      // A shared listing counts once in the share, whatever its replies; the reply's
      // own head as any small reply.
      frame.waiting = std::make_shared<WaitingClaim>(waiting_, bytes,
                                                     ShareHold(share_, frame.text ? frame.text->size() : 0),
                                                     SharedHold(share_, frame.listing));
      if (!watching_) {
        watching_ = true;
        watch = true;
      }
      if (overflow_.empty()) {
        switch (sender_.try_send(frame)) {
          case runtime::SendStatus::sent:
            break;
          case runtime::SendStatus::closed:
            closed_ = true;
            log()->warn("Error sending message RAM");
            break;
          case runtime::SendStatus::full:
            overflow_.push_back(std::move(frame));
            break;
        }
      } else {
        overflow_.push_back(std::move(frame));
      }
      if (!overflow_.empty() && !draining_) {
        draining_ = true;
        then = Then::drain;
      }
    }
  }
  if (watch) asio::co_spawn(ex_, watch_start(shared_from_this()), asio::detached);
  if (then == Then::drain) asio::co_spawn(ex_, drain_start(shared_from_this()), asio::detached);
  if (then == Then::drop) drop_stalled();
}

asio::awaitable<void> Outbox::drain_start(std::shared_ptr<Outbox> self) {
  co_await self->drain();
}

asio::awaitable<void> Outbox::watch_start(std::shared_ptr<Outbox> self) {
  co_await self->watch();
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

void Outbox::end() {
  std::deque<OutFrame> gone;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    gone.swap(overflow_);
  }
  sender_.close();
}

bool Outbox::closed() const {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || dropped_) return true;
  }
  return sender_.closed();
}

asio::awaitable<void> Outbox::drain() {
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
      }
      if (overflow_.empty() || dropped_) {
        draining_ = false;
        co_return;
      }
      // A copy: the reply stays first in the overflow until it is in the queue, so
      // that later pushes keep queueing behind it.
      first = overflow_.front();
    }
    // However long this takes: the watch drops a session that stops reading, and the
    // drop closes the queue, which ends the wait.
    const bool sent = co_await sender_.send(std::move(*first));
    std::lock_guard lock(mutex_);
    if (!sent) {
      if (!dropped_) {
        closed_ = true;
        log()->warn("Error sending message RAM");
      }
      overflow_.clear();
      draining_ = false;
      co_return;
    }
    if (!overflow_.empty()) overflow_.pop_front();
  }
}

asio::awaitable<void> Outbox::watch() {
  // Looked at four times in the limit, and at least once a second: a session is
  // dropped between one limit and a look more after its socket last took a byte or its
  // page last took one off the socket (as its connection saw, which looks at this pace
  // too).
  const auto tick = watch_tick();
  asio::steady_timer timer(ex_);
  // Either total moves on progress; their sum moves when either does.
  const auto progress = [this] { return waiting_->released.load() + waiting_->taken.load(); };
  std::uint64_t seen = progress();
  auto since = std::chrono::steady_clock::now();
  // What the page has taken since a listing began to wait, for its share's look.
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> listing_from;
  enum class End { idle, stalled, gives_way } end = End::idle;
  while (true) {
    timer.expires_after(tick);
    co_await timer.async_wait(asio::use_awaitable);
    {
      std::lock_guard lock(mutex_);
      if (dropped_ || closed_ || waiting_->bytes.load() == 0) {
        watching_ = false;
        break;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t now_seen = progress();
    if (waiting_->holds_shared()) {
      const std::uint64_t taken = waiting_->taken.load();
      if (!listing_from) listing_from.emplace(now, taken);
      // Only what takes room may give way, and the session is judged by what it
      // holds beyond the current whole-library texts (SharedListing::takes_no_room).
      if (waiting_->holds_room()) {
        if (share_->looked(entry_, waiting_->bytes_beyond_current(), taken - listing_from->second,
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               now - listing_from->first))) {
          end = End::gives_way;
          break;
        }
      } else {
        share_->unlooked(entry_);
      }
    } else if (listing_from) {
      listing_from.reset();
      share_->unlooked(entry_);
    }
    if (now_seen != seen) {
      seen = now_seen;
      since = now;
    } else if (now - since >= stall_limit_) {
      end = End::stalled;
      break;
    }
  }
  if (end != End::idle) {
    std::lock_guard lock(mutex_);
    watching_ = false;
  }
  if (end == End::gives_way) {
    log()->warn("session {} gives way: another machine waits for the room its slowly read "
                "replies hold",
                session_id_.to_string());
    drop();
    asio::co_spawn(ex_, announce_stalled(shared_from_this()), asio::detached);
    // Its room counts as coming back until the outbox goes with its session.
    co_return;
  }
  if (end == End::stalled) drop_stalled();
  share_->unlooked(entry_);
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
