#include "kovira/db/runner.hpp"

#include "kovira/db/async.hpp"
#include "kovira/db/executor.hpp"
#include "kovira/log.hpp"

namespace kovira::db {

DbResponse run_db_request(const DbPool& pool, DbRequest request) {
  auto logger = log::target("kovira::db");
  auto conn = pool.get();
  if (!conn) {
    logger->error("FAILED TO GET POOL {}", conn.error());
    return DbResponse::Error{"FAILED TO GET POOL"};
  }
  auto result = execute_db_request(**conn, std::move(request));
  if (!result) {
    logger->error("DB ERROR {}", result.error().debug());
    return DbResponse::Error{"DB ERROR"};
  }
  return std::move(result).value();
}

DbResponse db_request_task(DbPool pool, DbRequest request) {
  return run_db_request(pool, std::move(request));
}

asio::awaitable<DbResult<DbResponse>> run_db_request_async(DbPool pool, DbRequest request) {
  return run_on_connection_async(std::move(pool),
                                 [request = std::move(request)](sqlite::Connection& conn) mutable {
                                   return execute_db_request(conn, std::move(request));
                                 });
}

asio::awaitable<DbResult<SongMedia>> get_song_medias_async(DbPool pool, std::uint64_t song_id) {
  return run_on_connection_async(std::move(pool), [song_id](sqlite::Connection& conn) {
    return get_song_medias(conn, song_id);
  });
}

}  // namespace kovira::db
