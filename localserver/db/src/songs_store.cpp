// The write side of the library: storing scanned songs with their media, and the
// host's edits of song rows.
#include "guard.hpp"
#include "kovira/db/operations.hpp"
#include "kovira/log.hpp"
#include "kovira/time.hpp"
#include "rows.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace kovira::db {

namespace {

using sqlite::Statement;

constexpr std::string_view kFindSong = "SELECT id from _songs WHERE title = ? AND artist_name = ?";

constexpr std::string_view kInsertSong =
    "\nINSERT INTO\n_songs\n(\n    artist_name,\n    title,\n    title_norm,\n    album,\n    "
    "year,\n    track,\n    genre,\n    alt_title,\n    alt_artist\n)\nVALUES\n(\n    ?1,\n    "
    "?2,\n    ?3,\n    ?4,\n    ?5,\n    ?6,\n    ?7,\n    ?8,\n    ?9\n)\n;";

#define KOVIRA_DB_MEDIA_INSERT                                                               \
  "\nINSERT INTO \n_song_medias \n(\npath,\nfilename,\nhash,\nreplay_gain,\nreplay_peak,\n"  \
  "duration,\nmedia_type,\nsong_id,\nkaraoke_brand,\nkaraoke_id,\nmedia_location,\n"         \
  "media_location_type,\nsidecar_path,\nsidecar_filename,\nsidecar_media_type\n)\nVALUES\n(" \
  "\n    ?1,\n    ?2,\n    ?3,\n    ?4,\n    ?5,\n    ?6,\n    ?7,\n    ?8,\n    ?9,\n    "  \
  "?10,\n    ?11,\n    ?12,\n    ?13,\n    ?14,\n    ?15\n)"

constexpr std::string_view kInsertMedia = KOVIRA_DB_MEDIA_INSERT ";";

constexpr std::string_view kUpsertMedia = KOVIRA_DB_MEDIA_INSERT
    "\nON CONFLICT (hash) DO UPDATE SET\n    path = excluded.path,\n    filename = "
    "excluded.filename,\n    hash = excluded.hash,\n    replay_gain = excluded.replay_gain,\n    "
    "replay_peak = excluded.replay_peak,\n    duration = excluded.duration,\n    media_type = "
    "excluded.media_type,\n    song_id = excluded.song_id,\n    karaoke_brand = "
    "excluded.karaoke_brand,\n    karaoke_id = excluded.karaoke_id,\n    media_location = "
    "excluded.media_location,\n    media_location_type = excluded.media_location_type,\n    "
    "sidecar_path = excluded.sidecar_path,\n    sidecar_filename = excluded.sidecar_filename,\n  "
    "  sidecar_media_type = excluded.sidecar_media_type\n;";

#undef KOVIRA_DB_MEDIA_INSERT

// The song row that already holds a media file with this hash.
constexpr std::string_view kMediaSong = "SELECT song_id FROM _song_medias WHERE hash = ?";

constexpr std::string_view kUpdateDbSong =
    "UPDATE _songs SET artist_name = ?, title = ?, album = ?, year = ?, track = ?, genre = ? "
    "WHERE id = ?";

std::shared_ptr<spdlog::logger> songs_log() {
  return log::target("kovira::db::songs");
}

void bind_song(Statement& stmt, const SongStored& song) {
  stmt.bind_all(song.artist_name, song.title, song.title_norm, song.album, song.year, song.track,
                song.genre, song.alt_title, song.alt_artist);
}

void bind_media(Statement& stmt, const SongMedia& media, std::uint64_t song_id) {
  std::optional<std::string> sidecar_type;
  if (media.sidecar_media_type) sidecar_type = media_type_display(*media.sidecar_media_type);
  stmt.bind_all(media.path, media.filename, media.hash, media.replay_gain, media.replay_peak,
                media.duration, media_type_display(media.media_type), song_id, media.karaoke_brand,
                media.karaoke_id, media.media_location, media.media_location_type,
                media.sidecar_path, media.sidecar_filename, sidecar_type);
}

std::uint64_t insert_song_row(Connection& conn, Statement& insert, const SongStored& song) {
  bind_song(insert, song);
  rows::expect_one_row(insert.execute());
  return static_cast<std::uint64_t>(conn.last_insert_rowid());
}

void log_media_failure(const DbErrors& error, const SongMedia& media) {
  if (error.kind() == DbErrors::Kind::ConstraintViolation) {
    songs_log()->debug("song media already exists {} {}", media.hash, media.filename);
  } else {
    songs_log()->debug("insert_song_media error: {}", error.debug());
  }
}

// Whether a failure while storing one song of a batch is that song's own (its data
// refused by a constraint or out of range), so that the batch can go on without it.
// Any other failure means the database cannot take the batch at all.
bool fails_only_the_song(const sqlite::Error& e) {
  if (e.kind() == sqlite::Error::Kind::Access) return true;
  if (e.kind() != sqlite::Error::Kind::Sqlite) return false;
  switch (e.primary_code()) {
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
      return true;
    default:
      return false;
  }
}

}  // namespace

DbResult<std::uint64_t> insert_store_song(Connection& conn, SongStored song) {
  return detail::guarded([&]() -> DbResult<std::uint64_t> {
    // The lookup, the song row and its media are one unit: a refused media leaves no
    // song row behind.
    sqlite::Transaction tx(conn, sqlite::Begin::Immediate);
    {
      auto find = conn.prepare(kFindSong);
      try {
        find.bind_all(song.title, song.artist_name);
        if (find.step() && !find.column_is_null(0)) {
          return DbErrors::IdConstraintViolation(find.column_u64(0));
        }
      } catch (const sqlite::Error&) {
        // An unreadable match is no match.
      }
    }
    auto insert = conn.prepare(kInsertSong);
    const std::uint64_t id = insert_song_row(conn, insert, song);
    if (song.media) {
      try {
        auto media = conn.prepare(kInsertMedia);
        bind_media(media, *song.media, id);
        rows::expect_one_row(media.execute());
      } catch (const sqlite::Error& e) {
        DbErrors error = db_error_from_sqlite(e);
        log_media_failure(error, *song.media);
        if (error.kind() == DbErrors::Kind::ConstraintViolation) return DbErrors::MediaHashExists();
        return error;
      }
    }
    tx.commit();
    return id;
  });
}

DbResult<std::uint64_t> insert_store_songs(Connection& conn, std::vector<SongStored> songs) {
  auto logger = songs_log();
  logger->debug("insert_songs: {} - {}", songs.size(), timestamp());
  if (songs.empty()) return std::uint64_t{0};

  return detail::guarded([&]() -> DbResult<std::uint64_t> {
    // One transaction for the batch, so that a reader sees all of it or none, and a
    // savepoint per song, so that a song that fails is refused alone.
    sqlite::Transaction tx(conn, sqlite::Begin::Immediate);
    auto insert = conn.prepare_cached(kInsertSong);
    auto find_media = conn.prepare_cached(kMediaSong);
    auto upsert = conn.prepare_cached(kUpsertMedia);
    std::uint64_t stored = 0;
    for (const SongStored& song : songs) {
      bool song_written = false;
      try {
        sqlite::Savepoint savepoint(conn);
        std::optional<std::uint64_t> song_id;
        if (song.media) {
          // A file stored before (a rescan) keeps its song row, with the host's edits;
          // only its media row takes the new values.
          find_media.bind_all(song.media->hash);
          if (find_media.step() && !find_media.column_is_null(0)) {
            song_id = find_media.column_u64(0);
          }
          find_media.reset();
        }
        if (!song_id) song_id = insert_song_row(conn, insert, song);
        song_written = true;
        if (song.media) {
          bind_media(upsert, *song.media, *song_id);
          rows::expect_one_row(upsert.execute());
        }
        savepoint.release();
        ++stored;
      } catch (const sqlite::Error& e) {
        // A read-only or damaged file, a full disk or an interrupt: the batch cannot
        // be stored, and saying that some of it was would be false.
        if (conn.autocommit() || !fails_only_the_song(e)) throw;
        const DbErrors error = db_error_from_sqlite(e);
        if (song_written && song.media) {
          log_media_failure(error, *song.media);
        } else {
          logger->debug("insert_song error: {}", error.debug());
        }
      }
    }
    tx.commit();
    return stored;
  });
}

DbResult<std::vector<SongInsertResult>> insert_songs(Connection& conn,
                                                     std::vector<SongScanned> songs) {
  return detail::guarded([&]() -> DbResult<std::vector<SongInsertResult>> {
    auto logger = log::target("kovira::db");
    sqlite::Transaction tx(conn, sqlite::Begin::Immediate);
    auto insert = conn.prepare(kInsertSong);
    auto media = conn.prepare(kInsertMedia);
    std::vector<SongInsertResult> out;
    out.reserve(songs.size());
    for (SongScanned& scanned : songs) {
      const SongStored song = build_scanned_song(scanned);
      try {
        sqlite::Savepoint savepoint(conn);
        const std::uint64_t id = insert_song_row(conn, insert, song);
        bind_media(media, *song.media, id);
        rows::expect_one_row(media.execute());
        savepoint.release();
        out.push_back(insert_result::Inserted{id, scanned.path});
      } catch (const sqlite::Error& e) {
        if (conn.autocommit()) throw;
        if (e.kind() == sqlite::Error::Kind::Sqlite && e.primary_code() == SQLITE_CONSTRAINT) {
          out.push_back(insert_result::Exists{scanned.path});
          continue;
        }
        if (e.kind() == sqlite::Error::Kind::Sqlite) {
          logger->error("error inserting song: SQLITE CONSTRAINT {} ERROR: {} - msg:{}",
                        codec::debug(scanned), e.code(), e.message().value_or(""));
        } else {
          logger->error("error inserting song: {} {}", scanned.filename, e.what());
        }
        out.push_back(insert_result::Error{"Error inserting song"});
      }
    }
    tx.commit();
    return out;
  });
}

namespace {

// The legacy song edits; `label` names them in the log.
DbResult<std::vector<DbSong>> update_song_rows(Connection& conn,
                                               const std::vector<DbSongUpdate>& updates,
                                               const char* label, const std::string& what) {
  auto logger = log::target("kovira::db");
  logger->debug("{}: {}", label, what);
  DbResult<std::vector<DbSong>> result =
      detail::guarded([&]() -> DbResult<std::vector<DbSong>> {
        sqlite::Transaction tx(conn, sqlite::Begin::Immediate);
        std::vector<DbSong> rows;
        for (const DbSongUpdate& u : updates) {
          const auto changed = conn.execute(kUpdateDbSong, u.artist, u.title, u.album, u.year,
                                            u.track, u.genre, u.id);
          if (changed == 0) return DbErrors::NotFound();
          auto row = song_by_id(conn, u.id);
          if (!row) return std::move(row).error();
          rows.push_back(std::move(row).value());
        }
        tx.commit();
        return rows;
      });
  logger->debug("{}: {} result: {}", label, what,
                result ? codec::debug(result.value()) : result.error().debug());
  return result;
}

}  // namespace

DbResult<DbSong> update_song(Connection& conn, DbSongUpdate update) {
  const std::string what = codec::debug(update);
  std::vector<DbSongUpdate> one;
  one.push_back(std::move(update));
  auto rows = update_song_rows(conn, one, "update song", what);
  if (!rows) return std::move(rows).error();
  return std::move(rows->front());
}

DbResult<std::vector<DbSong>> update_songs(Connection& conn, std::vector<DbSongUpdate> updates) {
  return update_song_rows(conn, updates, "update songs", codec::debug(updates));
}

DbResult<std::uint32_t> build_song_update_query(Connection& conn,
                                                std::vector<SongStoredUpdate> updates) {
  auto logger = songs_log();
  logger->debug("UPDATE SONGS {}", codec::debug(updates));
  return detail::guarded([&]() -> DbResult<std::uint32_t> {
    sqlite::Transaction tx(conn, sqlite::Begin::Immediate);
    std::uint32_t run = 0;
    for (const SongStoredUpdate& u : updates) {
      std::string assignments;
      std::vector<const std::string*> values;
      const auto add = [&](const char* column, const std::optional<std::string>& value) {
        if (!value) return;
        if (!assignments.empty()) assignments += ", ";
        assignments += column;
        assignments += " = ?";
        values.push_back(&*value);
      };
      add("artist_name", u.artist_name);
      add("title", u.title);
      add("title_norm", u.title_norm);
      add("album", u.album);
      add("year", u.year);
      add("track", u.track);
      add("genre", u.genre);
      add("alt_title", u.alt_title);
      add("alt_artist", u.alt_artist);
      if (values.empty()) {
        logger->debug("no query generated for song update {}", u.id);
        continue;
      }
      // Assembled from the fixed column names above only; every value is bound.
      auto stmt =
          conn.prepare(fmt::format("{} {} WHERE id = ?;", "UPDATE _songs SET ", assignments));
      stmt.reset();
      int index = 0;
      for (const std::string* v : values) stmt.bind(++index, *v);
      stmt.bind(++index, u.id);
      const std::uint64_t changed = stmt.execute();
      ++run;
      if (changed == 0) return DbErrors::NotFound();
    }
    tx.commit();
    return run;
  });
}

}  // namespace kovira::db
