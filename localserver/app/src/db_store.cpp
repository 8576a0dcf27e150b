#include "kovira/app/db_store.hpp"

#include <filesystem>
#include <utility>

#include "app_log.hpp"
#include "kovira/db/operations.hpp"

namespace kovira::app {

scanner::InsertStore db_insert_store(db::DbPool pool) {
  return [pool = std::move(pool)](scanner::SongBatches& batches,
                                  const scanner::TakeMore& more) -> scanner::StoreOutcome {
    auto conn = db::get_db_connection(pool, db::PoolUse::write);
    if (!conn) return {0, conn.error().fmt()};
    auto stored = db::insert_store_batches(**conn, batches, more);
    if (!stored) return {0, stored.error().fmt()};
    return {stored.value(), std::nullopt};
  };
}

scanner::ScanFolder recording_scan_roots(db::DbPool pool, scanner::ScanFolder scan) {
  return [pool = std::move(pool), scan = std::move(scan)](
             const scanner::ScanJob& job,
             scanner::UpdateSender& updates) -> std::optional<scanner::ScanFailure> {
    std::string folder = std::filesystem::path(job.dir).lexically_normal().string();
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    db::DbResult<void> added = [&]() -> db::DbResult<void> {
      // Given back before the scan, whose store takes the write turn in its turn.
      auto conn = db::get_db_connection(pool, db::PoolUse::write);
      if (!conn) return conn.error();
      return db::add_scan_root(**conn, folder);
    }();
    if (!added) {
      // The media routes would not serve the folder's linked files: the scan does not
      // start, and the console is told as of any scan that failed.
      const std::string text = "cannot record the scanned folder: " + added.error().fmt();
      log()->warn("{} {}", text, folder);
      scanner::ScanComplete report{job.dir, job.id, 0, job.requested_at, 0, 0, text};
      if (!updates.send_blocking(scanner::update::Complete{std::move(report)}))
        log()->warn("scan update channel closed");
      return scanner::ScanFailure{text};
    }
    return scan(job, updates);
  };
}

}  // namespace kovira::app
