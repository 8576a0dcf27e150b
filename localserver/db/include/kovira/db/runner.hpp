#pragma once
#include "kovira/db/executor.hpp"
#include "kovira/db/library_state.hpp"
#include "kovira/db/pool.hpp"
#include "kovira/db/request.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kovira::db {

// BLOCKING: runs `request` on a pooled connection on the calling thread, waiting for
// a connection up to the pool's wait timeout. For the start-up and threads that may
// block (blocking-pool jobs, the scanner's thread); coroutines use db::run or
// run_db_request_async (db/async.hpp). Every failure is logged and answered as Error
// with the page's text (page_error_text): "FAILED TO GET POOL" or "DB ERROR".
DbResponse run_db_request(const DbPool& pool, DbRequest request);

// What became of a listing written on a pooled connection.
struct ListingOutcome {
  enum class End : std::uint8_t {
    // Every record has been written.
    written,
    // Its go_on said no; nothing was logged.
    stopped,
    // `failure` holds the Error answer that run_db_request gives for the same failure.
    failed,
  };
  End end = End::written;
  std::optional<DbResponse> failure;
  // The library's state, taken on the listing's connection before its statement ran:
  // the state the listing read (no state when no connection was had).
  LibraryState state;
  // The records written.
  std::size_t rows = 0;
};

// BLOCKING: write_listing on a pooled connection taken for a listing (PoolUse), its
// failures answered as run_db_request answers them (`out` may hold part of the list
// unless it was written).
// `on_state` is handed the library's state as soon as it is taken, before the
// statement runs.
ListingOutcome run_listing(const DbPool& pool, const DbRequest& request, std::string& out,
                           const ListingGoOn& go_on = {},
                           const std::function<void(const LibraryState&)>& on_state = {});

// BLOCKING: the number of records the listing `request` writes now
// (count_listing_rows), on a pooled connection taken for a listing; none on a failure.
std::optional<std::size_t> count_listing(const DbPool& pool, const DbRequest& request);

// The same steps, as the body of a task on the blocking pool.
DbResponse db_request_task(DbPool pool, DbRequest request);

// A page's query: as db_request_task, except that a row the request names and the
// database does not hold is answered NotFound, not as a failure of the database.
DbResponse db_query_task(DbPool pool, DbRequest request);

}  // namespace kovira::db
