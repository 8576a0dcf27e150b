// The read side of the library: the library listing, the song-row queries, the sync
// listing and the media of one song.
#include "guard.hpp"
#include "kovira/db/operations.hpp"
#include "db_log.hpp"
#include "kovira/log.hpp"
#include "listing_text.hpp"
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

std::string_view song_rows_sql(SongRowOrder order) {
  return order == SongRowOrder::ByArtist  ? kDbSongsByArtist
         : order == SongRowOrder::ByTitle ? kDbSongsByTitle
                                          : kDbSongs;
}

// "First song: Some(\"1 - artist - title\")", or None for an empty list. Taken from the
// first record before it is handed on, and written after the last row.
class FirstSong {
 public:
  FirstSong() : wanted_(db_log()->should_log(spdlog::level::debug)) {}
  void note(std::uint32_t id, std::string_view artist, std::string_view title) {
    if (wanted_ && !first_) first_ = fmt::format("{} - {} - {}", id, artist, title);
  }
  void log() const {
    if (wanted_) db_log()->debug("First song: {}", codec::debug(first_));
  }

 private:
  bool wanted_;
  std::optional<std::string> first_;
};

// One listing row over `song`, reusing the room of its texts: the record the
// statement's earlier rows were read into, or one the sink has taken members from.
void fill_stored_song_row(const Statement& stmt, SongStored& song, std::string& scratch) {
  song.id = stmt.column_u32(0);
  rows::assign_text_or_empty(stmt, 1, song.artist_name, scratch);
  rows::assign_text_or_empty(stmt, 2, song.title, scratch);
  rows::assign_text_or_empty(stmt, 3, song.title_norm, scratch);
  rows::assign_text_or_empty(stmt, 4, song.album, scratch);
  rows::assign_text_or_empty(stmt, 5, song.year, scratch);
  rows::assign_text_or_empty(stmt, 6, song.track, scratch);
  rows::assign_text_or_empty(stmt, 7, song.genre, scratch);
  rows::assign_text_or_empty(stmt, 8, song.alt_artist, scratch);
  rows::assign_text_or_empty(stmt, 9, song.alt_title, scratch);
  song.artist_norm.clear();
  if (!song.media) song.media.emplace();
  rows::fill_song_media_row(stmt, 10, *song.media, scratch);
  song.annotations = validate_song_record(song);
}

// Runs a song-row query with at most one text parameter, handing the statement at
// each row to `row(stmt, first)`.
template <class Row>
std::size_t each_row_of(Connection& conn, std::string_view sql,
                        std::optional<std::string_view> param, Row&& row) {
  auto stmt = conn.prepare(sql);
  if (param) stmt.bind_all(*param);
  FirstSong first;
  std::size_t count = 0;
  for (; stmt.step(); ++count) row(stmt, first);
  first.log();
  return count;
}

std::size_t each_song_row_of(Connection& conn, std::string_view sql,
                             std::optional<std::string_view> param, const SongRowSink& each) {
  DbSong song;
  std::string scratch;
  return each_row_of(conn, sql, param, [&](const Statement& stmt, FirstSong& first) {
    rows::fill_db_song_row(stmt, song, scratch);
    first.note(song.id, song.artist, song.title);
    each(song);
  });
}

// Writes the rows that `each` walks as a JSON array onto `out`, each row by `row`.
template <class Each>
auto write_rows(std::string& out, Each&& each, void (listing::RowWriter::*row)(const Statement&)) {
  listing::RowWriter writer(out);
  out.push_back('[');
  bool more = false;
  auto count = each([&](const Statement& stmt, FirstSong& first) {
    if (more) out.push_back(',');
    more = true;
    (writer.*row)(stmt);
    first.note(writer.id(), writer.artist(), writer.title());
  });
  out.push_back(']');
  return count;
}

std::size_t write_song_rows_of(Connection& conn, std::string_view sql,
                               std::optional<std::string_view> param, std::string& out) {
  return write_rows(
      out, [&](auto&& row) { return each_row_of(conn, sql, param, row); },
      &listing::RowWriter::song_row);
}

// Runs the library listing, handing the statement at each row to `row(stmt, first)`.
template <class Row>
DbResult<std::size_t> each_stored_row(Connection& conn, SongOrder order, Row&& row) {
  const auto& logger = db_log();
  std::optional<Statement> stmt;
  try {
    stmt.emplace(conn.prepare(order == SongOrder::ByArtist ? kStoredSongsByArtist : kStoredSongs));
  } catch (const sqlite::Error& e) {
    logger->error("error preparing query: {}", e.what());
    return DbErrors::Other(e.what());
  }
  return detail::guarded([&]() -> DbResult<std::size_t> {
    bool more = false;
    try {
      more = stmt->step();
    } catch (const sqlite::Error& e) {
      logger->error("error querying map: {}", e.what());
      return DbErrors::Other(e.what());
    }
    FirstSong first;
    std::size_t count = 0;
    for (; more; more = stmt->step(), ++count) row(*stmt, first);
    first.log();
    return count;
  });
}

// What an each_ operation hands over, kept in a list.
template <class Record, class Each>
DbResult<std::vector<Record>> collect(Each&& each) {
  std::vector<Record> out;
  auto count = each([&](Record& record) { out.push_back(std::move(record)); });
  if (!count) return std::move(count).error();
  return out;
}

}  // namespace

DbResult<std::size_t> each_stored_song(Connection& conn, SongOrder order,
                                       const StoredSongSink& each) {
  SongStored song;
  std::string scratch;
  return each_stored_row(conn, order, [&](const Statement& stmt, FirstSong& first) {
    fill_stored_song_row(stmt, song, scratch);
    first.note(song.id, song.artist_name, song.title);
    each(song);
  });
}

DbResult<std::size_t> write_stored_songs(Connection& conn, SongOrder order, std::string& out) {
  return write_rows(
      out, [&](auto&& row) { return each_stored_row(conn, order, row); },
      &listing::RowWriter::stored_song);
}

DbResult<std::vector<SongStored>> stored_songs(Connection& conn, SongOrder order) {
  return collect<SongStored>(
      [&](const StoredSongSink& sink) { return each_stored_song(conn, order, sink); });
}

DbResult<std::size_t> each_song_row(Connection& conn, SongRowOrder order, const SongRowSink& each) {
  const std::string_view sql = song_rows_sql(order);
  return detail::guarded(
      [&]() -> DbResult<std::size_t> { return each_song_row_of(conn, sql, std::nullopt, each); });
}

DbResult<std::size_t> each_song_by_name(Connection& conn, std::string_view title,
                                        const SongRowSink& each) {
  return detail::guarded([&]() -> DbResult<std::size_t> {
    return each_song_row_of(conn, kDbSongsWithTitle, title, each);
  });
}

DbResult<std::size_t> each_song_by_artist_name(Connection& conn, std::string_view artist,
                                               const SongRowSink& each) {
  return detail::guarded([&]() -> DbResult<std::size_t> {
    return each_song_row_of(conn, kDbSongsWithArtist, artist, each);
  });
}

DbResult<std::size_t> write_song_rows(Connection& conn, SongRowOrder order, std::string& out) {
  const std::string_view sql = song_rows_sql(order);
  return detail::guarded(
      [&]() -> DbResult<std::size_t> { return write_song_rows_of(conn, sql, std::nullopt, out); });
}

DbResult<std::size_t> write_songs_by_name(Connection& conn, std::string_view title,
                                          std::string& out) {
  return detail::guarded([&]() -> DbResult<std::size_t> {
    return write_song_rows_of(conn, kDbSongsWithTitle, title, out);
  });
}

DbResult<std::size_t> write_songs_by_artist_name(Connection& conn, std::string_view artist,
                                                 std::string& out) {
  return detail::guarded([&]() -> DbResult<std::size_t> {
    return write_song_rows_of(conn, kDbSongsWithArtist, artist, out);
  });
}

DbResult<std::vector<DbSong>> song_rows(Connection& conn, SongRowOrder order) {
  return collect<DbSong>([&](const SongRowSink& sink) { return each_song_row(conn, order, sink); });
}

DbResult<std::vector<DbSong>> songs_by_name(Connection& conn, std::string_view title) {
  return collect<DbSong>(
      [&](const SongRowSink& sink) { return each_song_by_name(conn, title, sink); });
}

DbResult<std::vector<DbSong>> songs_by_artist_name(Connection& conn, std::string_view artist) {
  return collect<DbSong>(
      [&](const SongRowSink& sink) { return each_song_by_artist_name(conn, artist, sink); });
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
    auto stmt = conn.prepare_cached(kSongMedias);
    stmt.bind_all(song_id);
    if (!stmt.step()) throw sqlite::Error::no_rows();
    return rows::read_song_media_row(stmt, 0);
  });
}

}  // namespace kovira::db
