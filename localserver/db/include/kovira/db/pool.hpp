#pragma once
#include "kovira/db/errors.hpp"
#include "kovira/db/result.hpp"
#include "kovira/db/sqlite.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kovira::db {

// The pool's limits. The server uses the defaults; tests shorten them.
struct PoolOptions {
  std::size_t max_size = 10;
  // Creating the pool waits this long for all connections to open.
  std::chrono::milliseconds create_timeout{std::chrono::seconds(30)};
  // A caller waits this long for a free connection.
  std::chrono::milliseconds wait_timeout{std::chrono::seconds(30)};
  // A connection is closed after this much life, or this long idle, and replaced
  // when a caller needs it. The pool keeps no thread: both happen in get().
  std::chrono::milliseconds max_lifetime{std::chrono::minutes(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
  // How long a statement waits for a lock held by another program.
  std::chrono::milliseconds busy_timeout{std::chrono::seconds(5)};
};

namespace detail {
class PoolShared;
}

// A connection taken from the pool; it goes back when this is destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  sqlite::Connection& operator*() const { return *conn_; }
  sqlite::Connection* operator->() const { return conn_.get(); }

 private:
  friend class detail::PoolShared;
  PooledConnection(std::shared_ptr<detail::PoolShared> pool,
                   std::unique_ptr<sqlite::Connection> conn,
                   std::chrono::steady_clock::time_point created);
  void give_back() noexcept;

  std::shared_ptr<detail::PoolShared> pool_;
  std::unique_ptr<sqlite::Connection> conn_;
  std::chrono::steady_clock::time_point created_;
};

// Shared handle to the pool of connections to one database file. Copies refer to
// the same connections; the pool lives as long as any copy or taken connection. Its
// connections write one at a time (sqlite::WriteGate). Thread-safe.
class DbPool {
 public:
  // Opens all connections to `path` (a URI file name is accepted), after reading the
  // file's header without writing to it; fails with the pool's error text, at once
  // when the file is not a database. An absent or empty file is a new database.
  static Result<DbPool, std::string> open(const std::string& path, PoolOptions options = {});

  // BLOCKING. Takes a connection, waiting up to the wait timeout; fails with the
  // pool's error text.
  Result<PooledConnection, std::string> get() const;
  // Takes an idle connection without waiting and without opening one: nothing when
  // none is idle, or when the one at hand is due to be replaced (get() does that).
  std::optional<PooledConnection> try_get() const;

  const std::string& path() const;
  const PoolOptions& options() const;

 private:
  explicit DbPool(std::shared_ptr<detail::PoolShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::PoolShared> shared_;
};

// The generation of the schema, part of the file name.
inline constexpr int kSchemaGeneration = 4;
// The base name used when the configuration names none.
inline constexpr std::string_view kDefaultDbBaseName = "zdevdb";

// The database file for a base name: "<base>-4".
std::string db_file_name(std::string_view base_name);

// Opens the pool over "<base>-4", after noting in the log whether a file of an
// older generation lies beside it.
Result<DbPool, std::string> open_db_pool(std::string_view base_name, PoolOptions options = {});

// BLOCKING (see run_db_request). Takes a connection for SQL of the caller's own, or
// Other "Failed to get pool". Writes on it take the connection's write turn
// (sqlite::WriteTurn, or a Transaction begun Immediate).
DbResult<PooledConnection> get_db_connection(const DbPool& pool);

}  // namespace kovira::db
