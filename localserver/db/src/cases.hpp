#pragma once
// Executor cases implemented beside their topic; each throws sqlite::Error or
// returns DbErrors.
#include "kovira/db/errors.hpp"
#include "kovira/db/request.hpp"
#include "kovira/db/sqlite.hpp"

namespace kovira::db::cases {

DbResult<DbResponse> get_kv(sqlite::Connection& conn, DbRequest::GetKv request);
DbResult<DbResponse> update_sync_info(sqlite::Connection& conn, DbRequest::UpdateSyncInfo request);
DbResult<DbResponse> increment_sync_count(sqlite::Connection& conn);

}  // namespace kovira::db::cases
