// Song lists: the rows of _songlist, their members in _songlist_songs, and the text
// form of a list's tags.
#include "guard.hpp"
#include "kovira/db/library.hpp"
#include "kovira/db/operations.hpp"
#include "db_log.hpp"
#include "kovira/log.hpp"
#include "kovira/time.hpp"
#include "listing_columns.hpp"
#include "rows.hpp"

namespace kovira::db {

namespace {

using sqlite::Statement;

// A list's songs, their own members only.
const std::string& members_select() {
  // Built on the first call and then kept. Ordering by ls.id gives the songs back in the order
  // insert_members stored them, since SQLite normally gives each new row a higher id.
  static const std::string sql = listing::select_columns(
      "FROM _songlist_songs AS ls INNER JOIN _songs AS s ON s.id = ls.song_id "
      "WHERE ls.songlist_id = ? ORDER BY ls.id",
      listing::kStoredSongColumns);
  return sql;
}

constexpr std::string_view kInsertMember =
    "INSERT INTO _songlist_songs (songlist_id, song_id) VALUES (?, ?)";

// Columns are read by position from a SELECT *, so they follow the CREATE TABLE of _songlist: id
// 0, name 1, tags 2, created_at 3, updated_at 4. A column added between these would shift the
// reads.
Songlist read_songlist_row(const Statement& stmt) {
  Songlist list;
  try {
    list.tags = songlist_tags_from_text(stmt.column_text(2));
  } catch (const sqlite::Error& e) {
    // Unreadable tags are logged and the list is kept without them; a failure in the columns below
    // leaves the function.
    db_log()->error("error getting tags: {}", e.what());
  }
  list.id = stmt.column_u32(0);
  list.name = stmt.column_text(1);
  list.created_at = stmt.column_u64(3);
  list.updated_at = stmt.column_u64(4);
  return list;
}

std::vector<SongStored> read_members(Connection& conn, std::uint64_t list_id) {
  auto stmt = conn.prepare(members_select());
  stmt.bind_all(list_id);
  std::vector<SongStored> songs;
  std::string scratch;
  while (stmt.step()) {
    // A fresh record for each row, because it is moved into the list and fill_song_row does not
    // touch media or annotations.
    SongStored song;
    rows::fill_song_row(stmt, song, scratch);
    songs.push_back(std::move(song));
  }
  return songs;
}

// Stores the list's songs in the given order; an id that names no song fails the
// foreign key and so refuses the whole request.
void insert_members(Connection& conn, std::uint64_t list_id,
                    const std::vector<std::uint64_t>& songs) {
  // Prepared once and bound again for each song. A song given twice is stored twice, as the table
  // has no unique key on the pair.
  auto stmt = conn.prepare(kInsertMember);
  for (std::uint64_t song_id : songs) {
    stmt.bind_all(list_id, song_id);
    rows::expect_one_row(stmt.execute());
  }
}

}  // namespace

// Absent tags and an empty list both give the empty text. The tags "rock" and "a,b" give "rock,a
// b".
std::string songlist_tags_text(const std::optional<std::vector<std::string>>& tags) {
  std::string out;
  if (!tags) return out;
  bool first = true;
  for (const std::string& tag : *tags) {
    if (!first) out += ',';
    first = false;
    // A comma inside a tag becomes a space, or reading the text back would split the tag in two;
    // the comma is not restored.
    for (char c : tag) out += c == ',' ? ' ' : c;
  }
  return out;
}

// Empty pieces are dropped and spaces are kept. For "a,,b" the piece 0 to 1 gives "a", the piece
// at 2 is empty and skipped, 3 to 4 gives "b", and start becomes 5, past the size of 4, which ends
// the loop.
std::vector<std::string> songlist_tags_from_text(std::string_view text) {
  std::vector<std::string> tags;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) tags.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return tags;
}

namespace {

// Reads the lists without their songs, and in no promised order, as the query has no ORDER BY.
std::vector<Songlist> read_songlists(Connection& conn) {
  auto stmt = conn.prepare("SELECT * FROM _songlist");
  std::vector<Songlist> out;
  while (stmt.step()) out.push_back(read_songlist_row(stmt));
  return out;
}

}  // namespace

DbResult<std::vector<Songlist>> songlists(Connection& conn) {
  return detail::guarded([&]() -> DbResult<std::vector<Songlist>> { return read_songlists(conn); });
}

DbResult<Songlist> songlist_by_id(Connection& conn, std::uint64_t id) {
  return detail::guarded([&]() -> DbResult<Songlist> {
    // The list and its songs are read as of one moment.
    sqlite::Transaction tx(conn);
    auto stmt = conn.prepare("SELECT * FROM _songlist WHERE id = ?");
    stmt.bind_all(id);
    if (!stmt.step()) throw sqlite::Error::no_rows();
    Songlist list = read_songlist_row(stmt);
    list.songs = read_members(conn, list.id);
    tx.commit();
    return list;
  });
}

DbResult<std::vector<Songlist>> insert_songlist(Connection& conn, UpdateSonglist payload) {
  return detail::guarded([&]() -> DbResult<std::vector<Songlist>> {
    const auto now = static_cast<std::uint32_t>(timestamp());
    const std::string tags = songlist_tags_text(payload.tags);
    sqlite::Transaction tx(conn, sqlite::Begin::Immediate);
    rows::expect_one_row(
        conn.execute("INSERT INTO _songlist (name, tags,created_at,updated_at) VALUES (?,?,?,?);",
                     payload.name, tags, now, now));
    // Must be read before the members are inserted, since each of those inserts changes the last
    // row id.
    const auto id = static_cast<std::uint64_t>(conn.last_insert_rowid());
    if (payload.songs) insert_members(conn, id, *payload.songs);
    // Read before the commit, so the answer holds the new list and no later writer's changes.
    auto lists = read_songlists(conn);
    tx.commit();
    return lists;
  });
}

DbResult<std::vector<Songlist>> update_songlist(Connection& conn, std::uint64_t id,
                                                UpdateSonglist payload) {
  const auto& logger = db_log();
  const std::uint64_t now = timestamp();
  const std::string tags = songlist_tags_text(payload.tags);
  logger->debug("update songlist: {} {} {}", id, codec::debug(payload.name), codec::debug(tags));

  return detail::guarded([&]() -> DbResult<std::vector<Songlist>> {
    sqlite::Transaction tx(conn, sqlite::Begin::Immediate);
    // Absent tags are stored as the empty text, replacing the old ones, unlike absent songs.
    const std::uint64_t changed =
        conn.execute("UPDATE _songlist SET name=?, tags=?,updated_at=? where id = ? ;",
                     payload.name, tags, now, id);
    logger->debug("UPDATED: {}", changed);
    // SQLite counts the rows that match, even if their values stay the same, so 0 means that no
    // list has this id.
    if (changed == 0) return DbErrors::NotFound();
    // Given songs replace the list's songs; absent songs leave them as they are.
    if (payload.songs) {
      // Deletes first, or the new members would go too. An empty list of songs therefore empties
      // the song list.
      conn.execute("DELETE FROM _songlist_songs WHERE songlist_id = ?", id);
      insert_members(conn, id, *payload.songs);
    }
    auto lists = read_songlists(conn);
    tx.commit();
    return lists;
  });
}

}  // namespace kovira::db
