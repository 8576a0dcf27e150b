#pragma once
#include "kovira/db/errors.hpp"
#include "kovira/db/result.hpp"
#include "kovira/db/sqlite.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kovira::db {

// The pool's limits. The server uses the defaults; tests shorten them.
struct PoolOptions {
  std::size_t max_size = 10;
  // The connections that listings never take (PoolUse::listing), kept for the work
  // that holds its connection briefly. A pool too small to keep them all keeps all
  // but one.
  std::size_t kept_from_listings = 3;
  // Creating the pool waits this long for all connections to open.
  std::chrono::milliseconds create_timeout{std::chrono::seconds(30)};
  // A caller waits this long for a free connection (a write waits longer: see
  // PoolUse).
  std::chrono::milliseconds wait_timeout{std::chrono::seconds(30)};
  // A connection is closed after this much life, or this long idle, and replaced
  // when a caller needs it. The pool keeps no thread: both happen in get().
  std::chrono::milliseconds max_lifetime{std::chrono::minutes(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
  // How long a statement waits for a lock held by another program.
  std::chrono::milliseconds busy_timeout{std::chrono::seconds(5)};
};

// What a connection is taken for, which decides the connections it may take and
// how long it waits for one:
// - short_work: a read by key, a page's query, a route's read. Any connection;
//   waits up to wait_timeout, then fails ("Failed to get pool"). The connections
//   kept from listings are held only by such brief work and by a write, so that
//   this wait fails only when the database cannot be opened.
// - listing: a reader that holds its connection while it reads a whole listing. At
//   most listing_connections() at once, so that however many listings wait, they
//   cannot starve the other work; waits up to wait_timeout. From its taking to its
//   giving back it is a listing to the writers (sqlite::WriteGate::begin_listing):
//   they wait for it before they lock the file, and one taken while a write is
//   under way comes after every write queued then.
// - write: work that writes (an edit, a setting, the scanner's store and its record
//   of the scanned folder). A write takes the write turn (sqlite::WriteGate, the one
//   line of the pool's writers), and only then a connection, which carries the turn
//   until it goes back: a write waiting for its turn holds none, so however many
//   writes queue, at most one connection is a writer's and the rest stay the
//   readers'. The turn is waited for without a limit; the connection as long as the
//   others hold every one. Fails only when no connection can be opened within
//   wait_timeout, or when the calling thread holds the turn already (that wait
//   would never end).
enum class PoolUse : std::uint8_t { short_work, listing, write };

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
                   std::chrono::steady_clock::time_point created,
                   PoolUse use = PoolUse::short_work);
  void give_back() noexcept;

  std::shared_ptr<detail::PoolShared> pool_;
  std::unique_ptr<sqlite::Connection> conn_;
  std::chrono::steady_clock::time_point created_;
  // A listing's counts among the listings' connections; a write's carries the write
  // turn until it goes back.
  PoolUse use_ = PoolUse::short_work;
};

// Shared handle to the pool of connections to one database file. Copies refer to
// the same connections; the pool lives as long as any copy or taken connection. Its
// connections write one at a time, in the one line of sqlite::WriteGate, and the
// writes that ask for a connection (PoolUse::write) wait for their turn there before
// they take one. Thread-safe.
class DbPool {
 public:
  // Opens all connections to `path` (a URI file name is accepted), after reading the
  // file's header without writing to it; fails with the pool's error text, at once
  // when the file is not a database. An absent or empty file is a new database.
  static Result<DbPool, std::string> open(const std::string& path, PoolOptions options = {});

  // BLOCKING. Takes a connection for `use`, waiting as PoolUse says; fails with the
  // pool's error text.
  Result<PooledConnection, std::string> get(PoolUse use = PoolUse::short_work) const;
  // Takes an idle connection for short work without waiting and without opening one:
  // nothing when none is idle, or when the one at hand is due to be replaced (get()
  // does that).
  std::optional<PooledConnection> try_get() const;

  // The connections that listings may hold at once.
  std::size_t listing_connections() const;
  // The writes waiting for the write turn: those of the pool (PoolUse::write), which
  // hold no connection meanwhile, and a connection's own (sqlite::WriteTurn).
  std::size_t writes_waiting() const;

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
// (sqlite::WriteTurn, or a Transaction begun Immediate), which nests inside the turn
// that a write's connection (PoolUse::write) carries.
DbResult<PooledConnection> get_db_connection(const DbPool& pool,
                                             PoolUse use = PoolUse::short_work);

}  // namespace kovira::db
