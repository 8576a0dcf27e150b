#pragma once
#include "kovira/db/errors.hpp"
#include "kovira/db/sqlite.hpp"
#include "kovira/uuid.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kovira::db {

// The single row of `_version`: the schema generation, the database's identity and
// the cloud sync bookkeeping.
struct DbVersion {
  std::uint16_t version = 0;
  Uuid id;
  bool needs_sync = false;
  std::string last_sync_id;
  std::uint64_t last_sync_time = 0;
  std::uint32_t sync_count = 0;

  bool operator==(const DbVersion&) const = default;
};

// One row of the table `user`. This program only reads it.
struct User {
  std::int32_t id = 0;
  std::string username;
  std::string user_type;
  std::string token;
  std::string user_id;
  std::string location;
  std::string options;
  std::string created_at;
  std::string updated_at;

  bool operator==(const User&) const = default;
};

// The script that creates the seven tables; running it again changes nothing.
std::string_view schema_script();

// Reads the first row of a prepared query over the version columns (version, dbid,
// needs_sync, last_sync_id, last_sync_time, sync_count) and resets the query.
// Throws sqlite::Error: no row, a column that cannot be read, a dbid that is not a UUID.
DbVersion read_version_row(sqlite::Statement& query);

// Creates the tables when missing and makes sure the version row exists; returns it.
DbResult<DbVersion> init_db(sqlite::Connection& conn);

}  // namespace kovira::db
