/*
 * Runs database requests on connections taken from a pool and reports how they ended. The blocking
 * paths, apart from the row count, share one helper that gets the connection, runs the work and
 * turns errors into a DbResponse. The async paths pass the work on to coroutine helpers and hand
 * back a DbResult instead. Each path names the use it has for the connection, and for general
 * requests that depends on whether the request writes.
 */
#include "kovira/db/runner.hpp"

#include "kovira/db/async.hpp"
#include "kovira/db/executor.hpp"
#include "db_log.hpp"
#include "kovira/log.hpp"

namespace kovira::db {

namespace {
// Runs `work(Connection&) -> DbResult<DbResponse>` on a pooled connection; a failure
// becomes the pages' Error answer. `missing_row_answers`: a missing row is the answer
// NotFound rather than an error.
template <class Work>
DbResponse answer_on_pool(const DbPool& pool, Work&& work, bool missing_row_answers = false,
                          PoolUse use = PoolUse::short_work) {
  auto conn = pool.get(use);
  if (!conn) {
    // The cause goes to the log only; the caller gets a fixed text.
    db_log()->error("FAILED TO GET POOL {}", conn.error());
    return DbResponse::Error{"FAILED TO GET POOL"};
  }
  auto result = work(**conn);
  if (result) return std::move(result).value();
  if (missing_row_answers && result.error().kind() == DbErrors::Kind::NotFound)
    return DbResponse::NotFound{};
  return DbResponse::Error{page_error_text(result.error())};
}


PoolUse use_for(const DbRequest& request) {
  return request_writes(request) ? PoolUse::write : PoolUse::short_work;
}
}  // namespace

DbResponse run_db_request(const DbPool& pool, DbRequest request) {
  const PoolUse use = use_for(request);
  return answer_on_pool(
      pool, [&](Connection& conn) { return execute_db_request(conn, std::move(request)); }, false,
      use);
}

ListingOutcome run_listing(const DbPool& pool, const DbRequest& request, std::string& out,
                           const ListingGoOn& go_on,
                           const std::function<void(const LibraryState&)>& on_state) {
  using End = ListingOutcome::End;
  // Starts as failed, so a pool that gives no connection, where the lambda never runs, is reported
  // as a failure.
  End end = End::failed;
  LibraryState state;
  std::size_t rows = 0;
  DbResponse failed = answer_on_pool(pool, [&](Connection& conn) -> DbResult<DbResponse> {
    state = LibraryState::of(conn);
    // The caller hears the state before write_listing is asked for any row.
    if (on_state) on_state(state);
    auto count = write_listing(conn, request, out, go_on);
    if (count) {
      end = End::written;
      rows = *count;
    } else if (count.error().kind() == DbErrors::Kind::Stopped) {
      // A stop leaves the lambda as Success so that the helper does not make an error text of it;
      // `end` alone tells the two apart.
      end = End::stopped;
    } else {
      return std::move(count).error();
    }
    return DbResponse::Success{};
  }, false, PoolUse::listing);
  if (end != End::failed) return ListingOutcome{end, std::nullopt, std::move(state), rows};
  return ListingOutcome{End::failed, std::move(failed), std::move(state), 0};
}

std::optional<std::size_t> count_listing(const DbPool& pool, const DbRequest& request) {
  // None stands for no listing query, no connection or a failed count alike, and is not the same
  // as a count of 0.
  const std::optional<ListingQuery> query = listing_query(request);
  if (!query) return std::nullopt;
  auto conn = pool.get(PoolUse::listing);
  if (!conn) return std::nullopt;
  auto count = count_listing_rows(**conn, *query);
  if (!count) return std::nullopt;
  return *count;
}

DbResponse db_request_task(DbPool pool, DbRequest request) {
  return run_db_request(pool, std::move(request));
}

DbResponse db_query_task(DbPool pool, DbRequest request) {
  const PoolUse use = use_for(request);
  // Passing true is what sets this apart from db_request_task: a missing row comes back as
  // NotFound.
  return answer_on_pool(
      pool, [&](Connection& conn) { return execute_db_request(conn, std::move(request)); }, true,
      use);
}

asio::awaitable<DbResult<DbResponse>> run_db_request_async(DbPool pool, runtime::Blocking blocking,
                                                           DbRequest request) {
  // Must stay a statement of its own: the lambda's capture moves the request while the arguments
  // of run are evaluated, in no fixed order.
  const PoolUse use = use_for(request);
  return run(
      std::move(pool), blocking,
      [request = std::move(request)](Connection& conn) mutable {
        return execute_db_request(conn, std::move(request));
      },
      use);
}

asio::awaitable<DbResult<SongMedia>> get_song_medias_async(DbPool pool, runtime::Blocking blocking,
                                                           std::uint64_t song_id) {
  // The id is captured by value because this function returns before the awaitable is finished.
  return read_now_or_run(std::move(pool), blocking,
                         [song_id](Connection& conn) { return get_song_medias(conn, song_id); });
}

}  // namespace kovira::db
