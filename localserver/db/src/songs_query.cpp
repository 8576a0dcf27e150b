// The read side of the library: the library listing, the song-row queries, the sync
// listing and the media of one song.
#include "guard.hpp"
#include "kovira/db/operations.hpp"
#include "db_log.hpp"
#include "kovira/log.hpp"
#include "rows.hpp"

#include <fmt/format.h>

namespace kovira::db {

namespace {

using sqlite::Statement;

constexpr std::string_view kStoredSongs =
    "SELECT s.id, s.artist_name, s.title, s.title_norm, s.album, s.year, s.track, s.genre, "
    "s.alt_artist, s.alt_title, sm.id, path, filename, hash, replay_gain, replay_peak, duration, "
    "media_type, song_id, karaoke_brand, karaoke_id, sidecar_path, sidecar_filename, "
    "sidecar_media_type FROM _songs as s INNER JOIN _song_medias as sm ON s.id = sm.song_id";
constexpr std::string_view kStoredSongsByArtist =
    "SELECT s.id, s.artist_name, s.title, s.title_norm, s.album, s.year, s.track, s.genre, "
    "s.alt_artist, s.alt_title, sm.id, path, filename, hash, replay_gain, replay_peak, duration, "
    "media_type, song_id, karaoke_brand, karaoke_id, sidecar_path, sidecar_filename, "
    "sidecar_media_type FROM _songs as s INNER JOIN _song_medias as sm ON s.id = sm.song_id "
    "ORDER BY s.artist_name COLLATE NOCASE, s.title, sm.id";

// A song row with its media in the column order of DbSong.
#define KOVIRA_DB_SONG_COLUMNS                                                                 \
  "SELECT s.id, s.artist_name, s.title, s.album, s.year, s.track, s.genre, m.path, "           \
  "m.filename, m.hash, m.replay_gain, m.replay_peak, CAST(m.duration AS TEXT), m.media_type, " \
  "s.alt_title, s.alt_artist "

constexpr std::string_view kDbSongs =
    KOVIRA_DB_SONG_COLUMNS "FROM _songs AS s INNER JOIN _song_medias AS m ON m.song_id = s.id";
constexpr std::string_view kDbSongsByArtist = KOVIRA_DB_SONG_COLUMNS
    "FROM _songs AS s INNER JOIN _song_medias AS m ON m.song_id = s.id "
    "ORDER BY s.artist_name COLLATE NOCASE, s.title, m.id";
constexpr std::string_view kDbSongsByTitle = KOVIRA_DB_SONG_COLUMNS
    "FROM _songs AS s INNER JOIN _song_medias AS m ON m.song_id = s.id ORDER BY s.title, m.id";
constexpr std::string_view kDbSongsWithArtist = KOVIRA_DB_SONG_COLUMNS
    "FROM _songs AS s INNER JOIN _song_medias AS m ON m.song_id = s.id WHERE s.artist_name = ?";
constexpr std::string_view kDbSongsWithTitle = KOVIRA_DB_SONG_COLUMNS
    "FROM _songs AS s INNER JOIN _song_medias AS m ON m.song_id = s.id WHERE s.title = ?";
// A song is found by its id also when it has no media file.
constexpr std::string_view kDbSongById = KOVIRA_DB_SONG_COLUMNS
    "FROM _songs AS s LEFT JOIN _song_medias AS m ON m.song_id = s.id WHERE s.id = ? "
    "ORDER BY m.id LIMIT 1";
constexpr std::string_view kDbSongByHash = KOVIRA_DB_SONG_COLUMNS
    "FROM _songs AS s INNER JOIN _song_medias AS m ON m.song_id = s.id WHERE m.hash = ?";

#undef KOVIRA_DB_SONG_COLUMNS

constexpr std::string_view kSyncSongs =
    "SELECT s.id, s.artist_name, s.title, m.hash, m.duration, m.media_type, "
    "m.sidecar_media_type FROM _songs as s INNER JOIN _song_medias AS m ON m.song_id = s.id";

constexpr std::string_view kSongMedias =
    "SELECT id, path, filename, hash, replay_gain, replay_peak, duration, media_type, song_id, "
    "karaoke_brand, karaoke_id, sidecar_path, sidecar_filename, sidecar_media_type "
    "FROM _song_medias WHERE _song_medias.song_id = ? ORDER BY _song_medias.id LIMIT 1";

// "First song: Some(\"1 - artist - title\")", or None for an empty list.
template <class T, class F>
void log_first_song(const std::vector<T>& songs, F&& artist_of) {
  const auto& logger = db_log();
  if (!logger->should_log(spdlog::level::debug)) return;
  std::optional<std::string> first;
  if (!songs.empty()) {
    first = fmt::format("{} - {} - {}", songs.front().id, artist_of(songs.front()),
                        songs.front().title);
  }
  logger->debug("First song: {}", codec::debug(first));
}

SongStored read_stored_song_row(const Statement& stmt) {
  std::string artist_name = rows::text_or_empty(stmt, 1);
  SongMedia media = rows::read_song_media_row(stmt, 10);
  auto alt_artist = stmt.column_opt_text(8);
  auto alt_title = stmt.column_opt_text(9);
  const std::uint32_t id = stmt.column_u32(0);
  std::string title = rows::text_or_empty(stmt, 2);
  std::string title_norm = rows::text_or_empty(stmt, 3);
  SongStored song =
      build_song_record(id, std::move(title), std::move(title_norm), std::move(artist_name),
                        std::move(media), std::move(alt_title), std::move(alt_artist));
  song.album = rows::text_or_empty(stmt, 4);
  song.year = rows::text_or_empty(stmt, 5);
  song.track = rows::text_or_empty(stmt, 6);
  song.genre = rows::text_or_empty(stmt, 7);
  return song;
}

// Runs a song-row query with at most one text parameter.
std::vector<DbSong> query_song_rows(Connection& conn, std::string_view sql,
                                    std::optional<std::string_view> param) {
  auto stmt = conn.prepare(sql);
  if (param) stmt.bind_all(*param);
  std::vector<DbSong> out;
  while (stmt.step()) out.push_back(rows::read_db_song_row(stmt));
  log_first_song(out, [](const DbSong& s) -> const std::string& { return s.artist; });
  return out;
}

}  // namespace

DbResult<std::vector<SongStored>> stored_songs(Connection& conn, SongOrder order) {
  const auto& logger = db_log();
  std::optional<Statement> stmt;
  try {
    stmt.emplace(conn.prepare(order == SongOrder::ByArtist ? kStoredSongsByArtist : kStoredSongs));
  } catch (const sqlite::Error& e) {
    logger->error("error preparing query: {}", e.what());
    return DbErrors::Other(e.what());
  }
  return detail::guarded([&]() -> DbResult<std::vector<SongStored>> {
    std::vector<SongStored> out;
    bool more = false;
    try {
      more = stmt->step();
    } catch (const sqlite::Error& e) {
      logger->error("error querying map: {}", e.what());
      return DbErrors::Other(e.what());
    }
    for (; more; more = stmt->step()) out.push_back(read_stored_song_row(*stmt));
    log_first_song(out, [](const SongStored& s) -> const std::string& { return s.artist_name; });
    return out;
  });
}

DbResult<std::vector<DbSong>> song_rows(Connection& conn, SongRowOrder order) {
  const std::string_view sql = order == SongRowOrder::ByArtist  ? kDbSongsByArtist
                               : order == SongRowOrder::ByTitle ? kDbSongsByTitle
                                                                : kDbSongs;
  return detail::guarded(
      [&]() -> DbResult<std::vector<DbSong>> { return query_song_rows(conn, sql, std::nullopt); });
}

DbResult<std::vector<DbSong>> songs_by_name(Connection& conn, std::string_view title) {
  return detail::guarded([&]() -> DbResult<std::vector<DbSong>> {
    return query_song_rows(conn, kDbSongsWithTitle, title);
  });
}

DbResult<std::vector<DbSong>> songs_by_artist_name(Connection& conn, std::string_view artist) {
  return detail::guarded([&]() -> DbResult<std::vector<DbSong>> {
    return query_song_rows(conn, kDbSongsWithArtist, artist);
  });
}

DbResult<std::vector<DbSong>> songs_by_artist_id(Connection&, std::uint64_t) {
  return std::vector<DbSong>{};
}

DbResult<DbSong> song_by_id(Connection& conn, std::uint64_t id) {
  return detail::guarded([&]() -> DbResult<DbSong> {
    auto stmt = conn.prepare(kDbSongById);
    stmt.bind_all(id);
    if (!stmt.step()) throw sqlite::Error::no_rows();
    return rows::read_db_song_row(stmt);
  });
}

DbResult<DbSong> song_by_hash(Connection& conn, std::string_view hash) {
  return detail::guarded([&]() -> DbResult<DbSong> {
    auto stmt = conn.prepare(kDbSongByHash);
    stmt.bind_all(hash);
    if (!stmt.step()) throw sqlite::Error::no_rows();
    return rows::read_db_song_row(stmt);
  });
}

DbResult<std::vector<MediaPreview>> media_previews(Connection& conn) {
  return detail::guarded([&]() -> DbResult<std::vector<MediaPreview>> {
    auto stmt = conn.prepare("SELECT id,hash FROM songs");
    std::vector<MediaPreview> out;
    while (stmt.step()) out.push_back({stmt.column_u64(0), stmt.column_text(1)});
    return out;
  });
}

DbResult<std::vector<SyncSong>> sync_songs(Connection& conn) {
  return detail::guarded([&]() -> DbResult<std::vector<SyncSong>> {
    std::vector<SyncSong> out;
    {
      // One row per media row at most: the list is sized once, not grown step by step.
      auto count = conn.prepare("SELECT count(*) FROM _song_medias");
      if (count.step()) out.reserve(static_cast<std::size_t>(count.column_u64(0)));
    }
    auto stmt = conn.prepare(kSyncSongs);
    // A row that cannot be read is left out of the upload; a failure to step is an
    // error, so that part of the library is never reported as all of it.
    while (stmt.step()) {
      try {
        const MediaType media = media_type_from_opt_text(rows::text_if_readable(stmt, 5));
        const MediaType sidecar = media_type_from_opt_text(rows::text_if_readable(stmt, 6));
        SyncSong song;
        song.media_type = media_pair_kind(media, sidecar);
        song.id = stmt.column_u32(0);
        song.artist = stmt.column_text(1);
        song.title = stmt.column_text(2);
        song.hash = stmt.column_text(3);
        song.duration = stmt.column_u32(4);
        out.push_back(std::move(song));
      } catch (const sqlite::Error&) {
      }
    }
    return out;
  });
}

DbResult<SongMedia> get_song_medias(Connection& conn, std::uint64_t song_id) {
  return detail::guarded([&]() -> DbResult<SongMedia> {
    auto stmt = conn.prepare(kSongMedias);
    stmt.bind_all(song_id);
    if (!stmt.step()) throw sqlite::Error::no_rows();
    return rows::read_song_media_row(stmt, 0);
  });
}

}  // namespace kovira::db
