#pragma once
// Storing the scanner's batches in the song database.
#include "kovira/db/pool.hpp"
#include "kovira/scanner/scanner.hpp"

namespace kovira::app {

// An insert store that stores each batch in one transaction on a connection of
// `pool`, on the calling (blocking) thread; it waits for its connection however long
// the pool's other holders keep them all (db::PoolUse::write). A failure is told by
// the database's own text ("Failed to get pool" when none can be opened, "no such
// table: media", ...).
scanner::InsertStore db_insert_store(db::DbPool pool);

// A scan job that first adds its folder to the scanned folders kept in the
// database (db::kScanRootsKey), on a connection awaited as the store awaits its own,
// then runs `scan`. When the folder cannot be recorded the scan ends at once as
// failed (its end report carries the failure) and `scan` does not run.
scanner::ScanFolder recording_scan_roots(db::DbPool pool,
                                         scanner::ScanFolder scan = scanner::process_folder);

}  // namespace kovira::app
