#pragma once
// Bounds the songs that a scan has handed to the store and that are not stored
// yet. A scan that finds the store that far behind waits for room before it hands
// over its next batch: a disk slower than the scan holds the scan up, and the
// batches waiting to be stored never fill the memory. Nothing is dropped.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace kovira::scanner {

// The room one or more batches hold, given back when the last copy of the ticket
// goes (the batch is stored, or dropped). A default ticket holds nothing.
class StoreTicket {
 public:
  StoreTicket() = default;
  // This ticket gives back `other`'s room too: for batches stored together.
  void join(StoreTicket other);
  // Gives the room back now.
  void release() noexcept { holds_.clear(); }
  // The room a batch holds is no part of its value.
  bool operator==(const StoreTicket&) const { return true; }

 private:
  friend class StoreRoom;
  std::vector<std::shared_ptr<const void>> holds_;
};

class StoreRoom : public std::enable_shared_from_this<StoreRoom> {
 public:
  // Songs handed over and not stored yet, at most.
  static constexpr std::size_t kDefaultSongs = 8192;

  static std::shared_ptr<StoreRoom> make(std::size_t songs = kDefaultSongs);

  // Waits until `songs` more fit, and holds them. When nothing is held, any
  // number fits: a batch larger than the room waits only for the others.
  StoreTicket take(std::size_t songs);

  std::size_t limit() const { return limit_; }
  // The songs held now.
  std::size_t held() const;
  // The scans waiting for room now.
  std::size_t waiting() const;

 private:
  explicit StoreRoom(std::size_t songs) : limit_(songs) {}
  void give_back(std::size_t songs) noexcept;

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t held_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace kovira::scanner
