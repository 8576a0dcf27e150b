#include "kovira/app/db_store.hpp"

#include <utility>

#include "kovira/db/request.hpp"
#include "kovira/db/runner.hpp"

namespace kovira::app {

scanner::InsertStore db_insert_store(db::DbPool pool) {
  return [pool = std::move(pool)](std::vector<SongStored> songs) -> std::optional<std::string> {
    db::DbResponse r = db::run_db_request(pool, db::DbRequest::InsertStoreSongs{std::move(songs)});
    if (auto* e = r.get_if<db::DbResponse::Error>()) return std::move(e->text);
    if (r.is<db::DbResponse::Count>()) return std::nullopt;
    return "unexpected answer to InsertStoreSongs: " + db::debug_text(r);
  };
}

}  // namespace kovira::app
