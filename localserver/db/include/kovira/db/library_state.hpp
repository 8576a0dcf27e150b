#pragma once
// The state of a database's library as its listings show it: a count that every write
// to the songs or their media moves once it has ended, so that a listing's text made
// in one state can be handed out again for as long as that state lasts.
#include "kovira/db/sqlite.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace kovira::db {

// One state of the library of one database file. Copies are cheap. Thread-safe.
class LibraryState {
 public:
  // No state: never current.
  LibraryState() = default;

  // The state the library of `conn`'s database is in now. Taken on a listing's
  // connection before its statement runs, it is the state the listing reads or an
  // older one: a write that ends after it moves the count on.
  static LibraryState of(sqlite::Connection& conn);

  // Whether no write of the library has ended since this state was taken.
  bool current() const {
    return count_ && count_->load(std::memory_order_acquire) == version_;
  }
  std::uint64_t version() const { return version_; }

 private:
  LibraryState(std::shared_ptr<const std::atomic<std::uint64_t>> count, std::uint64_t version)
      : count_(std::move(count)), version_(version) {}

  std::shared_ptr<const std::atomic<std::uint64_t>> count_;
  std::uint64_t version_ = 0;
};

// Held by every operation that writes the songs or their media, from before its
// transaction begins: when it goes, after the transaction has committed or rolled
// back, the library's state moves on. Moving on after a write that changed nothing
// costs a listing made anew, never a text that shows less than the library holds.
class LibraryWrite {
 public:
  explicit LibraryWrite(sqlite::Connection& conn);
  ~LibraryWrite();
  LibraryWrite(const LibraryWrite&) = delete;
  LibraryWrite& operator=(const LibraryWrite&) = delete;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

}  // namespace kovira::db
