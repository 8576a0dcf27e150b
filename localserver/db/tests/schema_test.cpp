/*
 * Runs Init on new, older and damaged SQLite files and checks the tables, the version row and what
 * get_db_info makes of them. The fixture opens its pool without creating the tables, so each test
 * decides when Init first runs. Later steps change rows with plain SQL and call Init or
 * get_db_info again to see how the stored state is read back.
 */
#include "kovira/db/schema.hpp"
#include "db_fixture.hpp"
#include "kovira/db/kv.hpp"

namespace kovira::db::testing {
namespace {

class Schema : public DbTest {
 protected:
  void SetUp() override { pool_ = open_pool(short_options(2), /*init=*/false); }

  // Sends Init and unwraps the version row from the answer. It uses EXPECT because gtest's ASSERT
  // macros can't be used in a function that returns a value, so a failure has to fall through to
  // an empty DbVersion. An answer of another kind also gives an empty one, without a failure
  // recorded here.
  DbVersion init() {
    auto r = exec(DbRequest::Init{"zdevdb"});
    EXPECT_TRUE(r);
    if (!r || !r->is<DbResponse::DbInfo>()) return {};
    return r->get_if<DbResponse::DbInfo>()->version;
  }
};

TEST_F(Schema, InitOnANewFileCreatesTheTablesAndTheVersionRow) {
  LogCapture log;
  const DbVersion v = init();
  EXPECT_EQ(v.version, 4);
  EXPECT_FALSE(v.id.is_nil());
  // The id differs from file to file, so it is taken from the answer itself; the other fields must
  // have their starting values.
  EXPECT_EQ(v, (DbVersion{4, v.id, false, "", 0, 0}));
  EXPECT_NE(log.text().find("info DB INIT RV: 4 id: " + v.id.to_string()), std::string::npos);

  auto c = conn();
  auto tables = c->prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  std::vector<std::string> names;
  while (tables.step()) names.push_back(tables.column_text(0));
  // Sorted by byte value: the underscore comes before lowercase letters, which puts _song_medias
  // ahead of _songlist and user last.
  EXPECT_EQ(names, (std::vector<std::string>{"_kv", "_song_medias", "_songlist", "_songlist_songs",
                                             "_songs", "_version", "user"}));
  // Beside the tables' own, one index: the media by song.
  auto others = c->prepare(
      "SELECT type, name, tbl_name FROM sqlite_master WHERE type <> 'table' AND sql <> ''");
  // Indexes SQLite makes for UNIQUE constraints have a NULL sql, and NULL <> '' isn't true, so the
  // query leaves them out.
  std::vector<std::string> made;
  while (others.step())
    made.push_back(others.column_text(0) + " " + others.column_text(1) + " " +
                   others.column_text(2));
  EXPECT_EQ(made, std::vector<std::string>{"index _song_medias_song_id _song_medias"});

  auto row = c->prepare(
      "SELECT version, dbid, needs_sync, last_sync_id, last_sync_time, sync_count, "
      "created_at IS NULL FROM _version");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_i64(0), 4);
  EXPECT_EQ(row.column_text(1), v.id.to_string());
  EXPECT_EQ(row.column_i64(2), 0);
  EXPECT_EQ(row.column_text(3), "");
  EXPECT_EQ(row.column_i64(4), 0);
  EXPECT_EQ(row.column_i64(5), 0);
  // The seventh column is the IS NULL test, so 1 means that created_at was left unset.
  EXPECT_EQ(row.column_i64(6), 1);
  EXPECT_FALSE(row.step());
}

// A file made before the media index was part of the schema gets it at the next
// start, with its rows as they were.
TEST_F(Schema, InitAddsTheMediaIndexToAnExistingFile) {
  init();
  // Turns the fresh file into an older one. The song goes in before its media, which must name an
  // existing song.
  conn()->execute_batch(R"sql(
    DROP INDEX _song_medias_song_id;
    INSERT INTO _songs (id, artist_name, title) VALUES (7, 'A', 'T');
    INSERT INTO _song_medias (id, hash, song_id) VALUES (70, 'h', 7);
  )sql");
  const auto index_count = [&] {
    auto q = conn()->prepare(
        "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = "
        "'_song_medias_song_id'");
    q.step();
    return q.column_i64(0);
  };
  // Makes sure the index is really gone; otherwise the count after the second init would prove
  // nothing.
  ASSERT_EQ(index_count(), 0);
  init();
  EXPECT_EQ(index_count(), 1);
  EXPECT_EQ(count_rows("_songs"), 1);
  EXPECT_EQ(count_rows("_song_medias"), 1);
}

TEST_F(Schema, InitTwiceKeepsTheIdentity) {
  const DbVersion first = init();
  const DbVersion second = init();
  // The comparison includes the id, so a second Init that made a new identity would fail here.
  EXPECT_EQ(first, second);
  EXPECT_EQ(count_rows("_version"), 1);
}

TEST_F(Schema, StoredSyncStateIsReturned) {
  init();
  // needs_sync is set to 5 to show that a nonzero value other than 1 also reads as true.
  conn()->execute(
      "UPDATE _version SET needs_sync = 5, last_sync_id = 's1', last_sync_time = 99, "
      "sync_count = 3");
  const DbVersion v = init();
  EXPECT_TRUE(v.needs_sync);
  EXPECT_EQ(v.last_sync_id, "s1");
  EXPECT_EQ(v.last_sync_time, 99u);
  EXPECT_EQ(v.sync_count, 3u);
}

TEST_F(Schema, AnUnreadableVersionRowIsReportedNotReplaced) {
  init();
  struct Case {
    std::string damage;
    std::string text;
  };
  // Each case breaks a different column. Index 3 is last_sync_id, counting from 0 after version,
  // dbid and needs_sync; 5000000000 is above 4294967295, the largest 32-bit unsigned value.
  const Case cases[] = {
      {"UPDATE _version SET dbid = 'not-a-uuid'", "Cannot parse Uuid"},
      {"UPDATE _version SET last_sync_id = NULL", "Invalid column type Null at index: 3"},
      {"UPDATE _version SET sync_count = 5000000000", "out of range"},
  };
  for (const auto& c : cases) {
    // Starts each case from a new, sound row, so damage from the previous case can't cause the
    // error.
    conn()->execute("DELETE FROM _version");
    init();
    conn()->execute(c.damage);
    auto r = exec(DbRequest::Init{});
    ASSERT_FALSE(r) << c.damage;
    EXPECT_EQ(r.error().kind(), DbErrors::Kind::Other);
    EXPECT_NE(r.error().text()->find(c.text), std::string::npos) << r.error().fmt();
    EXPECT_EQ(count_rows("_version"), 1);
  }
}

TEST_F(Schema, ConstraintsOfTheTables) {
  init();
  auto c = conn();
  c->execute("INSERT INTO _songs(id, artist_name, title) VALUES (1, 'Abba', 'Waterloo')");
  c->execute("INSERT INTO _song_medias(hash, song_id) VALUES ('h1', 1)");

  // Media and list members must name existing rows; a song with media stays.
  EXPECT_THROW(c->execute("INSERT INTO _song_medias(hash, song_id) VALUES ('h2', 2)"),
               sqlite::Error);
  // Song 1 exists, so only the missing list 9 can be the reason for the refusal.
  EXPECT_THROW(c->execute("INSERT INTO _songlist_songs(songlist_id, song_id) VALUES (9, 1)"),
               sqlite::Error);
  EXPECT_THROW(c->execute("DELETE FROM _songs WHERE id = 1"), sqlite::Error);
  // No two media share a hash.
  EXPECT_THROW(c->execute("INSERT INTO _song_medias(hash, song_id) VALUES ('h1', 1)"),
               sqlite::Error);

  // Titles compare without ASCII case, artist names exactly.
  auto by_title = c->prepare("SELECT count(*) FROM _songs WHERE title = ?");
  // The query names no collation, so the column's own decides: WATERLOO finds Waterloo, while ABBA
  // below doesn't find Abba.
  by_title.bind_all("WATERLOO");
  by_title.step();
  EXPECT_EQ(by_title.column_i64(0), 1);
  auto by_artist = c->prepare("SELECT count(*) FROM _songs WHERE artist_name = ?");
  by_artist.bind_all("ABBA");
  by_artist.step();
  EXPECT_EQ(by_artist.column_i64(0), 0);
}

TEST_F(Schema, DbInfoReadsTheVersionRowAndFirstUser) {
  const DbVersion v = init();
  auto info = get_db_info(*pool_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, v);
  EXPECT_FALSE(info->user);

  conn()->execute(
      "INSERT INTO user(id, username, user_type, token, user_id, location, options, created_at) "
      "VALUES (3, 'host', 'admin', 't', 'u', 'l', 'o', 'yesterday')");
  info = get_db_info(*pool_);
  ASSERT_TRUE(info && info->user);
  // The stored created_at, 'yesterday', doesn't appear in the result: the last two fields stay
  // empty.
  EXPECT_EQ(*info->user, (User{3, "host", "admin", "t", "u", "l", "o", "", ""}));

  // A user row with a null column is no user; a damaged version row is logged.
  conn()->execute("UPDATE user SET token = NULL");
  conn()->execute("UPDATE _version SET dbid = 'x'");
  LogCapture log;
  info = get_db_info(*pool_);
  // Unreadable parts are left empty one by one; the result as a whole is still there.
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->user);
  EXPECT_FALSE(info->version);
  EXPECT_NE(log.text().find("error Failed to get db info "), std::string::npos);
}

// Init is deliberately not called. Without tables the whole result is empty, unlike the damaged
// rows above, which empty only their own part.
TEST_F(Schema, DbInfoWithoutTablesIsNothing) {
  EXPECT_FALSE(get_db_info(*pool_));
}

}  // namespace
}  // namespace kovira::db::testing
