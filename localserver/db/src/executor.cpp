#include "kovira/db/executor.hpp"

#include "cases.hpp"
#include "kovira/db/kv.hpp"
#include "kovira/db/library.hpp"
#include "kovira/db/schema.hpp"

namespace kovira::db {

namespace {

using sqlite::Connection;

DbResult<DbResponse> handle(Connection& conn, DbRequest::Init&&) {
  auto row = init_db(conn);
  if (!row) return std::move(row).error();
  return DbResponse::DbInfo{std::move(row).value()};
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::UpdateSyncInfo&& r) {
  return cases::update_sync_info(conn, std::move(r));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::Healthcheck&&) {
  auto stmt = conn.prepare("SELECT 1");
  if (!stmt.step()) throw sqlite::Error::no_rows();
  if (stmt.column_i64(0) == 1) return DbResponse::Success{};
  return DbResponse::Failure{};
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetSongById&& r) {
  return cases::song_by_id(conn, r.id);
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetSongByHash&& r) {
  return cases::song_by_hash(conn, std::move(r.hash));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetSongsByName&& r) {
  return cases::query_songs_by_directive(conn, search_directive::TitleName{std::move(r.title)});
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllSongsByArtistName&& r) {
  return cases::songs_by_artist_name(conn, std::move(r.artist));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllSongsByArtistId&& r) {
  return cases::songs_by_artist_id(conn, r.id);
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllSongs&&) {
  return cases::stored_songs(conn, false);
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllSongsOrderByArtist&&) {
  return cases::stored_songs(conn, true);
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllSongsOrderByTitle&&) {
  return cases::songs_by_title(conn);
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllSonglists&&) {
  return cases::get_songlists(conn);
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetSonglistById&& r) {
  return cases::songlist_by_id(conn, r.id);
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllMediaPreviews&&) {
  // Reads the song table of the earlier layout; nothing sends this request.
  auto stmt = conn.prepare("SELECT id,hash FROM songs");
  DbResponse::MediaPreviews out;
  while (stmt.step()) out.previews.push_back({stmt.column_u64(0), stmt.column_text(1)});
  return out;
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllSyncSongs&&) {
  return cases::sync_songs(conn);
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetIncrementSyncCount&&) {
  return cases::increment_sync_count(conn);
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::InsertSongs&& r) {
  return cases::insert_songs(conn, std::move(r.songs));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::InsertSonglist&& r) {
  return cases::insert_songlist(conn, std::move(r.list));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::UpdateSonglist&& r) {
  return cases::update_songlist(conn, std::move(r.list));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::InsertStoreSong&& r) {
  return cases::insert_store_song(conn, std::move(r.song));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::InsertStoreSongs&& r) {
  return cases::insert_store_songs(conn, std::move(r.songs));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::UpdateSong&& r) {
  std::vector<DbSongUpdate> one;
  one.push_back(std::move(r.update));
  return cases::update_songs(conn, std::move(one), true);
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::UpdateSongs&& r) {
  return cases::update_songs(conn, std::move(r.updates), false);
}

DbResult<DbResponse> stored_song_updates(Connection& conn, std::vector<SongStoredUpdate> updates) {
  auto run = build_song_update_query(conn, std::move(updates));
  if (!run) return std::move(run).error();
  return DbResponse::Count{run.value()};
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::UpdateStoredSong&& r) {
  std::vector<SongStoredUpdate> one;
  one.push_back(std::move(r.update));
  return stored_song_updates(conn, std::move(one));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::UpdateStoredSongs&& r) {
  return stored_song_updates(conn, std::move(r.updates));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::ClearSongs&&) {
  auto removed = clear_library_tables(conn);
  if (!removed) return std::move(removed).error();
  return DbResponse::Count{removed.value()};
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetAllSongsDirect&& r) {
  return cases::query_songs_by_directive(conn, std::move(r.directive));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::GetKv&& r) {
  return cases::get_kv(conn, std::move(r));
}

DbResult<DbResponse> handle(Connection& conn, DbRequest::SetKv&& r) {
  auto pair = set_kv_on_connection(conn, r.key, r.value);
  if (!pair) return std::move(pair).error();
  return std::move(pair).value();
}

}  // namespace

DbResult<DbResponse> execute_db_request(Connection& conn, DbRequest request) {
  return std::visit(
      [&](auto&& r) -> DbResult<DbResponse> {
        try {
          return handle(conn, std::move(r));
        } catch (const sqlite::Error& e) {
          return db_error_from_sqlite(e);
        }
      },
      std::move(request.value));
}

}  // namespace kovira::db
