#include "kovira/db/runner.hpp"

#include "kovira/db/async.hpp"
#include "kovira/db/executor.hpp"
#include "db_log.hpp"
#include "kovira/log.hpp"

namespace kovira::db {

namespace {

// `missing_row_answers`: a missing row is the answer NotFound rather than an error.
DbResponse run_request(const DbPool& pool, DbRequest request, bool missing_row_answers) {
  auto conn = pool.get();
  if (!conn) {
    db_log()->error("FAILED TO GET POOL {}", conn.error());
    return DbResponse::Error{"FAILED TO GET POOL"};
  }
  auto result = execute_db_request(**conn, std::move(request));
  if (result) return std::move(result).value();
  if (missing_row_answers && result.error().kind() == DbErrors::Kind::NotFound)
    return DbResponse::NotFound{};
  return DbResponse::Error{page_error_text(result.error())};
}

}  // namespace

DbResponse run_db_request(const DbPool& pool, DbRequest request) {
  return run_request(pool, std::move(request), false);
}

DbResponse db_request_task(DbPool pool, DbRequest request) {
  return run_request(pool, std::move(request), false);
}

DbResponse db_query_task(DbPool pool, DbRequest request) {
  return run_request(pool, std::move(request), true);
}

asio::awaitable<DbResult<DbResponse>> run_db_request_async(DbPool pool, runtime::Blocking blocking,
                                                           DbRequest request) {
  return run(std::move(pool), blocking,
             [request = std::move(request)](Connection& conn) mutable {
               return execute_db_request(conn, std::move(request));
             });
}

asio::awaitable<DbResult<SongMedia>> get_song_medias_async(DbPool pool, runtime::Blocking blocking,
                                                           std::uint64_t song_id) {
  return run(std::move(pool), blocking,
             [song_id](Connection& conn) { return get_song_medias(conn, song_id); });
}

}  // namespace kovira::db
