#include "kovira/app/db_store.hpp"

#include <utility>

#include "kovira/db/operations.hpp"

namespace kovira::app {

scanner::InsertStore db_insert_store(db::DbPool pool) {
  return [pool = std::move(pool)](std::vector<SongStored> songs) -> scanner::StoreOutcome {
    auto conn = db::get_db_connection(pool);
    if (!conn) return {0, conn.error().fmt()};
    auto stored = db::insert_store_songs(**conn, std::move(songs));
    if (!stored) return {0, stored.error().fmt()};
    return {stored.value(), std::nullopt};
  };
}

}  // namespace kovira::app
