#include "kovira/db/kv.hpp"

#include "cases.hpp"
#include "kovira/db/runner.hpp"
#include "kovira/log.hpp"

namespace kovira::db {

namespace cases {

DbResult<DbResponse> get_kv(sqlite::Connection& conn, DbRequest::GetKv request) {
  auto stmt = conn.prepare("SELECT value FROM _kv WHERE key = ?");
  stmt.bind_all(request.key);
  if (!stmt.step()) throw sqlite::Error::no_rows();
  std::string value = stmt.column_text(0);
  return DbResponse::KeyVal{std::move(request.key), std::move(value)};
}

DbResult<DbResponse> update_sync_info(sqlite::Connection& conn, DbRequest::UpdateSyncInfo request) {
  sqlite::Transaction tx(conn, sqlite::Begin::Immediate);
  std::uint64_t version = 0;
  if (request.version) {
    version = *request.version;
  } else {
    auto stmt = conn.prepare("SELECT version from _version ORDER BY version DESC limit 1");
    if (!stmt.step()) throw sqlite::Error::no_rows();
    version = stmt.column_u64(0);
  }
  const auto changed =
      conn.execute("UPDATE _version SET last_sync_id = ?, last_sync_time = ? WHERE version = ?",
                   request.sync_id, request.sync_time, version);
  // An update that names no row recorded nothing.
  if (changed == 0) return DbErrors::NotFound();
  tx.commit();
  return DbResponse::Success{};
}

DbResult<DbResponse> increment_sync_count(sqlite::Connection& conn) {
  // One statement, so two syncs started together never get the same count.
  auto stmt = conn.prepare("UPDATE _version SET sync_count = sync_count + 1 RETURNING sync_count");
  if (!stmt.step()) throw sqlite::Error::no_rows();
  const std::uint64_t count = stmt.column_u64(0);
  while (stmt.step()) {
  }
  return DbResponse::Count{count};
}

}  // namespace cases

DbResult<DbResponse::KeyVal> set_kv_on_connection(sqlite::Connection& conn, std::string_view key,
                                                  std::string_view value) {
  try {
    conn.execute("REPLACE INTO _kv VALUES(?,?) ", key, value);
    return DbResponse::KeyVal{std::string(key), std::string(value)};
  } catch (const sqlite::Error& e) {
    return db_error_from_sqlite(e);
  }
}

DbResult<std::string> get_kv(const DbPool& pool, std::string_view key) {
  DbResponse response = run_db_request(pool, DbRequest::GetKv{std::string(key)});
  if (auto* pair = response.get_if<DbResponse::KeyVal>()) return std::move(pair->value);
  return DbErrors::Other("get kv failed");
}

DbResult<void> set_kv(const DbPool& pool, std::string_view key, std::string_view value) {
  DbResponse response =
      run_db_request(pool, DbRequest::SetKv{std::string(key), std::string(value)});
  if (response.is<DbResponse::KeyVal>()) return {};
  return DbErrors::Other("Failed to set");
}

DbResult<void> delete_kv(const DbPool& pool, std::string_view key) {
  auto conn = get_db_connection(pool);
  if (!conn) return std::move(conn).error();
  try {
    (*conn)->execute("DELETE FROM _kv WHERE key = ?", key);
    return {};
  } catch (const sqlite::Error& e) {
    return db_error_from_sqlite(e);
  }
}

std::optional<DbInfoRecords> get_db_info(const DbPool& pool) {
  auto conn = pool.get();
  if (!conn) return std::nullopt;
  DbInfoRecords info;
  try {
    auto version = (*conn)->prepare(
        "SELECT version,dbid,needs_sync,last_sync_id,last_sync_time,sync_count FROM _version");
    try {
      info.version = read_version_row(version);
    } catch (const sqlite::Error& e) {
      log::target("kovira::db")->error("Failed to get db info {}", e.what());
    }
  } catch (const sqlite::Error&) {
    return std::nullopt;
  }
  try {
    auto users =
        (*conn)->prepare("SELECT id,username,user_type,token,user_id,location,options FROM user");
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
  } catch (const sqlite::Error&) {
    return std::nullopt;
  }
  return info;
}

}  // namespace kovira::db
