#pragma once
// Storing the scanner's batches in the song database.
#include "kovira/db/pool.hpp"
#include "kovira/scanner/scanner.hpp"

namespace kovira::app {

// An insert store that stores each batch in one transaction on a connection of
// `pool`, on the calling (blocking) thread. A failure is told by the database's
// own text ("Failed to get pool", "no such table: media", ...).
scanner::InsertStore db_insert_store(db::DbPool pool);

}  // namespace kovira::app
