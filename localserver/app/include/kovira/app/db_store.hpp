#pragma once
// Storing the scanner's batches in the song database.
#include "kovira/db/pool.hpp"
#include "kovira/scanner/scanner.hpp"

namespace kovira::app {

// An insert store that runs each batch as one InsertStoreSongs request on a
// connection of `pool`, on the calling (blocking) thread. The failure text is
// the runner's ("FAILED TO GET POOL", "DB ERROR"; the details go to its log).
scanner::InsertStore db_insert_store(db::DbPool pool);

}  // namespace kovira::app
