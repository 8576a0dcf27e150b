#pragma once
#include "kovira/db/errors.hpp"
#include "kovira/db/sqlite.hpp"

#include <cstdint>

namespace kovira::db {

// Empties the library (media, song-list members, song lists, songs) in one
// transaction: all of it or, on failure, nothing. Returns the larger of the number of
// media rows and the number of the other rows removed.
DbResult<std::uint64_t> clear_library_tables(sqlite::Connection& conn);

}  // namespace kovira::db
