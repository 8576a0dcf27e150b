#include "kovira/db/library_state.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

namespace kovira::db {

namespace detail {

// What the states of one database file share: this process's count of its writes, and
// the file's change counter as last read. The file is opened once, for reading its
// header only, and never closed: closing any descriptor of a file lets go of every
// lock the process holds on it, SQLite's own included. A database in memory (the
// empty name) has no file: only this process's writes move its state.
struct LibraryFile {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint32_t> changes{0};
  int fd = -1;
  // Reads and the store of their result go one at a time, so that the counter kept is
  // the one read last.
  std::mutex reading;

  // Reads the change counter (a big-endian 32-bit number at byte 24 of the header) and
  // keeps it; a failed read keeps the one before.
  std::uint32_t read_changes() {
    if (fd < 0) return changes.load(std::memory_order_acquire);
    std::lock_guard lock(reading);
    unsigned char b[4];
    if (::pread(fd, b, sizeof b, 24) == static_cast<ssize_t>(sizeof b)) {
      changes.store((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                        (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]},
                    std::memory_order_release);
    }
    return changes.load(std::memory_order_acquire);
  }
};

}  // namespace detail

namespace {

// One record per database file, found by the file name SQLite gives the connection.
// Records are never dropped: a program opens a handful of files.
std::shared_ptr<detail::LibraryFile> file_of(sqlite::Connection& conn) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<detail::LibraryFile>> files;
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  const std::string key = name ? name : "";
  std::lock_guard lock(mutex);
  auto& file = files[key];
  if (!file) {
    file = std::make_shared<detail::LibraryFile>();
    if (!key.empty()) file->fd = ::open(key.c_str(), O_RDONLY | O_CLOEXEC);
  }
  return file;
}

}  // namespace

LibraryState LibraryState::of(sqlite::Connection& conn) {
  auto file = file_of(conn);
  const std::uint64_t version = file->count.load(std::memory_order_acquire);
  const std::uint32_t changes = file->read_changes();
  return LibraryState(std::move(file), version, changes);
}

bool LibraryState::current() const {
  return file_ && file_->count.load(std::memory_order_acquire) == version_ &&
         file_->changes.load(std::memory_order_acquire) == changes_;
}

bool LibraryState::look() const {
  if (!file_) return false;
  file_->read_changes();
  return current();
}

LibraryWrite::LibraryWrite(sqlite::Connection& conn) : file_(file_of(conn)) {}

LibraryWrite::~LibraryWrite() { file_->count.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace kovira::db
