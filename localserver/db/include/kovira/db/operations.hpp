#pragma once
// The database's operations, one per kind of request, on a connection the caller
// holds alone. Each runs its statements on the calling thread and returns its own
// result type or DbErrors; none throws a failure of SQLite.
//
// From a coroutine, await them on the blocking pool with db::run (db/async.hpp):
//   auto songs = co_await db::run(pool, blocking, [](sqlite::Connection& c) {
//     return db::stored_songs(c, db::SongOrder::AsStored);
//   });
// The request enumeration (db/request.hpp) and its executor are a thin layer over them.
//
// Writes take the connection's write turn (sqlite::WriteTurn), so writers of one
// pool never fail on each other's locks.
#include "kovira/db/errors.hpp"
#include "kovira/db/schema.hpp"
#include "kovira/db/sqlite.hpp"
#include "kovira/records/library.hpp"
#include "kovira/records/song_edit.hpp"
#include "kovira/records/song_scanned.hpp"
#include "kovira/records/song_stored.hpp"
#include "kovira/records/sync_song.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovira::db {

using sqlite::Connection;

// A media file as an id and hash pair.
struct MediaPreview {
  std::uint64_t id = 0;
  std::string hash;
  bool operator==(const MediaPreview&) const = default;
};

// A stored pair of the key-value table.
struct KeyVal {
  std::string key;
  std::string value;
  bool operator==(const KeyVal&) const = default;
};

// Order of the library listing.
enum class SongOrder {
  AsStored,  // as SQLite returns the joined rows
  ByArtist,  // artist name ignoring ASCII case, then title, then media
};

// Order of a listing of song rows (DbSong).
enum class SongRowOrder { AsStored, ByArtist, ByTitle };

// The lists that the listing requests answer with: StoredSongs (SongStored records)
// or Songs (DbSong records).
enum class ListingKind { StoredSongs, Songs };

// What a listing request runs: the SELECT of its list (a `?` in it for `param`); an
// empty SELECT lists nothing.
struct ListingQuery {
  ListingKind kind = ListingKind::StoredSongs;
  std::string_view select;
  std::optional<std::string_view> param;
};

// --- Health and identity -------------------------------------------------------

// True when the database answers a trivial query after reading its file's header; a
// file that has turned into something else is the failure SQLite gives for it.
DbResult<bool> healthcheck(Connection& conn);

// init_db (schema.hpp) creates the tables and returns the version row.

// --- The library: reading --------------------------------------------------------

// The library listing: one record per media file, joined with its song row.
DbResult<std::vector<SongStored>> stored_songs(Connection& conn, SongOrder order);

// Song rows with their media (one per media file).
DbResult<std::vector<DbSong>> song_rows(Connection& conn, SongRowOrder order);
// Song rows whose title matches, ignoring the case of ASCII letters.
DbResult<std::vector<DbSong>> songs_by_name(Connection& conn, std::string_view title);
DbResult<std::vector<DbSong>> songs_by_artist_name(Connection& conn, std::string_view artist);

// The same listings read one row at a time, for a caller that writes each record out
// as it comes instead of keeping them all: the sink is handed the records of the list
// above one by one, in its order, and may take the record's members; nothing of a row
// is kept once the sink has returned. The number of records; on a failure the sink has
// seen part of the list.
using StoredSongSink = std::function<void(SongStored&)>;
using SongRowSink = std::function<void(DbSong&)>;
DbResult<std::size_t> each_stored_song(Connection& conn, SongOrder order,
                                       const StoredSongSink& each);
DbResult<std::size_t> each_song_row(Connection& conn, SongRowOrder order, const SongRowSink& each);
DbResult<std::size_t> each_song_by_name(Connection& conn, std::string_view title,
                                        const SongRowSink& each);
DbResult<std::size_t> each_song_by_artist_name(Connection& conn, std::string_view artist,
                                               const SongRowSink& each);
// The SELECTs of the listings above.
std::string_view stored_songs_select(SongOrder order);
std::string_view song_rows_select(SongRowOrder order);
std::string_view songs_by_name_select();
std::string_view songs_by_artist_name_select();
// Asked while a listing is written, with the size of its text so far: once before its
// statement runs, then every kListingRowsPerAsk rows. False stops the listing there.
using ListingGoOn = std::function<bool(std::size_t text_bytes)>;
inline constexpr std::size_t kListingRowsPerAsk = 256;
// A listing written as a JSON array appended to `out`, straight from the statement's
// columns: the text json::Writer gives for the list above (with every character above
// U+007F as a \u escape, as the pages are sent it), without a record made of any row.
// The number of records; on a failure `out` holds part of the list. Stopped when
// `go_on` (if any) said no, `out` then holding part of the list.
DbResult<std::size_t> write_listing_rows(Connection& conn, const ListingQuery& query,
                                         std::string& out, const ListingGoOn& go_on = {});
// The number of records the listing of `query` writes now: a count of its rows, for
// the room a listing will take before it is made.
DbResult<std::size_t> count_listing_rows(Connection& conn, const ListingQuery& query);
// The library keeps artists only as names, so this is always empty.
DbResult<std::vector<DbSong>> songs_by_artist_id(Connection& conn, std::uint64_t artist_id);

// One song row with its first media file; NotFound when there is no such song.
DbResult<DbSong> song_by_id(Connection& conn, std::uint64_t id);
// The song row of the media file with this hash; NotFound when none has it.
DbResult<DbSong> song_by_hash(Connection& conn, std::string_view hash);

// The first media file of a song; NotFound when the song has none.
DbResult<SongMedia> get_song_medias(Connection& conn, std::uint64_t song_id);

// Reads the song table of the database's earlier layout, which this one lacks.
DbResult<std::vector<MediaPreview>> media_previews(Connection& conn);

// One entry per media file, for the library upload. Unreadable rows are left out.
DbResult<std::vector<SyncSong>> sync_songs(Connection& conn);

// --- The library: writing --------------------------------------------------------

// Stores one song with its media, all or nothing. IdConstraintViolation with the
// stored id when a song of that title (ignoring ASCII case) and artist exists;
// MediaHashExists when its media file is stored already. Returns the new song's id.
DbResult<std::uint64_t> insert_store_song(Connection& conn, SongStored song);

// The scanner's batch, in one transaction. A song whose own data is refused (a
// constraint, a value out of range) is left out alone; a failure to write at all (a
// read-only or damaged file, a full disk) fails the batch and stores nothing. A file
// stored before keeps its song row and takes the new media values. Returns the
// number of songs stored.
DbResult<std::uint64_t> insert_store_songs(Connection& conn, std::vector<SongStored> songs);
// Appends to the batches of a store under way the ones that are to go into its
// commit too, leaving those there as they are (the store goes on from the first
// one added); false when it added none.
using MoreBatches = std::function<bool(std::vector<std::vector<SongStored>>&)>;

// The same for batches stored together: one transaction, the songs in order. Once
// the batches given are written, and before the commit, `more` (when given) is
// asked for further batches, which it appends to `batches`, until it adds none: a
// commit (the journal's and the file's syncs) costs as much as hundreds of songs,
// so a store that finds more waiting takes them into it. The batches stay the
// caller's.
DbResult<std::uint64_t> insert_store_batches(Connection& conn,
                                             std::vector<std::vector<SongStored>>& batches,
                                             const MoreBatches& more = {});

// Stores scanned songs one by one, telling what became of each.
DbResult<std::vector<SongInsertResult>> insert_songs(Connection& conn,
                                                     std::vector<SongScanned> songs);

// The host's edit of song rows, in one transaction; NotFound when an id names no
// song, and then nothing is kept. Returns the rows as changed.
DbResult<DbSong> update_song(Connection& conn, DbSongUpdate update);
DbResult<std::vector<DbSong>> update_songs(Connection& conn, std::vector<DbSongUpdate> updates);

// Applies the edits in one transaction, writing every present member that the song
// row has a column for. An edit without such a member is passed over; one whose id
// names no song is NotFound, and then no edit is kept. Returns the number of update
// statements run.
DbResult<std::uint32_t> build_song_update_query(Connection& conn,
                                                std::vector<SongStoredUpdate> updates);

// Empties the library (media, song-list members, song lists, songs) in one
// transaction: all of it or, on failure, nothing. Returns the larger of the number of
// media rows and the number of the other rows removed.
DbResult<std::uint64_t> clear_library_tables(Connection& conn);

// --- Song lists ---------------------------------------------------------------------

DbResult<std::vector<Songlist>> songlists(Connection& conn);
// One list with its songs; NotFound when there is no such list.
DbResult<Songlist> songlist_by_id(Connection& conn, std::uint64_t id);
// Creates a list with its songs (the payload's id is not used); returns every list.
DbResult<std::vector<Songlist>> insert_songlist(Connection& conn, UpdateSonglist list);
// Changes list `id` (the payload's own id is not used); given songs replace the
// list's songs. NotFound when there is no such list. Returns every list.
DbResult<std::vector<Songlist>> update_songlist(Connection& conn, std::uint64_t id,
                                                UpdateSonglist list);

// --- Key-value table and sync bookkeeping ------------------------------------------

// The stored text of `key`; NotFound when absent, Other when the value is not text.
DbResult<std::string> get_kv_on_connection(Connection& conn, std::string_view key);
// Stores `value` under `key`, replacing an older value; echoes the pair.
DbResult<KeyVal> set_kv_on_connection(Connection& conn, std::string_view key,
                                      std::string_view value);
// Removes `key`; removing an absent key succeeds too.
DbResult<void> delete_kv_on_connection(Connection& conn, std::string_view key);

// The folders the host has scanned, kept under this key as a JSON array of texts:
// a library file reached through a symbolic link is served only when it lies
// inside one of them.
inline constexpr std::string_view kScanRootsKey = "scan_roots";
// The scanned folders in the order first scanned; none when nothing was scanned (or
// the stored value cannot be read, which is logged).
DbResult<std::vector<std::string>> scan_roots(Connection& conn);
// Adds `folder` to the scanned folders unless it is there already.
DbResult<void> add_scan_root(Connection& conn, std::string_view folder);

// Records a finished sync on the version row (`version`: the row; absent, the newest).
// NotFound when there is no such row.
DbResult<void> update_sync_info(Connection& conn, std::string_view sync_id,
                                std::int64_t sync_time, std::optional<std::uint64_t> version);
// Counts one more sync started and returns the new count; two syncs started together
// never get the same count.
DbResult<std::uint64_t> increment_sync_count(Connection& conn);

struct DbInfoRecords {
  // The first row of `user`.
  std::optional<User> user;
  std::optional<DbVersion> version;
};

// The version row and first user, each absent when it cannot be read; a failure when
// the tables cannot be read at all.
DbResult<DbInfoRecords> read_db_info(Connection& conn);

}  // namespace kovira::db
