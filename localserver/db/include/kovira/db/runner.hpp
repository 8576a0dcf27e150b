#pragma once
#include "kovira/db/pool.hpp"
#include "kovira/db/request.hpp"

namespace kovira::db {

// Runs `request` on a pooled connection on the calling thread, waiting for a
// connection up to the pool's wait timeout. Every failure is logged and answered as
// Error: "FAILED TO GET POOL" or "DB ERROR".
DbResponse run_db_request(const DbPool& pool, DbRequest request);

// The same steps, as the body of a task on the blocking pool.
DbResponse db_request_task(DbPool pool, DbRequest request);

}  // namespace kovira::db
