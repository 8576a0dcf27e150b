#include "kovira/db/library_state.hpp"

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <string>

namespace kovira::db {

namespace {

// One count per database file, found by the file name SQLite gives the connection
// (the empty name of a database in memory: such databases share one count, which
// only makes their listings anew more often). Counts are never dropped: a program
// opens a handful of files.
std::shared_ptr<std::atomic<std::uint64_t>> count_of(sqlite::Connection& conn) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> counts;
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  std::lock_guard lock(mutex);
  auto& count = counts[name ? name : ""];
  if (!count) count = std::make_shared<std::atomic<std::uint64_t>>(0);
  return count;
}

}  // namespace

LibraryState LibraryState::of(sqlite::Connection& conn) {
  auto count = count_of(conn);
  const std::uint64_t version = count->load(std::memory_order_acquire);
  return LibraryState(std::move(count), version);
}

LibraryWrite::LibraryWrite(sqlite::Connection& conn) : count_(count_of(conn)) {}

LibraryWrite::~LibraryWrite() { count_->fetch_add(1, std::memory_order_acq_rel); }

}  // namespace kovira::db
