#include "kovira/app/db_store.hpp"

#include <filesystem>
#include <utility>

#include "app_log.hpp"
#include "kovira/db/operations.hpp"

namespace kovira::app {

scanner::InsertStore db_insert_store(db::DbPool pool) {
  return [pool = std::move(pool)](scanner::SongBatches& batches,
                                  const scanner::TakeMore& more) -> scanner::StoreOutcome {
    auto conn = db::get_db_connection(pool, db::PoolUse::store);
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
    auto conn = db::get_db_connection(pool, db::PoolUse::store);
    auto added = conn ? db::add_scan_root(**conn, folder) : db::DbResult<void>(conn.error());
    if (!added) log()->warn("cannot record the scanned folder {}: {}", folder, added.error().fmt());
    return scan(job, updates);
  };
}

}  // namespace kovira::app
