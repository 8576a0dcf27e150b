/*
 * Hands out weighted turns, with the counts and the queue under one mutex. take() either counts a
 * turn at once or queues a waiter, whose channel later brings the answer that await_turn() makes
 * into a TurnHeld. When that goes, give_back() takes its weight off and give_locked() wakes the
 * waiters now due.
 */
#include "kovira/runtime/turns.hpp"

#include <algorithm>
#include <utility>

namespace kovira::runtime {

Turns::Turns(std::size_t at_once) : at_once_(std::max<std::size_t>(1, at_once)) {}

std::size_t Turns::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t Turns::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

boost::asio::awaitable<std::optional<TurnHeld>> Turns::take(std::shared_ptr<Turns> turns,
                                                            const void* key,
                                                            std::uint64_t session,
                                                            unsigned rank,
                                                            std::size_t weight) {
  // Not a coroutine: the place is taken here, at the call.
  auto [tx, rx] = make_channel<bool>(1);
  std::optional<TurnHeld> now;
  {
    std::lock_guard lock(turns->mutex_);
    // A newcomer queues behind existing waiters even if its own weight would fit, or light turns
    // could keep overtaking a heavy one.
    if (turns->waiters_.empty() && turns->fits_locked(weight)) {
      turns->held_ += weight;
      turns->held_by_[key] += weight;
      // The temporary is empty once moved from, so its destructor does not call give_back(), which
      // would lock mutex_ again.
      now.emplace(TurnHeld(turns, key, weight));
    } else {
      turns->waiters_.push_back(Waiter{key, session, rank, weight, std::move(tx)});
    }
  }
  return await_turn(std::move(turns), key, weight, std::move(now), std::move(rx));
}

boost::asio::awaitable<std::optional<TurnHeld>> Turns::await_turn(std::shared_ptr<Turns> turns,
                                                                  const void* key,
                                                                  std::size_t weight,
                                                                  std::optional<TurnHeld> now,
                                                                  Receiver<bool> answer) {
  if (now) co_return now;
  // The waiter holds the only sender: one dropped unanswered (leave) ends the wait
  // without a turn.
  const std::optional<bool> given = co_await answer.receive();
  std::optional<TurnHeld> held;
  // give_locked() has already counted this weight; the TurnHeld only takes on giving it back.
  if (given) held.emplace(TurnHeld(std::move(turns), key, weight));
  co_return held;
}

void Turns::leave(std::uint64_t session) {
  // Outlives the lock's scope, so the senders are destroyed, and their waits ended, with mutex_
  // released.
  std::list<Waiter> gone;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      // Taken before the splice, after which `it` belongs to `gone`.
      auto next = std::next(it);
      if (it->session == session) gone.splice(gone.end(), waiters_, it);
      it = next;
    }
  }
  // Their senders go with them, which ends their waits.
}

void Turns::give_back(const void* key, std::size_t weight) {
  std::lock_guard lock(mutex_);
  held_ -= weight;
  if (auto it = held_by_.find(key); it != held_by_.end() && (it->second -= weight) == 0)
    held_by_.erase(it);
  give_locked();
}

void Turns::give_locked() {
  while (!waiters_.empty()) {
    auto held_by = [this](const void* key) {
      auto it = held_by_.find(key);
      return it == held_by_.end() ? std::size_t{0} : it->second;
    };
    auto due = waiters_.begin();
    std::size_t fewest = held_by(due->key);
    // The search ends early at rank 0 with nothing held, which no later waiter can beat. With
    // waiters A (rank 1, holds 0), B (rank 0, holds 2) and C (rank 0, holds 1), it goes from A to
    // B by rank, then to C by what is held.
    for (auto it = std::next(due); it != waiters_.end() && (due->rank > 0 || fewest > 0); ++it) {
      const std::size_t n = held_by(it->key);
      if (it->rank < due->rank || (it->rank == due->rank && n < fewest)) {
        due = it;
        fewest = n;
      }
    }
    // With at_once_ 4 and 3 held, a weight of 2 waits, and so does a lighter waiter behind it; a
    // weight of 9 goes once held_ is 0.
    if (!fits_locked(due->weight)) return;
    Waiter w = std::move(*due);
    waiters_.erase(due);
    // Counted under the lock, so that the next choice sees it. A waiter whose
    // coroutine has gone takes nothing.
    if (w.wake.try_send(true) == SendStatus::sent) {
      held_ += w.weight;
      held_by_[w.key] += w.weight;
    }
  }
}

TurnHeld::TurnHeld(TurnHeld&& other) noexcept
    : turns_(std::move(other.turns_)), key_(other.key_), weight_(other.weight_) {}

TurnHeld& TurnHeld::operator=(TurnHeld&& other) noexcept {
  if (this != &other) {
    // The turn held so far goes back first, or its weight would stay counted for ever.
    release();
    turns_ = std::move(other.turns_);
    key_ = other.key_;
    weight_ = other.weight_;
  }
  return *this;
}

TurnHeld::~TurnHeld() {
  release();
}

void TurnHeld::release() noexcept {
  // Emptying turns_ makes a second release do nothing, while the pointer taken out keeps the Turns
  // alive during the call.
  if (turns_) std::exchange(turns_, nullptr)->give_back(key_, weight_);
}

}  // namespace kovira::runtime
