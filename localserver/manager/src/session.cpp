#include "kovira/manager/session.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace kovira::manager {

// ---------------------------------------------------------------------------
// A peer's share

PeerShare::PeerShare(std::size_t floor) : floor_(floor) {}

std::size_t PeerShare::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t PeerShare::bound() const {
  std::lock_guard lock(mutex_);
  return bound_locked();
}

std::size_t PeerShare::waiting() const {
  std::lock_guard lock(mutex_);
  return turns_.size();
}

std::size_t PeerShare::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

std::size_t PeerShare::bound_locked() const {
  const std::size_t most = std::numeric_limits<std::size_t>::max() / kPeerShareListings;
  return std::max(floor_, std::min(largest_listing_, most) * kPeerShareListings);
}

std::optional<std::size_t> PeerShare::room_for_locked(std::size_t n) const {
  if (n == 0 && largest_listing_ > 0) n = largest_listing_ + largest_listing_ / 64;
  if (listings_ == 0) return n;
  // A listing of a size not known yet goes only alone.
  if (n == 0) return std::nullopt;
  const std::size_t bound = bound_locked();
  if (n > bound || held_ > bound - n) return std::nullopt;
  return n;
}

void PeerShare::saw_listing(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes <= largest_listing_) return;
  largest_listing_ = bytes;
  give_turns_locked();
}

void PeerShare::add(std::size_t n) {
  std::lock_guard lock(mutex_);
  held_ += n;
}

void PeerShare::remove(std::size_t n, bool listing_ends) {
  std::lock_guard lock(mutex_);
  held_ -= std::min(n, held_);
  if (listing_ends && listings_ > 0) --listings_;
  give_turns_locked();
}

void PeerShare::give_turns_locked() {
  while (!turns_.empty()) {
    const std::optional<std::size_t> room = room_for_locked(turns_.front().bytes);
    if (!room) return;
    Turn t = std::move(turns_.front());
    turns_.pop_front();
    // Counted under the lock, so that the next turn sees it. A listing whose
    // coroutine has gone takes nothing.
    if (t.wake.try_send(*room) == runtime::SendStatus::sent) {
      held_ += *room;
      ++listings_;
    }
  }
}

boost::asio::awaitable<std::optional<ShareHold>> PeerShare::turn(std::shared_ptr<PeerShare> share,
                                                                 std::size_t bytes,
                                                                 std::uint64_t session) {
  // Not a coroutine: the turn is taken here, at the call.
  auto channel = runtime::make_channel<std::size_t>(1);
  std::optional<ShareHold> now;
  {
    std::lock_guard lock(share->mutex_);
    const std::optional<std::size_t> room =
        share->turns_.empty() ? share->room_for_locked(bytes) : std::nullopt;
    if (room) {
      share->held_ += *room;
      ++share->listings_;
      now.emplace(ShareHold(ShareHold::Adopt{}, share, *room));
    } else {
      share->turns_.push_back(Turn{bytes, session, std::move(channel.first)});
    }
  }
  return await_turn(std::move(share), std::move(now), std::move(channel.second));
}

boost::asio::awaitable<std::optional<ShareHold>> PeerShare::await_turn(
    std::shared_ptr<PeerShare> share, std::optional<ShareHold> now,
    runtime::Receiver<std::size_t> answer) {
  if (now) co_return now;
  // The turn holds the only sender: a turn dropped unanswered (leave) ends the wait
  // without one.
  const std::optional<std::size_t> room = co_await answer.receive();
  std::optional<ShareHold> hold;
  if (room) hold.emplace(ShareHold(ShareHold::Adopt{}, std::move(share), *room));
  co_return hold;
}

void PeerShare::leave(std::uint64_t session) {
  std::deque<Turn> gone;
  {
    std::lock_guard lock(mutex_);
    for (auto it = turns_.begin(); it != turns_.end();) {
      if (it->session == session) {
        gone.push_back(std::move(*it));
        it = turns_.erase(it);
      } else {
        ++it;
      }
    }
    // A turn that left from the front may let the next ones go.
    if (!gone.empty()) give_turns_locked();
  }
  // Their senders go with them, which ends their waits.
}

// ---------------------------------------------------------------------------
// Holds

ShareHold::ShareHold(std::shared_ptr<PeerShare> share, std::size_t bytes)
    : share_(std::move(share)), bytes_(share_ ? bytes : 0) {
  if (share_) share_->add(bytes_);
}

ShareHold::ShareHold(ShareHold&& other) noexcept
    : share_(std::move(other.share_)),
      bytes_(std::exchange(other.bytes_, 0)),
      listing_(other.listing_) {}

ShareHold& ShareHold::operator=(ShareHold&& other) noexcept {
  if (this != &other) {
    release();
    share_ = std::move(other.share_);
    bytes_ = std::exchange(other.bytes_, 0);
    listing_ = other.listing_;
  }
  return *this;
}

ShareHold::~ShareHold() { release(); }

void ShareHold::release() {
  if (share_ && (bytes_ > 0 || listing_)) share_->remove(bytes_, listing_);
  share_.reset();
  bytes_ = 0;
}

void ShareHold::resize(std::size_t bytes) {
  if (!share_) return;
  if (bytes > bytes_) {
    share_->add(bytes - bytes_);
  } else if (bytes < bytes_) {
    share_->remove(bytes_ - bytes, false);
  }
  bytes_ = bytes;
}

void ShareHold::written(std::size_t n) {
  n = std::min(n, bytes_);
  if (n == 0) return;
  bytes_ -= n;
  share_->remove(n, false);
}

// ---------------------------------------------------------------------------
// A reply's claim

WaitingClaim::WaitingClaim(std::shared_ptr<WaitingCount> count, std::size_t bytes, ShareHold share)
    : count_(std::move(count)), left_(bytes), share_(std::move(share)) {
  count_->bytes.fetch_add(bytes);
}

WaitingClaim::~WaitingClaim() {
  count_->bytes.fetch_sub(left_);
  count_->released.fetch_add(left_);
}

void WaitingClaim::written(std::size_t n) {
  share_.written(n);
  n = std::min(n, left_);
  if (n == 0) return;
  left_ -= n;
  count_->bytes.fetch_sub(n);
  count_->released.fetch_add(n);
}

void WaitingClaim::taken_by_page(std::uint64_t n) { count_->taken.fetch_add(n); }

std::string_view user_type_text(UserType t) {
  switch (t) {
    case UserType::Admin:
      return "Admin";
    case UserType::Player:
      return "Player";
    case UserType::Guest:
      break;
  }
  return "Guest";
}

}  // namespace kovira::manager
