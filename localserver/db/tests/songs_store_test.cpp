/*
 * Runs store and edit requests for songs against a SQLite library, then reads the tables back to
 * check what was kept. Most tests send a request through the fixture, compare its answer or error,
 * and then count or list rows with plain SQL or all_songs(). Failures are provoked with temporary
 * triggers or SQL functions on db(), which work because the writes under test use that same
 * connection. Counts are exact, so a test relies on starting with an empty library. Two kinds of
 * failure are kept apart throughout: those that drop one song and those that undo the whole
 * request.
 */
#include "kovira/db/runner.hpp"
#include "library_fixture.hpp"

namespace kovira::db::testing {
namespace {

// Stores one song per request. Here a song or media hash that is already stored is an error,
// whereas the batch store takes a known file as an update.
class StoreSong : public LibraryTest {};

TEST_F(StoreSong, StoresTheSongAndItsMediaWithEveryValue) {
  SongStored s = stored_song("Artist", "Title", media_file("h1"));
  s.album = "Album";
  s.year = "1999";
  s.track = "7";
  s.genre = "Pop";
  s.alt_title = "Alt T";
  s.alt_artist = "Alt A";
  s.media->replay_gain = "-6.5 dB";
  s.media->karaoke_brand = "SF";
  s.media->media_location = "local";
  s.media->sidecar_path = "/music/h1.cdg";
  s.media->sidecar_media_type = media::Cdg{};
  auto r = run(DbRequest::InsertStoreSong{s});
  ASSERT_TRUE(r) << r.error().debug();
  // For a single store the Count in the answer holds the id of the new song row, not a number of
  // rows.
  const auto id = r->get_if<DbResponse::Count>()->value;

  auto c = conn();
  auto row = c->prepare(
      "SELECT artist_name, title, title_norm, album, year, track, genre, alt_title, alt_artist, "
      "created_at IS NULL FROM _songs WHERE id = ?");
  row.bind_all(id);
  ASSERT_TRUE(row.step());
  std::vector<std::string> got;
  for (int i = 0; i < 9; ++i) got.push_back(row.column_text(i));
  // The third value is title_norm, which the test itself never sets; it reads back with the
  // title's text, capitals included.
  EXPECT_EQ(got, (std::vector<std::string>{"Artist", "Title", "Title", "Album", "1999", "7", "Pop",
                                           "Alt T", "Alt A"}));
  // IS NULL yields 1 or 0 in SQLite, so 1 means that created_at was left null.
  EXPECT_EQ(row.column_i64(9), 1);

  // No WHERE is needed, as this song's media is the only row in the table; the song_id column
  // shows that it was tied to the right song.
  auto m = c->prepare(
      "SELECT song_id, path, media_type, replay_gain, replay_peak IS NULL, karaoke_brand, "
      "media_location, sidecar_media_type FROM _song_medias");
  ASSERT_TRUE(m.step());
  EXPECT_EQ(m.column_u64(0), id);
  EXPECT_EQ(m.column_text(1), "/music/h1.mp4");
  EXPECT_EQ(m.column_text(2), "mp4");
  EXPECT_EQ(m.column_text(3), "-6.5 dB");
  // replay_peak was never set, and an absent value must be stored as null rather than as an empty
  // text.
  EXPECT_EQ(m.column_i64(4), 1);
  EXPECT_EQ(m.column_text(5), "SF");
  EXPECT_EQ(m.column_text(6), "local");
  EXPECT_EQ(m.column_text(7), "cdg");
}

TEST_F(StoreSong, ASongOfTheSameTitleAndArtistIsTheStoredOne) {
  auto first = run(DbRequest::InsertStoreSong{stored_song("Abba", "Waterloo", media_file("h1"))});
  ASSERT_TRUE(first);
  const auto id = first->get_if<DbResponse::Count>()->value;

  // The title ignores the case of ASCII letters; the artist does not.
  auto again = run(DbRequest::InsertStoreSong{stored_song("Abba", "WATERLOO", media_file("h2"))});
  ASSERT_FALSE(again);
  // The error carries the id of the song already stored, so a caller can go on with that one.
  EXPECT_EQ(again.error(), DbErrors::IdConstraintViolation(id));
  EXPECT_EQ(again.error().fmt(), "Exists: " + std::to_string(id));

  auto other = run(DbRequest::InsertStoreSong{stored_song("ABBA", "Waterloo", media_file("h3"))});
  ASSERT_TRUE(other);
  EXPECT_EQ(scalar("SELECT count(*) FROM _songs"), 2);
}

TEST_F(StoreSong, AStoredHashRefusesTheWholeSong) {
  ASSERT_TRUE(run(DbRequest::InsertStoreSong{stored_song("A", "One", media_file("h1"))}));
  LogCapture log({"kovira::db::songs"});
  // Artist and title differ from the stored song, so the check for an equal song lets this one
  // through and only the hash h1 can refuse it.
  auto r = run(DbRequest::InsertStoreSong{stored_song("B", "Two", media_file("h1"))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbErrors::MediaHashExists());
  EXPECT_EQ(r.error().fmt(), "Exists");
  EXPECT_NE(log.text().find("song media already exists h1 h1.mp4"), std::string::npos);
  // No song row is left behind without its media.
  EXPECT_EQ(scalar("SELECT count(*) FROM _songs"), 1);
}

TEST_F(StoreSong, ASongWithoutMediaIsOnlyASongRow) {
  auto r = run(DbRequest::InsertStoreSong{stored_song("A", "One", std::nullopt)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_if<DbResponse::Count>()->value,
            static_cast<std::uint64_t>(scalar("SELECT max(id) FROM _songs")));
  EXPECT_EQ(scalar("SELECT count(*) FROM _song_medias"), 0);
  // The listing leaves out songs that have no media: there is one row in _songs, yet the list is
  // empty.
  EXPECT_TRUE(all_songs().empty());
}

// Stores many songs in one request. The answer counts the songs accepted, including those that
// only updated a known file; a song refused by a constraint is left out of the count and does not
// stop the others.
class StoreBatch : public LibraryTest {};

TEST_F(StoreBatch, StoresEverySongWithItsTagData) {
  EXPECT_EQ(store({}), 0u);
  SongStored tagged = stored_song("A", "One", media_file("h1"));
  tagged.album = "Album";
  tagged.year = "2001";
  tagged.track = "3";
  tagged.genre = "Rock";
  // The third song has no media, so it counts as stored and gets a song row, but the listing below
  // returns only two songs.
  EXPECT_EQ(store({tagged, stored_song("B", "Two", media_file("h2")),
                   stored_song("C", "Three", std::nullopt)}),
            3u);
  EXPECT_EQ(scalar("SELECT count(*) FROM _songs"), 3);
  EXPECT_EQ(scalar("SELECT count(*) FROM _song_medias"), 2);
  auto songs = all_songs();
  ASSERT_EQ(songs.size(), 2u);
  EXPECT_EQ(songs[0].album, "Album");
  EXPECT_EQ(songs[0].year, "2001");
  EXPECT_EQ(songs[0].track, "3");
  EXPECT_EQ(songs[0].genre, "Rock");
  EXPECT_EQ(songs[0].media->song_id, songs[0].id);
}

TEST_F(StoreBatch, ARescanKeepsTheSongRowAndMovesTheMedia) {
  ASSERT_EQ(store({stored_song("A", "One", media_file("h1"))}), 1u);
  const auto id = all_songs().at(0).id;
  // The edit makes the stored title differ from the scanned one. When the file is scanned again as
  // "One", a match by title would find nothing and add a second song; the unchanged hash h1 has to
  // link them.
  SongStoredUpdate edit;
  edit.id = id;
  edit.title = "Edited";
  ASSERT_TRUE(run(DbRequest::UpdateStoredSong{edit}));

  SongMedia moved = media_file("h1");
  moved.path = "/moved/h1.mp4";
  moved.duration = 201;
  // The answer is 1 although no row is added, because refreshing the media row counts as storing
  // the song.
  EXPECT_EQ(store({stored_song("A", "One", moved)}), 1u);

  EXPECT_EQ(scalar("SELECT count(*) FROM _songs"), 1);
  auto songs = all_songs();
  ASSERT_EQ(songs.size(), 1u);
  EXPECT_EQ(songs[0].id, id);
  EXPECT_EQ(songs[0].title, "Edited");
  EXPECT_EQ(songs[0].media->path, "/moved/h1.mp4");
  EXPECT_EQ(songs[0].media->duration, 201u);
}

// An archive's digest depends on how it was scanned: made from its name
// ("ZIP-artist-title"), or the digest of the media file inside it.
SongMedia archive(const std::string& path, const std::string& hash, std::uint32_t duration) {
  SongMedia m;
  m.path = path;
  // For "/z/A - One.zip" the last slash is at index 2, so the name starts at 3 and is "A -
  // One.zip". Without a slash rfind gives npos, adding 1 wraps to 0, and the whole path becomes
  // the name.
  m.filename = path.substr(path.rfind('/') + 1);
  m.hash = hash;
  m.duration = duration;
  m.media_type = media::ZipUnchecked{};
  return m;
}

TEST_F(StoreBatch, AnArchiveScannedAgainAnotherWayStaysOneSong) {
  const std::string by_name = "ZIP-A-One";
  const std::string unpacked(64, 'd');
  struct Case {
    const char* name;
    std::string first, then;
  };
  const std::vector<Case> cases = {
      {"by name, then unpacked", by_name, unpacked},
      {"unpacked, then by name", unpacked, by_name},
      {"unpacked again after the archive changed", unpacked, std::string(64, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one library, so each starts by emptying it; rows left from the case before
    // would upset the counts of 2.
    ASSERT_TRUE(run(DbRequest::ClearSongs{}));
    // Another archive beside it stays as it is.
    ASSERT_EQ(store({stored_song("A", "One", archive("/z/A - One.zip", c.first, 0)),
                     stored_song("B", "Two", archive("/z/B - Two.zip", "ZIP-B-Two", 0))}),
              2u);
    const auto before = all_songs();
    ASSERT_EQ(before.size(), 2u);
    // Picks the song by its path, so the test does not depend on the order in which the two are
    // listed.
    const auto id = before[0].media->path == "/z/A - One.zip" ? before[0].id : before[1].id;
    SongStoredUpdate edit;
    edit.id = id;
    edit.title = "Edited";
    ASSERT_TRUE(run(DbRequest::UpdateStoredSong{edit}));

    // The hash is a new one in each case and the title has been edited, so neither can lead to the
    // stored song. What stays the same is the archive's path and file name. This is the reverse of
    // a moved file, where the path changes and the hash stays.
    EXPECT_EQ(store({stored_song("A", "One", archive("/z/A - One.zip", c.then, 180))}), 1u);

    EXPECT_EQ(scalar("SELECT count(*) FROM _songs"), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM _song_medias"), 2);
    const auto songs = all_songs();
    ASSERT_EQ(songs.size(), 2u);
    const auto& a = songs[0].id == id ? songs[0] : songs[1];
    EXPECT_EQ(a.id, id);
    EXPECT_EQ(a.title, "Edited");
    EXPECT_EQ(a.media->path, "/z/A - One.zip");
    EXPECT_EQ(a.media->hash, c.then);
    EXPECT_EQ(a.media->duration, 180u);
    const auto& b = songs[0].id == id ? songs[1] : songs[0];
    // The neighbour was not part of the second store, so a match that is too wide would show here
    // as a changed hash.
    EXPECT_EQ(b.media->hash, "ZIP-B-Two");
  }
}

TEST_F(StoreBatch, AFailingSongIsRefusedAlone) {
  // The song "bad" fails at its song row, "bad media" at its media row.
  db().execute_batch(R"sql(
    CREATE TEMP TRIGGER refuse_song BEFORE INSERT ON _songs WHEN NEW.title = 'bad'
    BEGIN SELECT RAISE(ABORT, 'no'); END;
    CREATE TEMP TRIGGER refuse_media BEFORE INSERT ON _song_medias WHEN NEW.hash = 'h3'
    BEGIN SELECT RAISE(ABORT, 'no'); END;
  )sql");
  LogCapture log({"kovira::db::songs"});
  // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open. The song
  // row written for "bad media" before its media was refused therefore has to be undone
  // separately, without losing "One", which came earlier in the same batch.
  EXPECT_EQ(
      store({stored_song("A", "One", media_file("h1")), stored_song("A", "bad", media_file("h2")),
             stored_song("A", "bad media", media_file("h3")),
             stored_song("A", "Four", media_file("h4"))}),
      2u);
  auto songs = all_songs();
  ASSERT_EQ(songs.size(), 2u);
  EXPECT_EQ(songs[0].title, "One");
  EXPECT_EQ(songs[1].title, "Four");
  // Nothing of the refused songs stays, not even the song row of the one whose media
  // was refused.
  EXPECT_EQ(scalar("SELECT count(*) FROM _songs"), 2);
  EXPECT_NE(log.text().find("insert_song error: ConstraintViolation"), std::string::npos);
  // An abort raised by a trigger reaches the store as a constraint error, as a duplicate hash
  // does, so the refused h3 is logged with the same words.
  EXPECT_NE(log.text().find("song media already exists h3 h3.mp4"), std::string::npos);
}

// Batches handed to a store under way go into its commit after the ones it was
// given, in the order they come, and a song refused in one of them is refused
// alone there too.
TEST_F(StoreBatch, TakesTheBatchesThatComeBeforeItsCommit) {
  db().execute_batch(R"sql(
    CREATE TEMP TRIGGER refuse_song BEFORE INSERT ON _songs WHEN NEW.title = 'bad'
    BEGIN SELECT RAISE(ABORT, 'no'); END;
  )sql");
  using Batch = std::vector<SongStored>;
  const auto song = [](const char* title, const char* hash) {
    return stored_song("A", title, media_file(hash));
  };
  struct Case {
    const char* name;
    Batch given;
    std::vector<Batch> coming;
    // Songs accepted, which can exceed the rows: a file met twice counts twice.
    std::uint64_t stored;
    std::vector<std::string> titles;  // of the song rows, in the order stored
    std::int64_t medias;
  };
  const std::vector<Case> cases = {
      {"after the given ones, in order",
       {song("One", "h1"), song("Two", "h2")},
       {{song("Three", "h3")}, {song("Four", "h4"), song("Five", "h5")}},
       5,
       {"One", "Two", "Three", "Four", "Five"},
       5},
      {"into an empty store", {}, {{song("One", "h1")}}, 1, {"One"}, 1},
      {"a refused song alone",
       {song("One", "h1")},
       {{song("bad", "h2"), song("Three", "h3")}},
       2,
       {"One", "Three"},
       2},
      {"the same file twice: one song, one media row",
       {song("One", "h1")},
       {{song("Again", "h1")}},
       2,
       {"One"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(DbRequest::ClearSongs{}));
    // The list holds one batch even when the given one is empty, as in the second case.
    std::vector<Batch> batches{c.given};
    std::size_t next = 0;
    // Hands over one waiting batch per call and answers true; once none is left it adds nothing
    // and answers false, which ends the asking.
    const MoreBatches more = [&](std::vector<Batch>& into) {
      if (next == c.coming.size()) return false;
      into.push_back(c.coming[next++]);
      return true;
    };
    // Called directly rather than through a request, so that the test can supply the callback.
    const auto r = insert_store_batches(db(), batches, more);
    ASSERT_TRUE(r) << r.error().debug();
    // In the last case "One" and "Again" share the hash h1: both are counted, giving 2, but the
    // second only updates the media row, so one title and one media row remain.
    EXPECT_EQ(*r, c.stored);
    EXPECT_EQ(next, c.coming.size());
    std::vector<std::string> titles;
    // Reading through another connection shows only what has been committed. Ids rise as rows are
    // added, so ordering by id gives the order of storing.
    auto other = conn();
    auto rows = other->prepare("SELECT title FROM _songs ORDER BY id");
    while (rows.step()) titles.push_back(rows.column_text(0));
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(scalar("SELECT count(*) FROM _song_medias"), c.medias);
  }
}

TEST_F(StoreBatch, ABatchThatCannotBeWrittenFails) {
  ASSERT_EQ(store({stored_song("A", "Before", media_file("h0"))}), 1u);
  // Opens the fixture's own database file a second time, read-only, so that every write fails
  // while the data stays readable.
  auto read_only = DbPool::open("file:" + dir_.file("zdevdb-4") + "?mode=ro", short_options(1));
  ASSERT_TRUE(read_only) << read_only.error();
  const std::vector<SongStored> batch{stored_song("A", "One", media_file("h1")),
                                      stored_song("B", "Two", media_file("h2"))};
  {
    // The connection is held only within this block, so it is given back before the next request
    // turns to the same pool.
    auto c = read_only->get();
    // A database that cannot be written fails the whole batch; it is not treated as a refusal of
    // each song, which would have answered a count of 0.
    auto r = execute_db_request(**c, DbRequest::InsertStoreSongs{batch});
    ASSERT_FALSE(r) << debug_text(*r);
    EXPECT_EQ(r.error().fmt(), "Rule Violation: attempt to write a readonly database");
  }
  // The same failure through the pool comes back as a general error response, without the detail
  // that execute_db_request gives.
  EXPECT_EQ(run_db_request(*read_only, DbRequest::InsertStoreSongs{batch}),
            DbResponse::Error{"DB ERROR"});
  EXPECT_EQ(scalar("SELECT count(*) FROM _songs"), 1);
}

TEST_F(StoreBatch, AReaderSeesAllOfABatchOrNone) {
  ASSERT_EQ(store({stored_song("A", "Before", media_file("h0"))}), 1u);
  // In the middle of the next batch another connection counts the library.
  std::vector<std::int64_t> seen;
  // Makes the lambda callable from SQL on the writing connection, so that a trigger can run it in
  // the middle of the batch. Returning true lets the insert go on.
  define("count_from_outside", [&] {
    seen.push_back(scalar("SELECT count(*) FROM _songs"));
    seen.push_back(scalar("SELECT count(*) FROM _song_medias"));
    return true;
  });
  db().execute_batch(
      "CREATE TEMP TRIGGER midway AFTER INSERT ON _songs WHEN NEW.title = 'Middle' "
      "BEGIN SELECT count_from_outside(); END;");
  std::vector<SongStored> batch;
  for (int i = 0; i < 20; ++i) {
    // When the trigger fires for "Middle", the song rows S0 to S9 and its own are written but not
    // committed.
    batch.push_back(stored_song("B", i == 10 ? "Middle" : "S" + std::to_string(i),
                                media_file("b" + std::to_string(i))));
  }
  EXPECT_EQ(store(batch), 20u);
  // The outside connection still sees only "Before" and its media, one row each. Exactly two
  // entries also prove that the trigger ran, and ran once.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(scalar("SELECT count(*) FROM _songs"), 21);
  EXPECT_EQ(scalar("SELECT count(*) FROM _song_medias"), 21);
}

TEST_F(StoreBatch, LeavesNoStatementRunning) {
  ASSERT_EQ(store({stored_song("A", "One", media_file("h1"))}), 1u);
  // The second store runs on a connection that already holds the statements cached by the first.
  ASSERT_EQ(store({stored_song("A", "Two", media_file("h2"))}), 1u);
  // Every statement of the batch was stepped to its end and reset: nothing is
  // left running on the connection.
  ASSERT_NE(sqlite3_next_stmt(db().handle(), nullptr), nullptr);  // the cached ones
  for (sqlite3_stmt* s = sqlite3_next_stmt(db().handle(), nullptr); s;
       s = sqlite3_next_stmt(db().handle(), s)) {
    // A statement that was stepped but neither finished nor reset counts as busy, and would keep
    // its read transaction open on the connection.
    EXPECT_FALSE(sqlite3_stmt_busy(s)) << sqlite3_sql(s);
  }
}

// Covers the request that takes scanned songs and answers with one outcome for each, in the order
// given, instead of a count.
class LegacyInsert : public LibraryTest {
 protected:
  // The path and file name are built from the hash, so two songs with the same hash are also the
  // same file. The duration is text here and is stored as a number: "215" is read back as 215.
  static SongScanned scanned(const std::string& title, const std::string& hash) {
    SongScanned s;
    s.artist = "Artist";
    s.title = title;
    s.album = "Album";
    s.path = "/music/" + hash + ".mp3";
    s.filename = hash + ".mp3";
    s.hash = hash;
    s.duration = "215";
    s.media_type = media::Mp3{};
    return s;
  }
};

TEST_F(LegacyInsert, TellsWhatBecameOfEachSong) {
  // Returning false makes the calling statement fail with SQLite's general error 1 and the message
  // "refused by the test", unlike RAISE(ABORT), which gives a constraint error.
  define("refuse", [] { return false; });
  db().execute_batch(
      "CREATE TEMP TRIGGER refuse_song BEFORE INSERT ON _songs WHEN NEW.title = 'broken' "
      "BEGIN SELECT refuse(); END;");
  LogCapture log;
  auto r = run(DbRequest::InsertSongs{{scanned("One", "h1"), scanned("Again", "h1"),
                                       scanned("broken", "h3"), scanned("Two", "h4")}});
  ASSERT_TRUE(r) << r.error().debug();
  const auto& outcomes = r->get_if<DbResponse::InsertedSongs>()->outcomes;
  ASSERT_EQ(outcomes.size(), 4u);
  // The id is not known beforehand, so it is taken from the outcome; std::get throws if the first
  // song was not inserted, which fails the test.
  const auto first_id = std::get<insert_result::Inserted>(outcomes[0]).id;
  EXPECT_EQ(outcomes[0], SongInsertResult(insert_result::Inserted{first_id, "/music/h1.mp3"}));
  EXPECT_EQ(outcomes[1], SongInsertResult(insert_result::Exists{"/music/h1.mp3"}));
  EXPECT_EQ(outcomes[2], SongInsertResult(insert_result::Error{"Error inserting song"}));
  EXPECT_TRUE(std::holds_alternative<insert_result::Inserted>(outcomes[3]));
  EXPECT_NE(log.text().find("error error inserting song: SQLITE CONSTRAINT SongScanned {"),
            std::string::npos);
  EXPECT_NE(log.text().find("ERROR: 1 - msg:refused by the test"), std::string::npos);

  // Refused songs leave no song row; stored ones are listed with their tag data.
  EXPECT_EQ(scalar("SELECT count(*) FROM _songs"), 2);
  auto songs = all_songs();
  ASSERT_EQ(songs.size(), 2u);
  EXPECT_EQ(songs[0].id, first_id);
  EXPECT_EQ(songs[0].album, "Album");
  EXPECT_EQ(songs[0].media->duration, 215u);
  EXPECT_EQ(songs[0].media->media_type, MediaType(media::Mp3{}));
}

class StoredSongEdits : public LibraryTest {
 protected:
  // The base class must set up the library first, since the songs are stored into it. Ids rise in
  // the order of storing, so ids_[0] is "One" and ids_[1] is "Two".
  void SetUp() override {
    LibraryTest::SetUp();
    store({stored_song("A", "One", media_file("h1")), stored_song("B", "Two", media_file("h2"))});
    ids_ = {static_cast<std::uint32_t>(scalar("SELECT min(id) FROM _songs")),
            static_cast<std::uint32_t>(scalar("SELECT max(id) FROM _songs"))};
  }
  std::vector<std::uint32_t> ids_;
};

TEST_F(StoredSongEdits, WritesEveryMemberThatHasAColumn) {
  SongStoredUpdate u;
  u.id = ids_[0];
  u.artist_name = "New A";
  u.title = "";  // present, so written
  u.title_norm = "norm";
  u.album = "Al";
  u.year = "1980";
  u.track = "2";
  u.genre = "G";
  u.alt_title = "AT";
  u.alt_artist = "AA";
  u.artist_norm = "not stored";
  auto r = run(DbRequest::UpdateStoredSong{u});
  ASSERT_TRUE(r) << r.error().debug();
  // Nine columns change, yet the count is 1: all values of one song go into a single statement.
  EXPECT_EQ(*r, DbResponse::Count{1});

  auto c = conn();
  auto row = c->prepare(
      "SELECT artist_name, title, title_norm, album, year, track, genre, alt_title, alt_artist "
      "FROM _songs WHERE id = ?");
  row.bind_all(ids_[0]);
  ASSERT_TRUE(row.step());
  std::vector<std::string> got;
  for (int i = 0; i < 9; ++i) got.push_back(row.column_text(i));
  EXPECT_EQ(got,
            (std::vector<std::string>{"New A", "", "norm", "Al", "1980", "2", "G", "AT", "AA"}));
}

TEST_F(StoredSongEdits, CountsTheStatementsRun) {
  SongStoredUpdate title_only;
  title_only.id = ids_[0];
  title_only.title = "T1";
  SongStoredUpdate nothing;
  // Only the id is set, so there is nothing to write: no statement is run, a log line says so, and
  // the answer is 0 rather than an error.
  nothing.id = ids_[1];
  SongStoredUpdate artist_only;
  artist_only.id = ids_[1];
  artist_only.artist_name = "B2";

  LogCapture log({"kovira::db::songs"});
  EXPECT_EQ(*run(DbRequest::UpdateStoredSong{nothing}), DbResponse::Count{0});
  EXPECT_NE(log.text().find("no query generated for song update " + std::to_string(ids_[1])),
            std::string::npos);
  // Of the three updates the middle one yields no statement, hence 2.
  EXPECT_EQ(*run(DbRequest::UpdateStoredSongs{{title_only, nothing, artist_only}}),
            DbResponse::Count{2});
  auto songs = all_songs();
  EXPECT_EQ(songs[0].title, "T1");
  EXPECT_EQ(songs[1].artist_name, "B2");
  EXPECT_EQ(*run(DbRequest::UpdateStoredSongs{{}}), DbResponse::Count{0});
}

TEST_F(StoredSongEdits, AnIdThatNamesNoSongIsNotFoundAndKeepsNothing) {
  SongStoredUpdate good;
  good.id = ids_[0];
  good.title = "Changed";
  SongStoredUpdate missing;
  missing.id = 9999;
  missing.title = "Ghost";
  // The valid edit comes first, so it has already been applied when the missing id is met; finding
  // "One" unchanged afterwards proves that it was rolled back.
  auto r = run(DbRequest::UpdateStoredSongs{{good, missing}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbErrors::NotFound());
  EXPECT_EQ(all_songs()[0].title, "One");
}

TEST_F(StoredSongEdits, LegacySongEditsAnswerTheRowsAsChanged) {
  DbSongUpdate u{ids_[0], "Art", "Tit", "Alb", "1977", "5", "Disco"};
  auto r = run(DbRequest::UpdateSong{u});
  ASSERT_TRUE(r) << r.error().debug();
  // The answer joins the edited song with its media: path, file name and hash come from the stored
  // file, and the duration is given as text.
  const DbSong expected{ids_[0], "Art",           "Tit",    "Alb", "1977", "5",
                        "Disco", "/music/h1.mp4", "h1.mp4", "h1",  "",     "",
                        "200",   media::Mp4{},    "",       ""};
  EXPECT_EQ(*r, DbResponse::SongUpdate{expected});

  DbSongUpdate second{ids_[1], "B", "Two!", "", "", "", ""};
  auto many = run(DbRequest::UpdateSongs{{second}});
  ASSERT_TRUE(many);
  ASSERT_EQ(many->get_if<DbResponse::SongsUpdate>()->songs.size(), 1u);
  EXPECT_EQ(many->get_if<DbResponse::SongsUpdate>()->songs[0].title, "Two!");

  // A missing row fails the whole list, keeping nothing.
  DbSongUpdate again{ids_[1], "B", "Three", "", "", "", ""};
  DbSongUpdate ghost{9999, "X", "Y", "", "", "", ""};
  // Again the valid edit precedes the missing one. The title must stay "Two!", from the earlier
  // edit that succeeded, and not become "Three".
  auto failed = run(DbRequest::UpdateSongs{{again, ghost}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), DbErrors::NotFound());
  EXPECT_EQ(all_songs()[1].title, "Two!");
  EXPECT_EQ(run(DbRequest::UpdateSong{ghost}).error(), DbErrors::NotFound());
}

}  // namespace
}  // namespace kovira::db::testing
