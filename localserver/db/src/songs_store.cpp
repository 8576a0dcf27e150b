// The write side of the library: storing scanned songs with their media, and the
// host's edits of song rows.
#include "guard.hpp"
#include "kovira/db/library_state.hpp"
#include "kovira/db/operations.hpp"
#include "db_log.hpp"
#include "kovira/log.hpp"
#include "kovira/time.hpp"
#include "rows.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>
#include <unordered_map>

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

// The archives stored so far, by path. An archive's digest depends on how it was
// scanned (made from its name, or of the media file inside), so an archive
// scanned again another way is found by its path.
constexpr std::string_view kArchiveMedias =
    "SELECT id, song_id, path FROM _song_medias "
    "WHERE media_type LIKE 'zip%' AND song_id IS NOT NULL AND path IS NOT NULL";

constexpr std::string_view kUpdateMedia =
    "UPDATE _song_medias SET path = ?1, filename = ?2, hash = ?3, replay_gain = ?4, "
    "replay_peak = ?5, duration = ?6, media_type = ?7, song_id = ?8, karaoke_brand = ?9, "
    "karaoke_id = ?10, media_location = ?11, media_location_type = ?12, sidecar_path = ?13, "
    "sidecar_filename = ?14, sidecar_media_type = ?15 WHERE id = ?16";

constexpr std::string_view kUpdateDbSong =
    "UPDATE _songs SET artist_name = ?, title = ?, album = ?, year = ?, track = ?, genre = ? "
    "WHERE id = ?";

const std::shared_ptr<spdlog::logger>& songs_log() {
  static const auto logger = log::target("kovira::db::songs");
  return logger;
}

// The song's texts are bound in place: the song outlives the statement's run.
void bind_song(Statement& stmt, const SongStored& song) {
  using sqlite::borrow;
  stmt.bind_all(borrow(song.artist_name), borrow(song.title), borrow(song.title_norm),
                borrow(song.album), borrow(song.year), borrow(song.track), borrow(song.genre),
                borrow(song.alt_title), borrow(song.alt_artist));
}

// The fifteen columns of a media row, then `extra`. The media's texts, the type
// names too, are bound in place.
template <class... Extra>
void bind_media(Statement& stmt, const SongMedia& media, std::uint64_t song_id,
                const Extra&... extra) {
  using sqlite::borrow;
  std::optional<sqlite::Borrowed> sidecar_type;
  if (media.sidecar_media_type)
    sidecar_type = sqlite::Borrowed{media_type_text(*media.sidecar_media_type)};
  stmt.bind_all(borrow(media.path), borrow(media.filename), borrow(media.hash),
                borrow(media.replay_gain), borrow(media.replay_peak), media.duration,
                sqlite::Borrowed{media_type_text(media.media_type)}, song_id,
                borrow(media.karaoke_brand), borrow(media.karaoke_id), borrow(media.media_location),
                borrow(media.media_location_type), borrow(media.sidecar_path),
                borrow(media.sidecar_filename), sidecar_type, extra...);
}

bool is_archive(const SongMedia& media) {
  return media_type_text(media.media_type).starts_with("zip");
}

// A stored archive's media row and its song.
struct StoredArchive {
  std::uint64_t media_id = 0;
  std::uint64_t song_id = 0;
};

// Every stored archive by path, read when a batch first needs it.
class StoredArchives {
 public:
  explicit StoredArchives(Connection& conn) : conn_(conn) {}

  const StoredArchive* find(const std::string& path) {
    if (!by_path_) {
      by_path_.emplace();
      auto rows = conn_.prepare(kArchiveMedias);
      while (rows.step())
        (*by_path_)[rows.column_text(2)] = StoredArchive{rows.column_u64(0), rows.column_u64(1)};
    }
    auto it = by_path_->find(path);
    return it == by_path_->end() ? nullptr : &it->second;
  }

 private:
  Connection& conn_;
  std::optional<std::unordered_map<std::string, StoredArchive>> by_path_;
};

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
  const LibraryWrite changed(conn);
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

namespace {

// A song of a batch that the database refused alone (see fails_only_the_song).
struct SongRefused {};

// Stores a batch in the open transaction and returns the number of songs stored.
// With `each_alone`, every song is a savepoint of its own, so that a song that
// fails is refused alone; without, such a failure throws SongRefused and the
// caller rolls the batch back. A savepoint per song costs as much as the song's
// own statements, so a batch is first tried without.
std::uint64_t store_batch(Connection& conn, std::span<const std::vector<SongStored>> batches,
                          bool each_alone) {
  auto insert = conn.prepare_cached(kInsertSong);
  auto find_media = conn.prepare_cached(kMediaSong);
  auto insert_media = conn.prepare_cached(kInsertMedia);
  std::optional<Statement> upsert;
  std::optional<Statement> update_media;
  StoredArchives archives(conn);
  std::uint64_t stored = 0;
  // Two loops rather than views::join, which clang 14 (the fuzzing build) cannot compile
  // with libstdc++ 12.
  for (const std::vector<SongStored>& batch : batches)
    for (const SongStored& song : batch) {
    bool song_written = false;
    try {
      std::optional<sqlite::Savepoint> savepoint;
      if (each_alone) savepoint.emplace(conn);
      std::optional<std::uint64_t> song_id;
      // Whether a media row holds the song's digest already.
      bool media_stored = false;
      if (song.media) {
        // A file stored before (a rescan) keeps its song row, with the host's edits;
        // only its media row takes the new values.
        find_media.bind_all(sqlite::borrow(song.media->hash));
        if (find_media.step()) {
          media_stored = true;
          if (!find_media.column_is_null(0)) song_id = find_media.column_u64(0);
        }
        find_media.reset();
      }
      // An archive stored before under the digest of another way of scanning it
      // stays one song: its media row takes the new digest and values.
      const StoredArchive* archive = nullptr;
      if (song.media && !song_id && is_archive(*song.media)) {
        archive = archives.find(song.media->path);
        if (archive) song_id = archive->song_id;
      }
      if (!song_id) song_id = insert_song_row(conn, insert, song);
      song_written = true;
      if (archive) {
        if (!update_media) update_media = conn.prepare_cached(kUpdateMedia);
        bind_media(*update_media, *song.media, *song_id, archive->media_id);
        rows::expect_one_row(update_media->execute());
      } else if (song.media && !media_stored) {
        // No row holds the digest, and none can come in between (the write turn
        // is held): a plain insert, which costs less than the upsert's checks.
        bind_media(insert_media, *song.media, *song_id);
        rows::expect_one_row(insert_media.execute());
      } else if (song.media) {
        if (!upsert) upsert = conn.prepare_cached(kUpsertMedia);
        bind_media(*upsert, *song.media, *song_id);
        rows::expect_one_row(upsert->execute());
      }
      if (savepoint) savepoint->release();
      ++stored;
    } catch (const sqlite::Error& e) {
      // A read-only or damaged file, a full disk or an interrupt: the batch cannot
      // be stored, and saying that some of it was would be false.
      if (conn.autocommit() || !fails_only_the_song(e)) throw;
      if (!each_alone) throw SongRefused{};
      const DbErrors error = db_error_from_sqlite(e);
      if (song_written && song.media) {
        log_media_failure(error, *song.media);
      } else {
        songs_log()->debug("insert_song error: {}", error.debug());
      }
    }
  }
  return stored;
}

}  // namespace

namespace {

DbResult<std::uint64_t> store_in_one_transaction(Connection& conn,
                                                 std::vector<std::vector<SongStored>>& batches,
                                                 const MoreBatches& more) {
  std::size_t count = 0;
  for (const auto& batch : batches) count += batch.size();
  auto logger = songs_log();
  logger->debug("insert_songs: {} - {}", count, timestamp());
  if (count == 0 && !(more && more(batches))) return std::uint64_t{0};

  const LibraryWrite changed(conn);
  return detail::guarded([&]() -> DbResult<std::uint64_t> {
    // The batches given, and those `more` appends after them, written in one
    // transaction, so that a reader sees all of them or none.
    const auto store_all = [&](bool each_alone) {
      std::uint64_t stored = 0;
      std::size_t written = 0;
      do {
        stored += store_batch(conn, std::span(batches).subspan(written), each_alone);
        written = batches.size();
      } while (more && more(batches));
      return stored;
    };
    {
      sqlite::Transaction tx(conn, sqlite::Begin::Immediate);
      try {
        const std::uint64_t stored = store_all(false);
        tx.commit();
        return stored;
      } catch (const SongRefused&) {
        // Rolled back; stored again below, song by song, with the batches taken
        // so far and any that come.
      }
    }
    sqlite::Transaction tx(conn, sqlite::Begin::Immediate);
    const std::uint64_t stored = store_all(true);
    tx.commit();
    return stored;
  });
}

}  // namespace

DbResult<std::uint64_t> insert_store_songs(Connection& conn, std::vector<SongStored> songs) {
  std::vector<std::vector<SongStored>> batches;
  batches.push_back(std::move(songs));
  return store_in_one_transaction(conn, batches, {});
}

DbResult<std::uint64_t> insert_store_batches(Connection& conn,
                                             std::vector<std::vector<SongStored>>& batches,
                                             const MoreBatches& more) {
  return store_in_one_transaction(conn, batches, more);
}

DbResult<std::vector<SongInsertResult>> insert_songs(Connection& conn,
                                                     std::vector<SongScanned> songs) {
  const LibraryWrite changed(conn);
  return detail::guarded([&]() -> DbResult<std::vector<SongInsertResult>> {
    const auto& logger = db_log();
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
  const auto& logger = db_log();
  logger->debug("{}: {}", label, what);
  const LibraryWrite changed(conn);
  DbResult<std::vector<DbSong>> result =
      detail::guarded([&]() -> DbResult<std::vector<DbSong>> {
        sqlite::Transaction tx(conn, sqlite::Begin::Immediate);
        std::vector<DbSong> rows;
        for (const DbSongUpdate& u : updates) {
          auto update = conn.prepare_cached(kUpdateDbSong);
          update.bind_all(u.artist, u.title, u.album, u.year, u.track, u.genre, u.id);
          const auto changed = update.execute();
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
  const LibraryWrite changed(conn);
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
      // Cached: the edits of one request mostly set the same columns.
      auto stmt =
          conn.prepare_cached(fmt::format("{} {} WHERE id = ?;", "UPDATE _songs SET ", assignments));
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
