#include "kovira/manager/session.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace kovira::manager {

// ---------------------------------------------------------------------------
// A group of shares

std::size_t ShareGroup::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t ShareGroup::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

std::size_t ShareGroup::waiting() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const PeerShare* s : waiting_) n += s->turns_.size();
  return n;
}

std::optional<std::size_t> ShareGroup::room_locked(std::size_t n) const {
  if (n == 0 && largest_listing_ > 0) n = largest_listing_ + largest_listing_ / 64;
  // One listing of any size can always go.
  if (listings_ == 0) return n;
  // One of a size not known yet goes only alone.
  if (n == 0) return std::nullopt;
  if (n > bound_ || held_ > bound_ - n) return std::nullopt;
  return n;
}

void ShareGroup::give_turns_locked() {
  while (true) {
    // The first in line among the turns their own peer's bound lets go: the peer
    // that holds the fewest listings, then the turn that came first.
    PeerShare* first = nullptr;
    std::size_t room = 0;
    for (PeerShare* s : waiting_) {
      const PeerShare::Turn& t = s->turns_.front();
      const std::optional<std::size_t> own = s->room_for_locked(t.bytes);
      if (!own) continue;
      if (!first || std::pair(s->listings_, t.order) <
                        std::pair(first->listings_, first->turns_.front().order)) {
        first = s;
        room = *own;
      }
    }
    if (!first) return;
    const std::optional<std::size_t> in_all = room_locked(room);
    if (!in_all) return;
    PeerShare::Turn t = std::move(first->turns_.front());
    first->turns_.pop_front();
    first->unlist_if_idle_locked();
    // Counted under the lock, so that the next turn sees it. A listing whose
    // coroutine has gone takes nothing.
    if (t.wake.try_send(*in_all) == runtime::SendStatus::sent) {
      first->held_ += *in_all;
      ++first->listings_;
      held_ += *in_all;
      ++listings_;
    }
  }
}

// ---------------------------------------------------------------------------
// A peer's share

PeerShare::PeerShare(std::size_t floor, std::shared_ptr<ShareGroup> group)
    : floor_(floor), group_(group ? std::move(group) : std::make_shared<ShareGroup>()) {}

PeerShare::~PeerShare() {
  std::lock_guard lock(group_->mutex_);
  std::erase(group_->waiting_, this);
}

std::size_t PeerShare::held() const {
  std::lock_guard lock(group_->mutex_);
  return held_;
}

std::size_t PeerShare::bound() const {
  std::lock_guard lock(group_->mutex_);
  return bound_locked();
}

std::size_t PeerShare::waiting() const {
  std::lock_guard lock(group_->mutex_);
  return turns_.size();
}

std::size_t PeerShare::listings() const {
  std::lock_guard lock(group_->mutex_);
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

void PeerShare::unlist_if_idle_locked() {
  if (turns_.empty()) std::erase(group_->waiting_, this);
}

void PeerShare::saw_listing(std::size_t bytes) {
  std::lock_guard lock(group_->mutex_);
  if (bytes <= largest_listing_ && bytes <= group_->largest_listing_) return;
  largest_listing_ = std::max(largest_listing_, bytes);
  group_->largest_listing_ = std::max(group_->largest_listing_, bytes);
  group_->give_turns_locked();
}

void PeerShare::add(std::size_t n) {
  std::lock_guard lock(group_->mutex_);
  held_ += n;
  group_->held_ += n;
}

void PeerShare::remove(std::size_t n, bool listing_ends) {
  std::lock_guard lock(group_->mutex_);
  n = std::min(n, held_);
  held_ -= n;
  group_->held_ -= std::min(n, group_->held_);
  if (listing_ends && listings_ > 0) {
    --listings_;
    if (group_->listings_ > 0) --group_->listings_;
  }
  group_->give_turns_locked();
}

boost::asio::awaitable<std::optional<ShareHold>> PeerShare::turn(std::shared_ptr<PeerShare> share,
                                                                 std::size_t bytes,
                                                                 std::uint64_t session) {
  // Not a coroutine: the turn is taken here, at the call. It joins the line and goes
  // at once when it is the first that may go.
  auto channel = runtime::make_channel<std::size_t>(1);
  {
    ShareGroup& group = *share->group_;
    std::lock_guard lock(group.mutex_);
    if (share->turns_.empty()) group.waiting_.push_back(share.get());
    share->turns_.push_back(Turn{bytes, session, ++group.last_turn_, std::move(channel.first)});
    group.give_turns_locked();
  }
  return await_turn(std::move(share), std::move(channel.second));
}

boost::asio::awaitable<std::optional<ShareHold>> PeerShare::await_turn(
    std::shared_ptr<PeerShare> share, runtime::Receiver<std::size_t> answer) {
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
    std::lock_guard lock(group_->mutex_);
    for (auto it = turns_.begin(); it != turns_.end();) {
      if (it->session == session) {
        gone.push_back(std::move(*it));
        it = turns_.erase(it);
      } else {
        ++it;
      }
    }
    // A turn that left from the front may let the next ones go.
    if (!gone.empty()) {
      unlist_if_idle_locked();
      group_->give_turns_locked();
    }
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
