#pragma once
// A bounded number of turns for work that must not all run at once, awaited from a
// coroutine without holding a thread.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "kovira/runtime/channel.hpp"

namespace kovira::runtime {

class TurnHeld;

// At most `at_once` turns are held at a time; the others wait. A turn may weigh more
// than one (a request counted by its bytes): the turns held then weigh at most
// `at_once` together, but for one of any weight, which goes when nothing is held. A
// turn that comes free goes to the waiter of the lowest rank, and among those to the
// one whose key (whoever asks: a machine of the network) holds the least, the
// earliest of those first, so that one key's many waiters do not keep another key's
// one behind them all; a waiter due that does not fit yet keeps those behind it
// waiting, so that a heavy one is not passed for ever. Thread-safe.
class Turns {
 public:
  explicit Turns(std::size_t at_once);
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  std::size_t at_once() const { return at_once_; }
  // What the turns held weigh together.
  std::size_t held() const;
  std::size_t waiting() const;

  // A turn for `key`, held until the TurnHeld goes: at once when one is free and
  // nobody waits, otherwise in its place among the waiters, which is taken at the
  // call (not when the result is awaited). None when `session` leaves first (leave).
  // The awaiting coroutine resumes on its own executor. `rank`: the waiters of a
  // lower rank go first.
  static boost::asio::awaitable<std::optional<TurnHeld>> take(std::shared_ptr<Turns> turns,
                                                              const void* key,
                                                              std::uint64_t session,
                                                              unsigned rank = 0,
                                                              std::size_t weight = 1);
  // The waits of `session` end without a turn.
  void leave(std::uint64_t session);

 private:
  friend class TurnHeld;
  struct Waiter {
    const void* key;
    std::uint64_t session;
    unsigned rank;
    std::size_t weight;
    Sender<bool> wake;
  };
  static boost::asio::awaitable<std::optional<TurnHeld>> await_turn(
      std::shared_ptr<Turns> turns, const void* key, std::size_t weight,
      std::optional<TurnHeld> now, Receiver<bool> answer);
  void give_back(const void* key, std::size_t weight);
  // With the lock held: whether a turn of `weight` fits now.
  bool fits_locked(std::size_t weight) const {
    return held_ == 0 || held_ + weight <= at_once_;
  }
  // With the lock held: gives the free turns to the waiters they are due to.
  void give_locked();

  const std::size_t at_once_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  // What each key that holds any turn holds.
  std::map<const void*, std::size_t> held_by_;
  std::list<Waiter> waiters_;
};

// One turn of a Turns, given back when this goes. Empty when moved from.
class TurnHeld {
 public:
  TurnHeld(TurnHeld&& other) noexcept;
  TurnHeld& operator=(TurnHeld&& other) noexcept;
  ~TurnHeld();

 private:
  friend class Turns;
  TurnHeld(std::shared_ptr<Turns> turns, const void* key, std::size_t weight)
      : turns_(std::move(turns)), key_(key), weight_(weight) {}
  void release() noexcept;

  std::shared_ptr<Turns> turns_;
  const void* key_ = nullptr;
  std::size_t weight_ = 1;
};

}  // namespace kovira::runtime
