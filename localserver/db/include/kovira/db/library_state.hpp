#pragma once
// The state of a database's library as its listings show it: a count that every write
// of this process to the songs or their media moves once it has ended, and the
// change counter of the database file, which every commit moves, whoever made it (the
// `sqlite3` shell, or a second server on the same data folder): a listing's text made
// in one state can be handed out again for as long as that state lasts.
#include "kovira/db/sqlite.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace kovira::db {

namespace detail {
struct LibraryFile;
}

// One state of the library of one database file. Copies are cheap. Thread-safe.
class LibraryState {
 public:
  // No state: never current.
  LibraryState() = default;

  // The state the library of `conn`'s database is in now. Taken on a listing's
  // connection before its statement runs, it is the state the listing reads or an
  // older one: a write that ends after it moves the state on.
  static LibraryState of(sqlite::Connection& conn);

  // Whether no write of the library has ended since this state was taken, as far as
  // this process knows: its own writes, and the file's change counter as it was last
  // read (by `of`, or `look`). Cheap: no read of the file.
  bool current() const;
  // Reads the file's change counter again (4 bytes of its header, from the system's
  // cache, never waiting for a lock), so that a commit made by another program since
  // the last read is seen by every state of the file; then whether this one is
  // current. Asked before a text made in this state is handed out.
  bool look() const;
  std::uint64_t version() const { return version_; }

 private:
  LibraryState(std::shared_ptr<detail::LibraryFile> file, std::uint64_t version,
               std::uint32_t changes)
      : file_(std::move(file)), version_(version), changes_(changes) {}

  std::shared_ptr<detail::LibraryFile> file_;
  std::uint64_t version_ = 0;
  // The file's change counter when the state was taken.
  std::uint32_t changes_ = 0;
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
  std::shared_ptr<detail::LibraryFile> file_;
};

}  // namespace kovira::db
