/*
 * Empties the song and song list tables in a single transaction, so that either all four are
 * cleared or none is, and returns one figure for what was removed.
 */
#include "kovira/db/library_state.hpp"
#include "kovira/db/operations.hpp"

#include <algorithm>

namespace kovira::db {

DbResult<std::uint64_t> clear_library_tables(sqlite::Connection& conn) {
  // Declared before the transaction, so its destructor raises the library's write count after the
  // commit or rollback. It does so on failure as well.
  const LibraryWrite changed(conn);
  try {
    // Children first, songs last, so every statement holds under the foreign keys.
    sqlite::Transaction tx(conn, sqlite::Begin::Immediate);
    const std::uint64_t medias = conn.execute("DELETE FROM _song_medias;");
    const std::uint64_t members = conn.execute("DELETE FROM _songlist_songs;");
    const std::uint64_t lists = conn.execute("DELETE FROM _songlist;");
    const std::uint64_t songs = conn.execute("DELETE FROM _songs;");
    tx.commit();
    // The larger of two sums, not the total: 5 medias against 2 members, 1 list and 4 songs give
    // max(5, 7), which is 7.
    return std::max(medias, members + lists + songs);
  } catch (const sqlite::Error& e) {
    return db_error_from_sqlite(e);
  }
}

}  // namespace kovira::db
