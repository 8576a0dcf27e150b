#pragma once
// A library filled straight into the tables, for the tests that need many songs
// and no scan.
#include <gtest/gtest.h>

#include <string>

#include "kovira/db/pool.hpp"
#include "kovira/db/sqlite.hpp"

namespace kovira::db::seed {

// `n` songs with one MP3+CD+G each, in one transaction: ids 1..n, artists
// "Artist 0".."Artist <n-1>", titles likewise, hashes "h0".."h<n-1>".
inline void insert_numbered_songs(DbPool& pool, int n) {
  auto conn = get_db_connection(pool);
  ASSERT_TRUE(conn);
  sqlite::Transaction tx(**conn);
  for (int i = 0; i < n; ++i) {
    (*conn)->execute("INSERT INTO _songs (id, artist_name, title) VALUES (?, ?, ?)", i + 1,
                     "Artist " + std::to_string(i), "Title " + std::to_string(i));
    (*conn)->execute(
        "INSERT INTO _song_medias (hash, duration, media_type, song_id, sidecar_media_type) "
        "VALUES (?, 1000, 'mp3', ?, 'cdg')",
        "h" + std::to_string(i), i + 1);
  }
  tx.commit();
}

}  // namespace kovira::db::seed
