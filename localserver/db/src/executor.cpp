#include "kovira/db/executor.hpp"

#include "cases.hpp"
#include "kovira/db/kv.hpp"
#include "kovira/db/library.hpp"
#include "kovira/db/schema.hpp"

namespace kovira::db {

namespace {

using sqlite::Connection;

DbResult<DbResponse> handle(Connection& conn, DbRequest::Init&&) {
  auto row = init_db(conn);
  if (!row) return std::move(row).error();
  return DbResponse::DbInfo{std::move(row).value()};
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::UpdateSyncInfo&& r) {
  return cases::update_sync_info(conn, std::move(r));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::Healthcheck&&) {
  auto stmt = conn.prepare("SELECT 1");
  if (!stmt.step()) throw sqlite::Error::no_rows();
  if (stmt.column_i64(0) == 1) return DbResponse::Success{};
  return DbResponse::Failure{};
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllMediaPreviews&&) {
  // Reads the song table of the earlier layout; nothing sends this request.
  auto stmt = conn.prepare("SELECT id,hash FROM songs");
  DbResponse::MediaPreviews out;
  while (stmt.step()) out.previews.push_back({stmt.column_u64(0), stmt.column_text(1)});
  return out;
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetIncrementSyncCount&&) {
  return cases::increment_sync_count(conn);
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::ClearSongs&&) {
  auto removed = clear_library_tables(conn);
  if (!removed) return std::move(removed).error();
  return DbResponse::Count{removed.value()};
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetKv&& r) {
  return cases::get_kv(conn, std::move(r));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::SetKv&& r) {
  auto pair = set_kv_on_connection(conn, r.key, r.value);
  if (!pair) return std::move(pair).error();
  return std::move(pair).value();
}

}  // namespace

DbResult<DbResponse> execute_db_request(Connection& conn, DbRequest request) {
  return std::visit(
      [&](auto&& r) -> DbResult<DbResponse> {
        try {
          return handle(conn, std::move(r));
        } catch (const sqlite::Error& e) {
          return db_error_from_sqlite(e);
        }
      },
      std::move(request.value));
}

}  // namespace kovira::db
