#pragma once
#include "kovira/db/errors.hpp"
#include "kovira/db/pool.hpp"
#include "kovira/db/request.hpp"
#include "kovira/db/schema.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kovira::db {

// The stored text of `key`, or Other "get kv failed".
DbResult<std::string> get_kv(const DbPool& pool, std::string_view key);
// Stores `value` under `key`, replacing an older value; or Other "Failed to set".
DbResult<void> set_kv(const DbPool& pool, std::string_view key, std::string_view value);
// Removes `key`; removing an absent key succeeds too.
DbResult<void> delete_kv(const DbPool& pool, std::string_view key);
// Stores `value` under `key` on a connection the caller holds.
DbResult<DbResponse::KeyVal> set_kv_on_connection(sqlite::Connection& conn, std::string_view key,
                                                  std::string_view value);

struct DbInfoRecords {
  // The first row of `user`.
  std::optional<User> user;
  std::optional<DbVersion> version;
};

// The version row and first user, each absent when it cannot be read; nothing at
// all when no connection or statement can be had.
std::optional<DbInfoRecords> get_db_info(const DbPool& pool);

}  // namespace kovira::db
