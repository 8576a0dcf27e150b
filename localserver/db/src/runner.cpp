#include "kovira/db/runner.hpp"

#include "kovira/db/async.hpp"
#include "kovira/db/executor.hpp"
#include "kovira/log.hpp"

namespace kovira::db {

DbResponse run_db_request(const DbPool& pool, DbRequest request) {
  auto conn = pool.get();
  if (!conn) {
    log::target("kovira::db")->error("FAILED TO GET POOL {}", conn.error());
    return DbResponse::Error{"FAILED TO GET POOL"};
  }
  auto result = execute_db_request(**conn, std::move(request));
  if (!result) return DbResponse::Error{page_error_text(result.error())};
  return std::move(result).value();
}

DbResponse db_request_task(DbPool pool, DbRequest request) {
  return run_db_request(pool, std::move(request));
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
