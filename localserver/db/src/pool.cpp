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

  ~PoolShared() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    background_cv_.notify_all();
    if (background_.joinable()) background_.join();
  }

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
    background_ = std::thread([this] { run_background(); });
    return std::nullopt;
  }

  Result<PooledConnection, std::string> get() {
    const auto deadline = Clock::now() + options_.wait_timeout;
    for (;;) {
      Idle taken;
      {
        std::unique_lock lock(mutex_);
        if (!wait_for_idle(lock, deadline)) return timeout_text(last_error_);
        taken = std::move(idle_.back());
        idle_.pop_back();
      }
      // Test the connection before handing it out; a broken one is replaced.
      try {
        taken.conn->execute_batch("");
      } catch (const sqlite::Error& e) {
        discard(e.what());
        continue;
      }
      return PooledConnection(shared_from_this(), std::move(taken.conn), taken.created);
    }
  }

  void give_back(std::unique_ptr<sqlite::Connection> conn, Clock::time_point created) noexcept {
    conn->end_read_turn();
    if (!conn->autocommit()) {
      // Left inside a transaction: not fit for the next holder.
      conn.reset();
      discard("connection returned inside a transaction");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      idle_.push_back({std::move(conn), created, Clock::now()});
    }
    waiters_cv_.notify_one();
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

  bool wait_for_idle(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
    return waiters_cv_.wait_until(lock, deadline, [this] { return !idle_.empty(); });
  }

  // One connection is gone; the background thread opens its replacement.
  void discard(std::string reason) {
    {
      std::lock_guard lock(mutex_);
      --total_;
      last_error_ = std::move(reason);
    }
    background_cv_.notify_all();
  }

  // Opens replacements and retires connections past their life or idle time.
  void run_background() {
    std::unique_lock lock(mutex_);
    auto next_reap = Clock::now() + options_.reaper_interval;
    while (!stopping_) {
      if (total_ < options_.max_size) {
        ++total_;
        lock.unlock();
        std::unique_ptr<sqlite::Connection> conn;
        std::optional<std::string> error;
        try {
          conn = open_pooled_connection(path_, gate_, options_.busy_timeout);
        } catch (const sqlite::Error& e) {
          error = e.what();
        }
        lock.lock();
        if (conn) {
          const auto now = Clock::now();
          idle_.push_back({std::move(conn), now, now});
          waiters_cv_.notify_one();
        } else {
          --total_;
          last_error_ = std::move(error);
          background_cv_.wait_for(lock, kRetryDelay, [this] { return stopping_; });
        }
        continue;
      }
      const auto now = Clock::now();
      if (now >= next_reap) {
        std::vector<std::unique_ptr<sqlite::Connection>> retired;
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
        next_reap = now + options_.reaper_interval;
        lock.unlock();
        retired.clear();
        lock.lock();
        continue;
      }
      background_cv_.wait_until(lock, next_reap,
                                [this] { return stopping_ || total_ < options_.max_size; });
    }
  }

  const std::string path_;
  const PoolOptions options_;
  const std::shared_ptr<sqlite::WriteGate> gate_ = std::make_shared<sqlite::WriteGate>();
  std::mutex mutex_;
  std::condition_variable waiters_cv_;
  std::condition_variable background_cv_;
  std::deque<Idle> idle_;
  // Connections in existence: idle, taken, or being opened.
  std::size_t total_ = 0;
  std::optional<std::string> last_error_;
  bool stopping_ = false;
  std::thread background_;
};

}  // namespace detail

// PooledConnection

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolShared> pool,
                                   std::unique_ptr<sqlite::Connection> conn,
                                   std::chrono::steady_clock::time_point created)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    created_ = other.created_;
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  give_back();
}

void PooledConnection::give_back() noexcept {
  if (pool_ && conn_) pool_->give_back(std::move(conn_), created_);
  conn_.reset();
  pool_.reset();
}

// DbPool

Result<DbPool, std::string> DbPool::open(const std::string& path, PoolOptions options) {
  auto shared = std::make_shared<detail::PoolShared>(path, options);
  if (auto error = shared->fill_at_creation()) return *error;
  return DbPool(std::move(shared));
}

Result<PooledConnection, std::string> DbPool::get() const {
  return shared_->get();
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

DbResult<PooledConnection> get_db_connection(const DbPool& pool) {
  auto conn = pool.get();
  if (!conn) return no_connection_error();
  return std::move(conn).value();
}

}  // namespace kovira::db
