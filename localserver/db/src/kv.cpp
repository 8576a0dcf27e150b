/*
 * Reads and writes the small records beside the songs: key-value pairs in _kv, the sync state in
 * _version and the user row. The public functions on a connection run their SQL inside guarded, so
 * a thrown sqlite::Error returns as DbErrors; those on a pool first get a connection or go through
 * run_db_request. Single-statement writes take a WriteTurn, while writes that may depend on an
 * earlier read hold one immediate transaction over both steps.
 */
#include "kovira/db/kv.hpp"

#include "guard.hpp"
#include "kovira/db/runner.hpp"
#include "db_log.hpp"
#include "kovira/codec/codec.hpp"
#include "kovira/log.hpp"

#include <algorithm>

namespace kovira::db {

DbResult<std::string> get_kv_on_connection(Connection& conn, std::string_view key) {
  return detail::guarded([&]() -> DbResult<std::string> {
    auto stmt = conn.prepare("SELECT value FROM _kv WHERE key = ?");
    stmt.bind_all(key);
    // guarded turns this into NotFound, so a missing key differs from a key stored with an empty
    // text, which succeeds.
    if (!stmt.step()) throw sqlite::Error::no_rows();
    return stmt.column_text(0);
  });
}

DbResult<KeyVal> set_kv_on_connection(Connection& conn, std::string_view key,
                                      std::string_view value) {
  return detail::guarded([&]() -> DbResult<KeyVal> {
    sqlite::WriteTurn turn(conn);
    // REPLACE removes a row that clashes on a unique key before it inserts, so a stored key needs
    // no separate update.
    conn.execute("REPLACE INTO _kv VALUES(?,?) ", key, value);
    return KeyVal{std::string(key), std::string(value)};
  });
}

DbResult<void> delete_kv_on_connection(Connection& conn, std::string_view key) {
  return detail::guarded([&]() -> DbResult<void> {
    sqlite::WriteTurn turn(conn);
    // The number of deleted rows is not looked at, so deleting an absent key succeeds too.
    conn.execute("DELETE FROM _kv WHERE key = ?", key);
    return {};
  });
}

namespace {

// The folders are one JSON array of strings under a single key. SQLite failures are thrown from
// here, so callers run this inside guarded.
std::vector<std::string> read_scan_roots(Connection& conn) {
  auto stmt = conn.prepare("SELECT value FROM _kv WHERE key = ?");
  stmt.bind_all(kScanRootsKey);
  if (!stmt.step()) return {};
  auto roots = codec::read_json<std::vector<std::string>>(stmt.column_text(0));
  // A value that does not parse is logged and then reads as no folders, the same as a missing key.
  if (!roots) {
    db_log()->warn("the scanned folders cannot be read: {}", roots.error().to_string());
    return {};
  }
  return std::move(*roots);
}

}  // namespace

DbResult<std::vector<std::string>> scan_roots(Connection& conn) {
  return detail::guarded([&]() -> DbResult<std::vector<std::string>> { return read_scan_roots(conn); });
}

DbResult<void> add_scan_root(Connection& conn, std::string_view folder) {
  return detail::guarded([&]() -> DbResult<void> {
    // Immediate takes the write lock before the read. Otherwise two callers could read the same
    // list, and the later write would drop the folder the earlier one added.
    sqlite::Transaction tx(conn, sqlite::Begin::Immediate);
    std::vector<std::string> roots = read_scan_roots(conn);
    // Leaves without a commit, as nothing was written. The comparison is by exact text, so
    // "/music" and "/music/" are two folders.
    if (std::find(roots.begin(), roots.end(), folder) != roots.end()) return {};
    roots.emplace_back(folder);
    conn.execute("REPLACE INTO _kv VALUES(?,?) ", kScanRootsKey, codec::to_json(roots));
    tx.commit();
    return {};
  });
}

DbResult<void> update_sync_info(Connection& conn, std::string_view sync_id,
                                std::int64_t sync_time, std::optional<std::uint64_t> version) {
  return detail::guarded([&]() -> DbResult<void> {
    sqlite::Transaction tx(conn, sqlite::Begin::Immediate);
    // Without a version the highest one is used: of 1, 2 and 3 it picks 3. An empty table ends as
    // NotFound.
    if (!version) {
      auto stmt = conn.prepare("SELECT version from _version ORDER BY version DESC limit 1");
      if (!stmt.step()) throw sqlite::Error::no_rows();
      version = stmt.column_u64(0);
    }
    const auto changed =
        conn.execute("UPDATE _version SET last_sync_id = ?, last_sync_time = ? WHERE version = ?",
                     sync_id, sync_time, *version);
    // An update that names no row recorded nothing.
    if (changed == 0) return DbErrors::NotFound();
    tx.commit();
    return {};
  });
}

DbResult<std::uint64_t> increment_sync_count(Connection& conn) {
  return detail::guarded([&]() -> DbResult<std::uint64_t> {
    sqlite::WriteTurn turn(conn);
    // One statement, so two syncs started together never get the same count.
    auto stmt =
        conn.prepare("UPDATE _version SET sync_count = sync_count + 1 RETURNING sync_count");
    if (!stmt.step()) throw sqlite::Error::no_rows();
    // Read before stepping on, as the column belongs to the current row. The update has no WHERE,
    // so each row of _version is raised and the first one returned gives the count.
    const std::uint64_t count = stmt.column_u64(0);
    // Runs the statement to its end, because outside an explicit transaction SQLite commits a
    // statement's change only once it has finished.
    while (stmt.step()) {
    }
    return count;
  });
}

DbResult<DbInfoRecords> read_db_info(Connection& conn) {
  return detail::guarded([&]() -> DbResult<DbInfoRecords> {
    DbInfoRecords info;
    auto version = conn.prepare(
        "SELECT version,dbid,needs_sync,last_sync_id,last_sync_time,sync_count FROM _version");
    // A failed read is logged and leaves the version at its default, so the user is still looked
    // up. Both prepare calls stand outside the inner try blocks, so their failure makes the whole
    // call fail.
    try {
      info.version = read_version_row(version);
    } catch (const sqlite::Error& e) {
      db_log()->error("Failed to get db info {}", e.what());
    }
    auto users =
        conn.prepare("SELECT id,username,user_type,token,user_id,location,options FROM user");
    try {
      if (users.step()) {
        User user;
        user.id = users.column_i32(0);
        user.username = users.column_text(1);
        user.user_type = users.column_text(2);
        user.token = users.column_text(3);
        user.user_id = users.column_text(4);
        user.location = users.column_text(5);
        user.options = users.column_text(6);
        info.user = std::move(user);
      }
    } catch (const sqlite::Error&) {
      // An unreadable row means no user record.
    }
    return info;
  });
}

DbResult<std::string> get_kv(const DbPool& pool, std::string_view key) {
  DbResponse response = run_db_request(pool, DbRequest::GetKv{std::string(key)});
  if (auto* pair = response.get_if<DbResponse::KeyVal>()) return std::move(pair->value);
  // Any answer but KeyVal ends in this one text, so the caller cannot tell why the read failed.
  return DbErrors::Other("get kv failed");
}

DbResult<void> set_kv(const DbPool& pool, std::string_view key, std::string_view value) {
  DbResponse response =
      run_db_request(pool, DbRequest::SetKv{std::string(key), std::string(value)});
  if (response.is<DbResponse::KeyVal>()) return {};
  return DbErrors::Other("Failed to set");
}

DbResult<void> delete_kv(const DbPool& pool, std::string_view key) {
  // DbRequest has no alternative for deleting a key, so this takes a connection itself, asking for
  // one meant for writing.
  auto conn = get_db_connection(pool, PoolUse::write);
  if (!conn) return std::move(conn).error();
  return delete_kv_on_connection(**conn, key);
}

// No connection and a failed read both give an empty optional. A present result may still lack a
// user.
std::optional<DbInfoRecords> get_db_info(const DbPool& pool) {
  auto conn = pool.get();
  if (!conn) return std::nullopt;
  auto info = read_db_info(**conn);
  if (!info) return std::nullopt;
  return std::move(info).value();
}

}  // namespace kovira::db
