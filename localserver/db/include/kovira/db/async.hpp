#pragma once
// Awaiting database work from a coroutine. Kept apart from the other headers so that
// only callers on the task runtime pull in Asio.
//
//   DbResult<std::vector<SongStored>> songs = co_await db::run(pool, blocking,
//       [](db::Connection& c) { return db::stored_songs(c, db::SongOrder::AsStored); });
//   if (!songs) reply_failure(db::page_error_text(songs.error()));
//
// The wait for a connection and the SQL both run on a thread of the blocking pool
// (a write on its thread for writes); the awaiting coroutine resumes on its own
// executor, and no runtime thread waits.
#include "kovira/db/errors.hpp"
#include "kovira/db/operations.hpp"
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

template <class R>
inline constexpr bool is_db_result = false;
template <class T>
inline constexpr bool is_db_result<DbResult<T>> = true;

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

// Runs `work(Connection&) -> DbResult<T>` on a thread of `blocking` with a connection
// taken from `pool` there, and gives back what it returned. Other "Failed to get pool"
// when no connection can be had within the pool's wait; Other "Failed to query" when
// `work` throws. `work` is moved into the task and owns the connection until it
// returns; the awaiting coroutine stays suspended until then, so `work` may refer to
// that coroutine's locals.
// Work that writes passes PoolUse::write, and runs on the pool's thread for writes
// (Blocking::writes), waiting there for the writes before it.
template <class Work>
auto run(DbPool pool, runtime::Blocking blocking, Work work, PoolUse use = PoolUse::short_work)
    -> asio::awaitable<std::invoke_result_t<Work&, Connection&>> {
  using R = std::invoke_result_t<Work&, Connection&>;
  static_assert(detail::is_db_result<R>, "a database operation returns DbResult<T>");
  runtime::Blocking on = use == PoolUse::write ? blocking.writes() : blocking;
  return detail::result_or_failed_to_query<R>(runtime::spawn_blocking(
      on, [pool = std::move(pool), work = std::move(work), use]() mutable -> R {
        auto conn = get_db_connection(pool, use);
        if (!conn) return std::move(conn).error();
        return work(**conn);
      }));
}

// A short read by key, run at once on the calling thread when a connection is idle
// and the file is not locked, so that it costs no trip to the blocking pool and
// back; otherwise, and whenever the read met a lock, it runs as run() runs it.
// `work` must only read, as it may run twice, and must be quick (a lookup on an
// index): the calling thread is held while it runs.
template <class Work>
auto read_now_or_run(DbPool pool, runtime::Blocking blocking, Work work)
    -> asio::awaitable<std::invoke_result_t<Work&, Connection&>> {
  using R = std::invoke_result_t<Work&, Connection&>;
  static_assert(detail::is_db_result<R>, "a database operation returns DbResult<T>");
  if (auto conn = pool.try_get()) {
    std::optional<R> result;
    bool met_lock = false;
    try {
      sqlite::NoWait no_wait(**conn);
      result.emplace(work(**conn));
      met_lock = no_wait.met_lock();
    } catch (...) {
    }
    if (result && !met_lock) co_return std::move(*result);
  }
  co_return co_await run(std::move(pool), blocking, std::move(work));
}

// Runs `request` on the blocking pool (a request that writes on its thread for
// writes, as run() runs writes) and gives back exactly what the executor returned.
asio::awaitable<DbResult<DbResponse>> run_db_request_async(DbPool pool,
                                                           runtime::Blocking blocking,
                                                           DbRequest request);

// The first media file of a song, read as read_now_or_run reads; NotFound when the
// song has none, and run's own failures as above.
asio::awaitable<DbResult<SongMedia>> get_song_medias_async(DbPool pool,
                                                           runtime::Blocking blocking,
                                                           std::uint64_t song_id);

}  // namespace kovira::db
