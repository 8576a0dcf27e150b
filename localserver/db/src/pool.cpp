#include "kovira/db/pool.hpp"

#include "db_log.hpp"
#include "kovira/log.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kovira::db {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRetryDelay = std::chrono::milliseconds(100);

// Every pooled connection: read-write, created when missing, URI names, no mutex
// (one holder at a time), extended result codes, the busy timeout (5 s) for locks of
// other programs, foreign keys on, and the pool's writers let in one at a time.
std::unique_ptr<sqlite::Connection> open_pooled_connection(
    const std::string& path, const std::shared_ptr<sqlite::WriteGate>& gate,
    std::chrono::milliseconds busy_timeout) {
  auto conn = sqlite::Connection::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  sqlite3* db = conn->handle();
  sqlite3_extended_result_codes(db, 1);
  conn->set_busy_timeout(busy_timeout);
  int enabled = 0;
  if (int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled); rc != SQLITE_OK) {
    throw sqlite::Error::from_db(db, rc);
  }
  if (!enabled) throw sqlite::Error::access("foreign keys cannot be enforced");
  conn->set_write_gate(gate);
  return conn;
}

// SQLite reads a file only when a statement needs it. Reading the schema makes it
// look at the header now, without writing: an empty or new file passes, one that is
// not a database fails.
void check_is_database(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT count(*) FROM sqlite_master");
  stmt.step();
}

// Failures that waiting cannot mend.
bool is_lasting(const sqlite::Error& e) {
  return e.kind() == sqlite::Error::Kind::Sqlite &&
         (e.primary_code() == SQLITE_NOTADB || e.primary_code() == SQLITE_CORRUPT ||
          e.primary_code() == SQLITE_CANTOPEN);
}

}  // namespace

namespace detail {

class PoolShared : public std::enable_shared_from_this<PoolShared> {
 public:
  PoolShared(std::string path, PoolOptions options) : path_(std::move(path)), options_(options) {}

  const std::string& path() const { return path_; }
  const PoolOptions& options() const { return options_; }

  // Opens every connection before the pool is handed out.
  std::optional<std::string> fill_at_creation() {
    const auto deadline = Clock::now() + options_.create_timeout;
    std::optional<std::string> last_error;
    while (idle_.size() < options_.max_size) {
      try {
        auto conn = open_pooled_connection(path_, gate_, options_.busy_timeout);
        if (idle_.empty()) check_is_database(*conn);
        const auto now = Clock::now();
        idle_.push_back({std::move(conn), now, now});
      } catch (const sqlite::Error& e) {
        if (is_lasting(e)) {
          idle_.clear();
          return std::string(e.what());
        }
        last_error = e.what();
        const auto now = Clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(kRetryDelay, deadline - now));
        continue;
      }
    }
    if (idle_.size() < options_.max_size) {
      idle_.clear();
      return timeout_text(last_error);
    }
    total_ = idle_.size();
    return std::nullopt;
  }

  std::size_t listing_connections() const {
    const std::size_t most = options_.max_size > 0 ? options_.max_size - 1 : 0;
    const std::size_t kept = std::min(options_.kept_from_listings, most);
    return options_.max_size - kept;
  }

  // The pool keeps no thread of its own: the caller, already on a thread that may
  // block, retires the idle connections past their life or idle time and opens the
  // replacement it needs.
  Result<PooledConnection, std::string> get(PoolUse use) {
    if (use == PoolUse::write) return get_for_write();
    std::unique_lock lock(mutex_);
    auto taken = take(lock, use);
    if (lock.owns_lock()) lock.unlock();
    // Known to the writers as a listing before it reads, and behind the writes in line
    // (see sqlite::WriteGate).
    if (taken && use == PoolUse::listing) (*taken)->begin_listing();
    return taken;
  }

  // The write turn first, holding no connection meanwhile; then a connection, which
  // carries the turn until it comes back.
  Result<PooledConnection, std::string> get_for_write() {
    try {
      gate_->enter();
    } catch (const sqlite::Error&) {
      return std::string("this thread holds the write turn already");
    }
    std::unique_lock lock(mutex_);
    auto taken = take(lock, PoolUse::write);
    if (lock.owns_lock()) lock.unlock();
    if (!taken) {
      gate_->leave();
      return taken;
    }
    (*taken)->carry_write_turn();
    return taken;
  }

  // With the lock held: waits for a connection for `use` as PoolUse says. The lock
  // may be released on return.
  Result<PooledConnection, std::string> take(std::unique_lock<std::mutex>& lock, PoolUse use) {
    const bool listing = use == PoolUse::listing;
    auto deadline = Clock::now() + options_.wait_timeout;
    // Whether this caller failed to open a connection since its deadline was set.
    bool open_failed = false;
    const auto may_take = [&] { return !listing || listings_ < listing_connections(); };
    for (;;) {
      if (auto retired = take_expired(); !retired.empty()) {
        lock.unlock();
        retired.clear();
        lock.lock();
        continue;
      }
      if (may_take() && !idle_.empty()) {
        Idle taken = std::move(idle_.back());
        idle_.pop_back();
        if (listing) ++listings_;
        lock.unlock();
        // Test the connection before handing it out; a broken one is replaced.
        try {
          taken.conn->execute_batch("");
          return PooledConnection(shared_from_this(), std::move(taken.conn), taken.created, use);
        } catch (const sqlite::Error& e) {
          taken.conn.reset();
          lock.lock();
          if (listing) --listings_;
          forget(e.what());
          continue;
        }
      }
      if (may_take() && total_ < options_.max_size) {
        ++total_;
        if (listing) ++listings_;
        lock.unlock();
        try {
          auto conn = open_pooled_connection(path_, gate_, options_.busy_timeout);
          return PooledConnection(shared_from_this(), std::move(conn), Clock::now(), use);
        } catch (const sqlite::Error& e) {
          lock.lock();
          if (listing) --listings_;
          forget(e.what());
          open_failed = true;
          // Tried again after a pause, or as soon as a connection comes back.
          const auto retry = std::min<Clock::time_point>(deadline, Clock::now() + kRetryDelay);
          waiters_cv_.wait_until(lock, retry, [this] { return !idle_.empty(); });
        }
      } else {
        waiters_cv_.wait_until(lock, deadline, [&] {
          return may_take() && (!idle_.empty() || total_ < options_.max_size);
        });
      }
      if (Clock::now() < deadline || (may_take() && !idle_.empty())) continue;
      // A write waits for as long as the others hold the connections.
      if (use == PoolUse::write && !open_failed) {
        deadline = Clock::now() + options_.wait_timeout;
        continue;
      }
      return timeout_text(last_error_);
    }
  }

  std::size_t writes_waiting() { return gate_->writers_waiting(); }

  std::optional<PooledConnection> try_get() {
    std::unique_lock lock(mutex_);
    if (idle_.empty()) return std::nullopt;
    const auto now = Clock::now();
    if (now - idle_.back().created >= options_.max_lifetime ||
        now - idle_.back().idle_since >= options_.idle_timeout)
      return std::nullopt;
    Idle taken = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    try {
      taken.conn->execute_batch("");
    } catch (const sqlite::Error& e) {
      taken.conn.reset();
      lock.lock();
      forget(e.what());
      lock.unlock();
      waiters_cv_.notify_all();
      return std::nullopt;
    }
    return PooledConnection(shared_from_this(), std::move(taken.conn), taken.created);
  }

  void give_back(std::unique_ptr<sqlite::Connection> conn, Clock::time_point created,
                 PoolUse use) noexcept {
    const bool listing = use == PoolUse::listing;
    if (listing) conn->end_listing();
    conn->end_read_turn();
    // One left inside a transaction is not fit for the next holder; closed, which
    // rolls it back, before the next write has the turn.
    const bool fit = conn->autocommit();
    if (fit) {
      if (use == PoolUse::write) conn->drop_write_turn();
      conn->note_read_state();
    } else {
      conn.reset();
    }
    {
      std::lock_guard lock(mutex_);
      if (listing) --listings_;
      if (fit) {
        idle_.push_back({std::move(conn), created, Clock::now()});
      } else {
        forget("connection returned inside a transaction");
      }
    }
    if (use == PoolUse::write) gate_->leave();
    // Every waiter looks: a listing may not take what short work may.
    waiters_cv_.notify_all();
  }

 private:
  struct Idle {
    std::unique_ptr<sqlite::Connection> conn;
    Clock::time_point created;
    Clock::time_point idle_since;
  };

  static std::string timeout_text(const std::optional<std::string>& last_error) {
    if (last_error) return fmt::format("timed out waiting for connection: {}", *last_error);
    return "timed out waiting for connection";
  }

  // With the lock held: one connection is gone, and another may be opened in its place.
  void forget(std::string reason) {
    --total_;
    last_error_ = std::move(reason);
  }

  // With the lock held: the idle connections past their life or idle time, taken out
  // of the pool to be closed without the lock.
  std::vector<std::unique_ptr<sqlite::Connection>> take_expired() {
    std::vector<std::unique_ptr<sqlite::Connection>> retired;
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->created >= options_.max_lifetime ||
          now - it->idle_since >= options_.idle_timeout) {
        retired.push_back(std::move(it->conn));
        it = idle_.erase(it);
        --total_;
      } else {
        ++it;
      }
    }
    return retired;
  }

  const std::string path_;
  const PoolOptions options_;
  const std::shared_ptr<sqlite::WriteGate> gate_ = std::make_shared<sqlite::WriteGate>();
  std::mutex mutex_;
  std::condition_variable waiters_cv_;
  std::deque<Idle> idle_;
  // Connections in existence: idle, taken, or being opened.
  std::size_t total_ = 0;
  // Of those, the ones taken (or being opened) for listings.
  std::size_t listings_ = 0;
  std::optional<std::string> last_error_;
};

}  // namespace detail

// PooledConnection

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolShared> pool,
                                   std::unique_ptr<sqlite::Connection> conn,
                                   std::chrono::steady_clock::time_point created, PoolUse use)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created), use_(use) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    created_ = other.created_;
    use_ = other.use_;
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  give_back();
}

void PooledConnection::give_back() noexcept {
  if (pool_ && conn_) pool_->give_back(std::move(conn_), created_, use_);
  conn_.reset();
  pool_.reset();
}

// DbPool

Result<DbPool, std::string> DbPool::open(const std::string& path, PoolOptions options) {
  auto shared = std::make_shared<detail::PoolShared>(path, options);
  if (auto error = shared->fill_at_creation()) return *error;
  return DbPool(std::move(shared));
}

Result<PooledConnection, std::string> DbPool::get(PoolUse use) const {
  return shared_->get(use);
}

std::size_t DbPool::writes_waiting() const {
  return shared_->writes_waiting();
}

std::size_t DbPool::listing_connections() const {
  return shared_->listing_connections();
}

std::optional<PooledConnection> DbPool::try_get() const {
  return shared_->try_get();
}

const std::string& DbPool::path() const {
  return shared_->path();
}

const PoolOptions& DbPool::options() const {
  return shared_->options();
}

std::string db_file_name(std::string_view base_name) {
  return fmt::format("{}-{}", base_name, kSchemaGeneration);
}

Result<DbPool, std::string> open_db_pool(std::string_view base_name, PoolOptions options) {
  const auto& logger = db_log();
  const std::string file = db_file_name(base_name);
  bool found = false;
  for (int generation = kSchemaGeneration - 1; generation >= 1; --generation) {
    const std::string older = fmt::format("{}-{}", base_name, generation);
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(older, ec))) {
      logger->warn("\nprev_db_exists: {}\n", older);
      found = true;
      break;
    }
  }
  if (!found) logger->debug("no prev db found");

  auto pool = DbPool::open(file, options);
  if (!pool) std::fprintf(stderr, "error creating pool: %s\n", pool.error().c_str());
  return pool;
}

DbResult<PooledConnection> get_db_connection(const DbPool& pool, PoolUse use) {
  auto conn = pool.get(use);
  if (!conn) return no_connection_error();
  return std::move(conn).value();
}

}  // namespace kovira::db
