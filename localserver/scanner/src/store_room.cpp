/*
 * Limits how many songs are held at once. take blocks until the request fits, then returns a
 * ticket whose hold gives the count back on destruction; take and give_back both change the count
 * under mutex_.
 */
#include "kovira/scanner/store_room.hpp"

#include <iterator>
#include <utility>

namespace kovira::scanner {

void StoreTicket::join(StoreTicket other) {
  holds_.insert(holds_.end(), std::make_move_iterator(other.holds_.begin()),
                std::make_move_iterator(other.holds_.end()));
}

std::shared_ptr<StoreRoom> StoreRoom::make(std::size_t songs) {
  return std::shared_ptr<StoreRoom>(new StoreRoom(songs));
}

StoreTicket StoreRoom::take(std::size_t songs) {
  {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // An empty room admits a request of any size, so one above limit_ runs alone instead of
    // waiting forever: with a limit of 10, a take of 15 waits until held_ is 0.
    freed_.wait(lock, [&] { return held_ == 0 || held_ + songs <= limit_; });
    --waiting_;
    held_ += songs;
  }
  // The hold keeps the room alive, and gives its songs back when it goes.
  class Hold {
   public:
    Hold(std::shared_ptr<StoreRoom> room, std::size_t songs)
        : room_(std::move(room)), songs_(songs) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { room_->give_back(songs_); }

   private:
    std::shared_ptr<StoreRoom> room_;
    std::size_t songs_;
  };
  StoreTicket ticket;
  ticket.holds_.push_back(std::make_shared<const Hold>(shared_from_this(), songs));
  return ticket;
}

void StoreRoom::give_back(std::size_t songs) noexcept {
  {
    std::lock_guard lock(mutex_);
    held_ -= songs;
  }
  // Waiters may ask for different amounts, so all are woken and each rechecks its own condition.
  freed_.notify_all();
}

std::size_t StoreRoom::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t StoreRoom::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace kovira::scanner
