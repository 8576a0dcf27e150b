// The read side of the library: the library listing, the song-row queries, the sync
// listing and the media of one song.
#include "guard.hpp"
#include "kovira/db/operations.hpp"
#include "db_log.hpp"
#include "kovira/log.hpp"
#include "listing_columns.hpp"
#include "listing_text.hpp"
#include "rows.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace kovira::db {

namespace {

using sqlite::Statement;

using listing::kDbSongColumns;
using listing::kSongMediaColumns;
using listing::kStoredSongColumns;

constexpr std::string_view kStoredJoin =
    "FROM _songs AS s INNER JOIN _song_medias AS sm ON s.id = sm.song_id";
constexpr std::string_view kRowJoin =
    "FROM _songs AS s INNER JOIN _song_medias AS m ON m.song_id = s.id";

// The statements of the listings, made from their column tables once.
struct Selects {
  std::string stored = listing::select_columns(kStoredJoin, kStoredSongColumns, kSongMediaColumns);
  std::string stored_by_artist = listing::select_columns(
      std::string(kStoredJoin) + " ORDER BY s.artist_name COLLATE NOCASE, s.title, sm.id",
      kStoredSongColumns, kSongMediaColumns);
  std::string rows = listing::select_columns(kRowJoin, kDbSongColumns);
  std::string rows_by_artist = listing::select_columns(
      std::string(kRowJoin) + " ORDER BY s.artist_name COLLATE NOCASE, s.title, m.id",
      kDbSongColumns);
  std::string rows_by_title =
      listing::select_columns(std::string(kRowJoin) + " ORDER BY s.title, m.id", kDbSongColumns);
  std::string rows_with_artist =
      listing::select_columns(std::string(kRowJoin) + " WHERE s.artist_name = ?", kDbSongColumns);
  std::string rows_with_title =
      listing::select_columns(std::string(kRowJoin) + " WHERE s.title = ?", kDbSongColumns);
  // A song is found by its id also when it has no media file. The media are joined
  // on the bound id, not on s.id: song_id is declared without a type, so comparing
  // it with the integer key converts it as a number, and no index serves that.
  std::string row_by_id = listing::select_columns(
      "FROM _songs AS s LEFT JOIN _song_medias AS m ON m.song_id = ?1 WHERE s.id = ?1 "
      "ORDER BY m.id LIMIT 1",
      kDbSongColumns);
  std::string row_by_hash =
      listing::select_columns(std::string(kRowJoin) + " WHERE m.hash = ?", kDbSongColumns);
  std::string song_medias = listing::select_columns(
      "FROM _song_medias AS sm WHERE sm.song_id = ? ORDER BY sm.id LIMIT 1", kSongMediaColumns);
};

const Selects& selects() {
  static const Selects s;
  return s;
}

// In debug builds, stops the program at once when a listing's statement does not have
// the columns of the tables it is read by.
template <class... Tables>
Statement checked(Statement stmt, std::string_view sql, const Tables&... tables) {
#ifndef NDEBUG
  if (auto mismatch = listing::columns_mismatch(stmt, tables...)) {
    std::fprintf(stderr, "the columns of %.*s do not match its table: %s\n",
                 static_cast<int>(sql.size()), sql.data(), mismatch->c_str());
    std::abort();
  }
#else
  ((void)tables, ...);
  (void)sql;
#endif
  return stmt;
}

template <class... Tables>
Statement prepare_listing(Connection& conn, std::string_view sql, const Tables&... tables) {
  return checked(conn.prepare(sql), sql, tables...);
}

constexpr std::string_view kSyncSongs =
    "SELECT s.id, s.artist_name, s.title, m.hash, m.duration, m.media_type, "
    "m.sidecar_media_type FROM _songs as s INNER JOIN _song_medias AS m ON m.song_id = s.id";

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

// Runs a song-row query with at most one text parameter, handing the statement at
// each row to `row(stmt, first)`.
template <class Row>
std::size_t each_row_of(Connection& conn, std::string_view sql,
                        std::optional<std::string_view> param, Row&& row) {
  auto stmt = prepare_listing(conn, sql, kDbSongColumns);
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

// Thrown between two rows of a listing whose caller said to stop; caught where the
// listing began.
struct ListingStopped {};

// Writes the rows that `each` walks as a JSON array onto `out`, each row by `row`,
// asking `go_on` every kListingRowsPerAsk rows whether to go on.
template <class Each>
auto write_rows(std::string& out, Each&& each, void (listing::RowWriter::*row)(const Statement&),
                const ListingGoOn& go_on) {
  listing::RowWriter writer(out);
  out.push_back('[');
  bool more = false;
  std::size_t rows = 0;
  auto count = each([&](const Statement& stmt, FirstSong& first) {
    if (go_on && ++rows % kListingRowsPerAsk == 0 && !go_on(out.size())) throw ListingStopped{};
    if (more) out.push_back(',');
    more = true;
    (writer.*row)(stmt);
    first.note(writer.id(), writer.artist(), writer.title());
  });
  out.push_back(']');
  return count;
}

// Runs the library listing, handing the statement at each row to `row(stmt, first)`.
template <class Row>
DbResult<std::size_t> each_stored_row(Connection& conn, std::string_view sql, Row&& row) {
  const auto& logger = db_log();
  std::optional<Statement> stmt;
  try {
    stmt.emplace(prepare_listing(conn, sql, kStoredSongColumns, kSongMediaColumns));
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

std::string_view stored_songs_select(SongOrder order) {
  return order == SongOrder::ByArtist ? selects().stored_by_artist : selects().stored;
}

std::string_view song_rows_select(SongRowOrder order) {
  return order == SongRowOrder::ByArtist  ? selects().rows_by_artist
         : order == SongRowOrder::ByTitle ? selects().rows_by_title
                                          : selects().rows;
}

std::string_view songs_by_name_select() {
  return selects().rows_with_title;
}

std::string_view songs_by_artist_name_select() {
  return selects().rows_with_artist;
}

DbResult<std::size_t> each_stored_song(Connection& conn, SongOrder order,
                                       const StoredSongSink& each) {
  SongStored song;
  std::string scratch;
  return each_stored_row(conn, stored_songs_select(order),
                         [&](const Statement& stmt, FirstSong& first) {
                           rows::fill_stored_song_row(stmt, song, scratch);
                           first.note(song.id, song.artist_name, song.title);
                           each(song);
                         });
}

DbResult<std::size_t> write_listing_rows(Connection& conn, const ListingQuery& query,
                                         std::string& out, const ListingGoOn& go_on) {
  if (go_on && !go_on(out.size())) return DbErrors::Stopped();
  if (query.select.empty()) {
    out.append("[]");
    return std::size_t{0};
  }
  try {
    if (query.kind == ListingKind::StoredSongs) {
      return write_rows(
          out, [&](auto&& row) { return each_stored_row(conn, query.select, row); },
          &listing::RowWriter::stored_song, go_on);
    }
    return detail::guarded([&]() -> DbResult<std::size_t> {
      return write_rows(
          out, [&](auto&& row) { return each_row_of(conn, query.select, query.param, row); },
          &listing::RowWriter::song_row, go_on);
    });
  } catch (const ListingStopped&) {
    return DbErrors::Stopped();
  }
}

DbResult<std::size_t> count_listing_rows(Connection& conn, const ListingQuery& query) {
  if (query.select.empty()) return std::size_t{0};
  return detail::guarded([&]() -> DbResult<std::size_t> {
    auto stmt = conn.prepare("SELECT count(*) FROM (" + std::string(query.select) + ")");
    if (query.param) stmt.bind_all(*query.param);
    return stmt.step() ? static_cast<std::size_t>(stmt.column_u64(0)) : std::size_t{0};
  });
}

DbResult<std::vector<SongStored>> stored_songs(Connection& conn, SongOrder order) {
  return collect<SongStored>(
      [&](const StoredSongSink& sink) { return each_stored_song(conn, order, sink); });
}

DbResult<std::size_t> each_song_row(Connection& conn, SongRowOrder order, const SongRowSink& each) {
  const std::string_view sql = song_rows_select(order);
  return detail::guarded(
      [&]() -> DbResult<std::size_t> { return each_song_row_of(conn, sql, std::nullopt, each); });
}

DbResult<std::size_t> each_song_by_name(Connection& conn, std::string_view title,
                                        const SongRowSink& each) {
  return detail::guarded([&]() -> DbResult<std::size_t> {
    return each_song_row_of(conn, songs_by_name_select(), title, each);
  });
}

DbResult<std::size_t> each_song_by_artist_name(Connection& conn, std::string_view artist,
                                               const SongRowSink& each) {
  return detail::guarded([&]() -> DbResult<std::size_t> {
    return each_song_row_of(conn, songs_by_artist_name_select(), artist, each);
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
    // Cached: an edit reads back each song it changed.
    const std::string_view sql = selects().row_by_id;
    auto stmt = checked(conn.prepare_cached(sql), sql, kDbSongColumns);
    stmt.bind_all(id);
    if (!stmt.step()) throw sqlite::Error::no_rows();
    return rows::read_db_song_row(stmt);
  });
}

DbResult<DbSong> song_by_hash(Connection& conn, std::string_view hash) {
  return detail::guarded([&]() -> DbResult<DbSong> {
    auto stmt = prepare_listing(conn, selects().row_by_hash, kDbSongColumns);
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
    const std::string_view sql = selects().song_medias;
    auto stmt = checked(conn.prepare_cached(sql), sql, kSongMediaColumns);
    stmt.bind_all(song_id);
    if (!stmt.step()) throw sqlite::Error::no_rows();
    return rows::read_song_media_row(stmt, 0);
  });
}

}  // namespace kovira::db
