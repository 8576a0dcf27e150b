#pragma once
// Storing the scanner's batches in the song database.
#include "kovira/db/pool.hpp"
#include "kovira/scanner/scanner.hpp"

namespace kovira::app {

// An insert store that stores each batch in one transaction on a connection of
// `pool`, on the calling (blocking) thread. A failure is told by the database's
// own text ("Failed to get pool", "no such table: media", ...).
scanner::InsertStore db_insert_store(db::DbPool pool);

// A scan job that first adds its folder to the scanned folders kept in the
// database (db::kScanRootsKey), then runs `scan`.
scanner::ScanFolder recording_scan_roots(db::DbPool pool,
                                         scanner::ScanFolder scan = scanner::process_folder);

}  // namespace kovira::app
