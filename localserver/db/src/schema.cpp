#include "kovira/db/schema.hpp"

#include "guard.hpp"
#include "kovira/db/operations.hpp"
#include "kovira/db/pool.hpp"
#include "db_log.hpp"
#include "kovira/log.hpp"

namespace kovira::db {

namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS _version (
    version INTEGER PRIMARY KEY,
    dbid TEXT,
    needs_sync INTEGER,
    last_sync_id TEXT,
    last_sync_time INTEGER,
    sync_count INTEGER,
    created_at INTEGER
);

CREATE TABLE IF NOT EXISTS _songs (
    id INTEGER PRIMARY KEY,
    artist_name,
    title TEXT NOT NULL COLLATE NOCASE,
    title_norm TEXT,
    album TEXT,
    year TEXT,
    track TEXT,
    genre TEXT,
    tags TEXT,
    alt_artist TEXT,
    alt_title TEXT,
    created_at INTEGER,
    updated_at INTEGER
);

CREATE TABLE IF NOT EXISTS _song_medias (
    id INTEGER PRIMARY KEY,
    path TEXT,
    filename TEXT,
    hash TEXT UNIQUE,
    replay_gain TEXT,
    replay_peak TEXT,
    duration INTEGER,
    media_type TEXT,
    song_id REFERENCES _songs(id),
    karaoke_brand TEXT,
    karaoke_id TEXT,
    media_location TEXT,
    media_location_type TEXT,
    sidecar_path TEXT,
    sidecar_filename TEXT,
    sidecar_media_type TEXT,
    created_at INTEGER,
    updated_at INTEGER
);

-- Songs and their media are looked up by the song's id: without this, each such
-- lookup reads every media row. It changes no stored row, and every reader of
-- the file still reads it.
CREATE INDEX IF NOT EXISTS _song_medias_song_id ON _song_medias(song_id);

CREATE TABLE IF NOT EXISTS _songlist (
    id INTEGER PRIMARY KEY,
    name TEXT,
    tags TEXT,
    created_at INTEGER,
    updated_at INTEGER
);

CREATE TABLE IF NOT EXISTS _songlist_songs (
    id INTEGER PRIMARY KEY,
    songlist_id INTEGER REFERENCES _songlist(id),
    song_id INTEGER REFERENCES _songs(id)
);

CREATE TABLE IF NOT EXISTS user (
    id INTEGER PRIMARY KEY,
    username TEXT UNIQUE NOT NULL,
    user_type TEXT,
    token TEXT,
    user_id TEXT,
    location TEXT,
    options TEXT,
    created_at TEXT,
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS _kv (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT
);
)sql";

constexpr std::string_view kSelectVersion =
    "SELECT version,dbid,needs_sync,last_sync_id,last_sync_time,sync_count FROM _version";

constexpr std::string_view kInsertVersion =
    "INSERT INTO _version (version,dbid, needs_sync, last_sync_id,last_sync_time,sync_count) "
    "VALUES (?,?,?,?,?,?)";

}  // namespace

std::string_view schema_script() {
  return kSchema;
}

DbVersion read_version_row(sqlite::Statement& query) {
  struct ResetOnExit {
    sqlite::Statement& query;
    ~ResetOnExit() { query.reset(); }
  } reset_on_exit{query};

  if (!query.step()) throw sqlite::Error::no_rows();
  DbVersion row;
  auto id = parse_uuid(query.column_text(1));
  if (!id) {
    throw sqlite::Error::access("Invalid column type Text at index: 1, name: Cannot parse Uuid");
  }
  row.id = *id;
  row.version = query.column_u16(0);
  row.needs_sync = query.column_i64(2) != 0;
  row.last_sync_id = query.column_text(3);
  row.last_sync_time = query.column_u64(4);
  row.sync_count = query.column_u32(5);
  return row;
}

DbResult<DbVersion> init_db(sqlite::Connection& conn) {
  try {
    sqlite::WriteTurn turn(conn);
    // The tables and the version row in one transaction: a first start writes
    // and syncs the file once, not once for each table. Read, insert when
    // missing, and read back, without another writer in between.
    sqlite::Transaction tx(conn, sqlite::Begin::Immediate);
    conn.execute_batch(schema_script());
    auto select = conn.prepare(kSelectVersion);
    std::optional<DbVersion> row;
    try {
      row = read_version_row(select);
    } catch (const sqlite::Error&) {
      const Uuid id = Uuid::random_v4();
      auto insert = conn.prepare(kInsertVersion);
      insert.bind_all(kSchemaGeneration, id.to_string(), 0, "", 0, 0);
      try {
        insert.execute();
      } catch (const sqlite::Error&) {
        // A row that exists but cannot be read refuses the insert; reading back
        // below reports why.
      }
      // The row that is stored is the one returned; a row that still cannot be
      // read is a failure, not a fresh id stored nowhere.
      row = read_version_row(select);
    }
    tx.commit();
    db_log()->info("DB INIT RV: {} id: {}", row->version, row->id.to_string());
    return *row;
  } catch (const sqlite::Error& e) {
    return db_error_from_sqlite(e);
  }
}

DbResult<bool> healthcheck(sqlite::Connection& conn) {
  return detail::guarded([&]() -> DbResult<bool> {
    // "SELECT 1" alone never reads the file; the schema's version is in its header.
    conn.prepare("PRAGMA schema_version").step();
    auto stmt = conn.prepare("SELECT 1");
    if (!stmt.step()) throw sqlite::Error::no_rows();
    return stmt.column_i64(0) == 1;
  });
}

}  // namespace kovira::db
