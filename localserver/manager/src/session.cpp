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

std::size_t PeerShare::bound_locked() const {
  const std::size_t most = std::numeric_limits<std::size_t>::max() / kPeerShareListings;
  return std::max(floor_, std::min(largest_listing_, most) * kPeerShareListings);
}

bool PeerShare::fits_locked(std::size_t n) const {
  const std::size_t bound = bound_locked();
  return listing_bytes_ == 0 || (n <= bound && held_ <= bound - n);
}

void PeerShare::saw_listing(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes <= largest_listing_) return;
  largest_listing_ = bytes;
  give_turns_locked();
}

void PeerShare::add(std::size_t n, bool listing) {
  std::lock_guard lock(mutex_);
  held_ += n;
  if (listing) listing_bytes_ += n;
}

void PeerShare::remove(std::size_t n, bool listing) {
  std::lock_guard lock(mutex_);
  held_ -= std::min(n, held_);
  if (listing) listing_bytes_ -= std::min(n, listing_bytes_);
  give_turns_locked();
}

void PeerShare::give_turns_locked() {
  while (!turns_.empty() && fits_locked(turns_.front().bytes)) {
    Turn t = std::move(turns_.front());
    turns_.pop_front();
    // Counted before the wake-up, so that the next turn sees it. A listing whose
    // coroutine has gone takes nothing.
    held_ += t.bytes;
    listing_bytes_ += t.bytes;
    if (t.wake.try_send(true) != runtime::SendStatus::sent) {
      held_ -= t.bytes;
      listing_bytes_ -= t.bytes;
    }
  }
}

boost::asio::awaitable<std::optional<ShareHold>> PeerShare::turn(std::shared_ptr<PeerShare> share,
                                                                 std::size_t bytes,
                                                                 std::uint64_t session) {
  // Not a coroutine: the turn is taken here, at the call.
  auto channel = runtime::make_channel<bool>(1);
  std::optional<ShareHold> now;
  {
    std::lock_guard lock(share->mutex_);
    if (share->turns_.empty() && share->fits_locked(bytes)) {
      share->held_ += bytes;
      share->listing_bytes_ += bytes;
      now.emplace(ShareHold(ShareHold::Adopt{}, share, bytes));
    } else {
      share->turns_.push_back(Turn{bytes, session, std::move(channel.first)});
    }
  }
  return await_turn(std::move(share), bytes, std::move(now), std::move(channel.second));
}

boost::asio::awaitable<std::optional<ShareHold>> PeerShare::await_turn(
    std::shared_ptr<PeerShare> share, std::size_t bytes, std::optional<ShareHold> now,
    runtime::Receiver<bool> answer) {
  if (now) co_return now;
  // The turn holds the only sender: a turn dropped unanswered ends the wait as well.
  const std::optional<bool> given = co_await answer.receive();
  std::optional<ShareHold> hold;
  if (given && *given) hold.emplace(ShareHold(ShareHold::Adopt{}, std::move(share), bytes));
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
  for (Turn& t : gone) t.wake.try_send(false);
}

// ---------------------------------------------------------------------------
// Holds

ShareHold::ShareHold(std::shared_ptr<PeerShare> share, std::size_t bytes)
    : share_(std::move(share)), bytes_(share_ ? bytes : 0) {
  if (share_) share_->add(bytes_, listing_);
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
  if (share_ && bytes_ > 0) share_->remove(bytes_, listing_);
  bytes_ = 0;
}

void ShareHold::resize(std::size_t bytes) {
  if (!share_) return;
  if (bytes > bytes_) {
    share_->add(bytes - bytes_, listing_);
  } else if (bytes < bytes_) {
    share_->remove(bytes_ - bytes, listing_);
  }
  bytes_ = bytes;
}

void ShareHold::written(std::size_t n) {
  n = std::min(n, bytes_);
  if (n == 0) return;
  bytes_ -= n;
  share_->remove(n, listing_);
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
