#include "kovira/db/runner.hpp"

#include "kovira/db/async.hpp"
#include "kovira/db/executor.hpp"
#include "db_log.hpp"
#include "kovira/log.hpp"

#include <memory>
#include <variant>

namespace kovira::db {

namespace {
// Runs `work(Connection&) -> DbResult<DbResponse>` on a pooled connection; a failure
// becomes the pages' Error answer. `missing_row_answers`: a missing row is the answer
// NotFound rather than an error.
template <class Work>
DbResponse answer_on_pool(const DbPool& pool, Work&& work, bool missing_row_answers = false) {
  auto conn = pool.get();
  if (!conn) {
    db_log()->error("FAILED TO GET POOL {}", conn.error());
    return DbResponse::Error{"FAILED TO GET POOL"};
  }
  auto result = work(**conn);
  if (result) return std::move(result).value();
  if (missing_row_answers && result.error().kind() == DbErrors::Kind::NotFound)
    return DbResponse::NotFound{};
  return DbResponse::Error{page_error_text(result.error())};
}
}  // namespace

DbResponse run_db_request(const DbPool& pool, DbRequest request) {
  return answer_on_pool(
      pool, [&](Connection& conn) { return execute_db_request(conn, std::move(request)); });
}

namespace {
// The listings of the whole library, which ask for nothing else: the kinds whose text the
// pool keeps while nothing is written.
bool lists_whole_library(const DbRequest& request) {
  return std::holds_alternative<DbRequest::GetAllSongs>(request.value) ||
         std::holds_alternative<DbRequest::GetAllSongsOrderByArtist>(request.value) ||
         std::holds_alternative<DbRequest::GetAllSongsOrderByTitle>(request.value);
}
}  // namespace

std::optional<DbResponse> run_listing(const DbPool& pool, const DbRequest& request,
                                      std::string& out) {
  const bool keep = lists_whole_library(request);
  // Taken before the rows are read: a commit that the reading may or may not see
  // counts, and the text kept is then never taken for a later state.
  const std::uint64_t commits = pool.commits();
  const std::size_t kind = request.value.index();
  if (keep) {
    if (auto kept = pool.kept_listing(kind, commits)) {
      out.append(*kept);
      return std::nullopt;
    }
  }
  const std::size_t start = out.size();
  bool streamed = false;
  DbResponse failed = answer_on_pool(pool, [&](Connection& conn) -> DbResult<DbResponse> {
    auto count = write_listing(conn, request, out);
    if (!count) return std::move(count).error();
    streamed = true;
    return DbResponse::Success{};
  });
  if (!streamed) return failed;
  if (keep) pool.keep_listing(kind, commits, std::make_shared<const std::string>(out, start));
  return std::nullopt;
}

DbResponse db_request_task(DbPool pool, DbRequest request) {
  return run_db_request(pool, std::move(request));
}

DbResponse db_query_task(DbPool pool, DbRequest request) {
  return answer_on_pool(
      pool, [&](Connection& conn) { return execute_db_request(conn, std::move(request)); }, true);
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
  return read_now_or_run(std::move(pool), blocking,
                         [song_id](Connection& conn) { return get_song_medias(conn, song_id); });
}

}  // namespace kovira::db
