#pragma once
// Awaited database work. Kept apart from the other headers so that only callers on
// the task runtime pull in Asio.
#include "kovira/db/errors.hpp"
#include "kovira/db/library.hpp"
#include "kovira/db/pool.hpp"
#include "kovira/db/request.hpp"
#include "kovira/runtime/blocking.hpp"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace kovira::db {

namespace asio = boost::asio;

namespace detail {
// Awaits `task`; a task that ends with an exception instead of a result gives
// Other "Failed to query".
template <class R>
asio::awaitable<R> result_or_failed_to_query(asio::awaitable<R> task) {
  std::optional<R> result;
  try {
    result.emplace(co_await std::move(task));
  } catch (...) {
    // The task's connection went back to the pool as it unwound.
  }
  if (!result) co_return R(DbErrors::Other("Failed to query"));
  co_return std::move(*result);
}
}  // namespace detail

// Runs `work` (sqlite::Connection& -> DbResult<R>) as a task of the blocking pool that
// takes its own pooled connection, so no runtime thread waits for one. Ends with
// Other "Failed to get pool" when no connection can be had, and Other "Failed to
// query" when the task ends without a result.
template <class Work>
auto run_on_connection_async(DbPool pool, Work work)
    -> asio::awaitable<std::invoke_result_t<Work&, sqlite::Connection&>> {
  using R = std::invoke_result_t<Work&, sqlite::Connection&>;
  return detail::result_or_failed_to_query<R>(
      runtime::spawn_blocking([pool = std::move(pool), work = std::move(work)]() mutable -> R {
        auto conn = get_db_connection(pool);
        if (!conn) return std::move(conn).error();
        return work(**conn);
      }));
}

// Runs `request` on the blocking pool and gives back exactly what the executor
// returned.
asio::awaitable<DbResult<DbResponse>> run_db_request_async(DbPool pool, DbRequest request);

// The first media file of a song, read on the blocking pool; NotFound when the song
// has none, and the runner's own failures as above.
asio::awaitable<DbResult<SongMedia>> get_song_medias_async(DbPool pool, std::uint64_t song_id);

}  // namespace kovira::db
