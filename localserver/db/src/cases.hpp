#pragma once
// Executor cases implemented beside their topic; each throws sqlite::Error or
// returns DbErrors.
#include "kovira/db/errors.hpp"
#include "kovira/db/request.hpp"
#include "kovira/db/sqlite.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kovira::db::cases {

DbResult<DbResponse> get_kv(sqlite::Connection& conn, DbRequest::GetKv request);
DbResult<DbResponse> update_sync_info(sqlite::Connection& conn, DbRequest::UpdateSyncInfo request);
DbResult<DbResponse> increment_sync_count(sqlite::Connection& conn);

// Storing and editing songs.
DbResult<DbResponse> insert_store_song(sqlite::Connection& conn, SongStored song);
DbResult<DbResponse> insert_store_songs(sqlite::Connection& conn, std::vector<SongStored> songs);
DbResult<DbResponse> insert_songs(sqlite::Connection& conn, std::vector<SongScanned> songs);
DbResult<DbResponse> update_songs(sqlite::Connection& conn, std::vector<DbSongUpdate> updates,
                                  bool single);

// Reading songs.
DbResult<DbResponse> stored_songs(sqlite::Connection& conn, bool by_artist);
DbResult<DbResponse> query_songs_by_directive(sqlite::Connection& conn, SearchDirectives directive);
DbResult<DbResponse> songs_by_artist_name(sqlite::Connection& conn, std::string artist);
DbResult<DbResponse> songs_by_artist_id(sqlite::Connection& conn, std::uint64_t id);
DbResult<DbResponse> songs_by_title(sqlite::Connection& conn);
DbResult<DbResponse> song_by_id(sqlite::Connection& conn, std::uint64_t id);
DbResult<DbResponse> song_by_hash(sqlite::Connection& conn, std::string hash);
DbResult<DbResponse> sync_songs(sqlite::Connection& conn);
// The song row with its first media file; throws no_rows when there is no such row.
DbSong read_song_by_id(sqlite::Connection& conn, std::uint64_t id);

// Song lists.
DbResult<DbResponse> get_songlists(sqlite::Connection& conn);
DbResult<DbResponse> songlist_by_id(sqlite::Connection& conn, std::uint64_t id);
DbResult<DbResponse> insert_songlist(sqlite::Connection& conn, UpdateSonglist list);
DbResult<DbResponse> update_songlist(sqlite::Connection& conn, UpdateSonglist list);

}  // namespace kovira::db::cases
