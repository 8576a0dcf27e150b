#pragma once
#include "kovira/db/errors.hpp"
#include "kovira/db/request.hpp"
#include "kovira/db/sqlite.hpp"

namespace kovira::db {

// Carries out one request on a connection the caller holds alone, on the calling
// thread. Every failure comes back as DbErrors.
DbResult<DbResponse> execute_db_request(sqlite::Connection& conn, DbRequest request);

}  // namespace kovira::db
