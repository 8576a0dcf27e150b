#pragma once
// The key-value table and the database information, taken through the pool.
//
// BLOCKING: these calls wait for a pooled connection (up to the pool's wait) and run
// their SQL on the calling thread. They are for the start-up and for threads that may
// block (jobs of the blocking pool, the scanner's thread), never for a coroutine on
// the runtime's threads: there, await the operations on a connection
// (get_kv_on_connection, set_kv_on_connection, ...; db/operations.hpp) through db::run.
#include "kovira/db/errors.hpp"
#include "kovira/db/operations.hpp"
#include "kovira/db/pool.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kovira::db {

// Blocking. The stored text of `key`, or Other "get kv failed".
DbResult<std::string> get_kv(const DbPool& pool, std::string_view key);
// Blocking. Stores `value` under `key`, replacing an older value; or Other "Failed to set".
DbResult<void> set_kv(const DbPool& pool, std::string_view key, std::string_view value);
// Blocking. Removes `key`; removing an absent key succeeds too.
DbResult<void> delete_kv(const DbPool& pool, std::string_view key);

// Blocking. The version row and first user, each absent when it cannot be read;
// nothing at all when no connection or statement can be had.
std::optional<DbInfoRecords> get_db_info(const DbPool& pool);

}  // namespace kovira::db
