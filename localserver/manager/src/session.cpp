// The shares of reply memory (ShareGroup, PeerShare and their holds) and a reply's
// claim on its session's waiting bytes: what the manager's listings wait for and what
// the connections write off as their sockets take the bytes, from any thread.
#include "kovira/manager/session.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace kovira::manager {

// ---------------------------------------------------------------------------
// A group of shares

ShareGroup::ShareGroup(ShareLimits limits)
    : limits_(limits),
      builds_(limits.built_at_once > 0 ? std::make_shared<runtime::Turns>(limits.built_at_once)
                                       : nullptr) {}

namespace {
// What `held` bytes in `listings` listings are beyond the current whole-library texts
// among `shared` (SharedListing::takes_no_room).
std::pair<std::size_t, std::size_t> beyond_current(
    std::size_t held, std::size_t listings,
    const std::map<const SharedListing*, std::size_t>& shared) {
  for (const auto& [listing, replies] : shared) {
    if (!listing->takes_no_room()) continue;
    held -= std::min(held, listing->size());
    if (listings > 0) --listings;
  }
  return {held, listings};
}
}  // namespace

std::size_t ShareGroup::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t ShareGroup::counted() const {
  std::lock_guard lock(mutex_);
  return beyond_current(held_, listings_, shared_).first;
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
  const auto [held, listings] = beyond_current(held_, listings_, shared_);
  // One listing of any size can always go.
  if (listings == 0) return n;
  // One of a size not known yet goes only alone.
  if (n == 0) return std::nullopt;
  if (n > limits_.bound || held > limits_.bound - n) return std::nullopt;
  return n;
}

bool ShareGroup::gives_way_locked(std::uint64_t session) {
  const auto self = readers_.find(session);
  // Room is wanted while a listing waits for it, or while the group holds more than
  // its bound: a shared listing made already counts without waiting for room.
  if (self == readers_.end() ||
      (!blocked_ && beyond_current(held_, listings_, shared_).first <= limits_.bound))
    return false;
  Reader& r = self->second;
  // A reader of the peer that waits gives it no room: its own listings wait behind
  // its own.
  if (r.giving_way || !r.judged || (blocked_ && r.share == blocked_)) return false;
  if (r.seconds_left <= std::chrono::duration<double>(limits_.give_way_beyond).count())
    return false;
  r.giving_way = true;
  return true;
}

void ShareGroup::give_turns_locked() {
  blocked_ = nullptr;
  // Gives the first turn of `s`, which takes `room` in all.
  const auto give = [this](PeerShare* s, std::size_t room) {
    PeerShare::Turn t = std::move(s->turns_.front());
    s->turns_.pop_front();
    s->unlist_if_idle_locked();
    // Counted under the lock, so that the next turn sees it. A listing whose
    // coroutine has gone takes nothing.
    if (t.wake.try_send(room) == runtime::SendStatus::sent) {
      s->held_ += room;
      ++s->listings_;
      held_ += room;
      ++listings_;
    }
  };
  while (true) {
    // The first in line among the turns their own peer's bound lets go: the peer
    // that holds the fewest listings, then the turn that came first. `most`: only
    // those of at most that many bytes.
    const auto first_in_line = [this](std::size_t most) {
      std::pair<PeerShare*, std::size_t> first{nullptr, 0};
      for (PeerShare* s : waiting_) {
        const PeerShare::Turn& t = s->turns_.front();
        const std::optional<std::size_t> own = s->room_for_locked(t);
        if (!own || *own > most) continue;
        if (!first.first || std::pair(s->listings_, t.order) <
                                std::pair(first.first->listings_,
                                          first.first->turns_.front().order)) {
          first = {s, *own};
        }
      }
      return first;
    };
    const auto [first, room] = first_in_line(kUnbounded);
    if (!first) return;
    if (const std::optional<std::size_t> in_all = room_locked(room)) {
      give(first, *in_all);
      continue;
    }
    // The first waits for room in all, and holds back those behind it, but for a
    // listing small beside it that fits: that holds it back little.
    blocked_ = first;
    if (room == 0) return;
    const auto [small, small_room] = first_in_line(room / kSmallBeside);
    if (!small || small_room == 0) return;
    const std::optional<std::size_t> small_in_all = room_locked(small_room);
    if (!small_in_all) return;
    give(small, *small_in_all);
    blocked_ = nullptr;
  }
}

// ---------------------------------------------------------------------------
// A peer's share

PeerShare::PeerShare(std::shared_ptr<ShareGroup> group) : group_(std::move(group)) {}

PeerShare::~PeerShare() {
  std::lock_guard lock(group_->mutex_);
  std::erase(group_->waiting_, this);
  if (group_->blocked_ == this) group_->blocked_ = nullptr;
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
  const ShareLimits& limits = group_->limits_;
  const std::size_t times = std::max<std::size_t>(1, limits.listings);
  const std::size_t most = std::numeric_limits<std::size_t>::max() / times;
  return std::max(limits.floor, std::min(largest_listing_, most) * times);
}

std::optional<std::size_t> PeerShare::room_for_locked(const Turn& t) const {
  if (!t.counted) return std::nullopt;
  std::size_t n = t.bytes;
  if (n == 0 && largest_listing_ > 0) n = largest_listing_ + largest_listing_ / 64;
  const auto [held, listings] = beyond_current(held_, listings_, shared_);
  if (listings == 0) return n;
  // A listing of a size not known yet goes only alone.
  if (n == 0) return std::nullopt;
  const std::size_t bound = bound_locked();
  if (n > bound || held > bound - n) return std::nullopt;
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

void PeerShare::hold_shared(const SharedListing* listing) {
  std::lock_guard lock(group_->mutex_);
  if (shared_[listing]++ == 0) {
    held_ += listing->size();
    ++listings_;
  }
  if (group_->shared_[listing]++ == 0) {
    group_->held_ += listing->size();
    ++group_->listings_;
  }
}

void PeerShare::let_go_shared(const SharedListing* listing) {
  std::lock_guard lock(group_->mutex_);
  const auto mine = shared_.find(listing);
  if (mine == shared_.end()) return;
  if (--mine->second == 0) {
    shared_.erase(mine);
    held_ -= std::min(held_, listing->size());
    if (listings_ > 0) --listings_;
  }
  const auto theirs = group_->shared_.find(listing);
  if (theirs != group_->shared_.end() && --theirs->second == 0) {
    group_->shared_.erase(theirs);
    group_->held_ -= std::min(group_->held_, listing->size());
    if (group_->listings_ > 0) --group_->listings_;
    group_->give_turns_locked();
  }
}

boost::asio::awaitable<std::optional<ShareHold>> PeerShare::turn(std::shared_ptr<PeerShare> share,
                                                                 std::size_t bytes,
                                                                 std::uint64_t session,
                                                                 bool counted) {
  // Not a coroutine: the turn is taken here, at the call. It joins the line and goes
  // at once when it is the first that may go.
  auto channel = runtime::make_channel<std::size_t>(1);
  {
    ShareGroup& group = *share->group_;
    std::lock_guard lock(group.mutex_);
    if (share->turns_.empty()) group.waiting_.push_back(share.get());
    share->turns_.push_back(
        Turn{bytes, counted, session, ++group.last_turn_, std::move(channel.first)});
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

void PeerShare::need(std::uint64_t session, std::size_t bytes) {
  std::lock_guard lock(group_->mutex_);
  for (Turn& t : turns_) {
    if (t.session == session && !t.counted) {
      t.bytes = bytes;
      t.counted = true;
    }
  }
  group_->give_turns_locked();
}

void PeerShare::leave(std::uint64_t session) {
  std::deque<Turn> gone;
  // Its listings that wait for a build turn leave that line too.
  if (group_->builds_) group_->builds_->leave(session);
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

bool PeerShare::looked(std::uint64_t session, std::size_t waiting, std::uint64_t taken,
                       std::chrono::milliseconds since) {
  ShareGroup& group = *group_;
  const ShareLimits& limits = group.limits_;
  if (limits.give_way_after <= std::chrono::milliseconds::zero()) return false;
  std::lock_guard lock(group.mutex_);
  ShareGroup::Reader& r = group.readers_[session];
  r.share = this;
  const double seconds = std::chrono::duration<double>(since).count();
  r.seconds_left = taken == 0 || seconds <= 0
                       ? std::numeric_limits<double>::infinity()
                       : static_cast<double>(waiting) / (static_cast<double>(taken) / seconds);
  r.judged = since >= limits.give_way_after;
  return group.gives_way_locked(session);
}

void PeerShare::unlooked(std::uint64_t session) {
  if (group_->limits_.give_way_after <= std::chrono::milliseconds::zero()) return;
  std::lock_guard lock(group_->mutex_);
  group_->readers_.erase(session);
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

SharedHold::SharedHold(std::shared_ptr<PeerShare> share,
                       std::shared_ptr<const SharedListing> listing)
    : share_(std::move(share)), listing_(std::move(listing)) {
  if (share_ && listing_) share_->hold_shared(listing_.get());
}

SharedHold& SharedHold::operator=(SharedHold&& other) noexcept {
  if (this != &other) {
    release();
    share_ = std::move(other.share_);
    listing_ = std::move(other.listing_);
  }
  return *this;
}

SharedHold::~SharedHold() { release(); }

void SharedHold::release() {
  if (share_ && listing_) share_->let_go_shared(listing_.get());
  share_.reset();
  listing_.reset();
}

// ---------------------------------------------------------------------------
// A reply's claim

bool WaitingCount::holds_shared() const {
  std::lock_guard lock(shared_mutex_);
  return !shared_.empty();
}

bool WaitingCount::holds_room() const {
  std::lock_guard lock(shared_mutex_);
  return std::any_of(shared_.begin(), shared_.end(), [](const WaitingClaim* c) {
    return !c->shared_.listing()->takes_no_room();
  });
}

std::size_t WaitingCount::bytes_beyond_current() const {
  std::size_t current = 0;
  {
    std::lock_guard lock(shared_mutex_);
    for (const WaitingClaim* c : shared_)
      if (c->shared_.listing()->takes_no_room()) current += c->left_.load();
  }
  const std::size_t all = bytes.load();
  return all - std::min(all, current);
}

WaitingClaim::WaitingClaim(std::shared_ptr<WaitingCount> count, std::size_t bytes, ShareHold share,
                           SharedHold shared)
    : count_(std::move(count)), left_(bytes), share_(std::move(share)), shared_(std::move(shared)) {
  count_->bytes.fetch_add(bytes);
  if (shared_.listing()) {
    std::lock_guard lock(count_->shared_mutex_);
    count_->shared_.push_back(this);
  }
}

WaitingClaim::~WaitingClaim() {
  if (shared_.listing()) {
    std::lock_guard lock(count_->shared_mutex_);
    const auto it = std::find(count_->shared_.begin(), count_->shared_.end(), this);
    if (it != count_->shared_.end()) count_->shared_.erase(it);
  }
  const std::size_t left = left_.load();
  count_->bytes.fetch_sub(left);
  count_->released.fetch_add(left);
}

void WaitingClaim::written(std::size_t n) {
  share_.written(n);
  const std::size_t left = left_.load();
  n = std::min(n, left);
  if (n == 0) return;
  left_.store(left - n);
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
