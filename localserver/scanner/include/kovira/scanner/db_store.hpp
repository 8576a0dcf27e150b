#pragma once
// Storing the scanner's batches in the song database.
#include "kovira/db/pool.hpp"
#include "kovira/scanner/scan_manager.hpp"

namespace kovira::scanner {

// An insert store that runs each batch as one InsertStoreSongs request on a
// connection of `pool`, on the calling (blocking) thread. The failure text is
// the runner's ("FAILED TO GET POOL", "DB ERROR"; the details go to its log).
InsertStore db_insert_store(db::DbPool pool);

}  // namespace kovira::scanner
