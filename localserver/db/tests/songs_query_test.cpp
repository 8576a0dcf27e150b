/*
 * Exercises the reading of songs in its several forms: stored songs with their media, flat song
 * rows, sync entries, the first media of a song, and listings written straight to JSON text. Most
 * tests insert exact rows with SQL, so that ids, nulls and odd bytes are known, and then compare
 * whole records. The written listings are held against the records the same request returns, which
 * serve as their reference. Where a test does not rely on the order of a reply, it sorts by media
 * id, title or hash before comparing. Tests that check log lines create their LogCapture before
 * the requests that should log.
 */
#include "kovira/db/async.hpp"
#include "kovira/db/executor.hpp"
#include "kovira/db/runner.hpp"
#include "kovira/json/writer.hpp"
#include "library_fixture.hpp"
#include "listing_columns.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

namespace kovira::db::testing {
namespace {

// Puts listings into a fixed order for comparison. The comparison reads each song's media without
// checking for it, so songs passed here must have media. The list is taken by value, which leaves
// the caller's own order alone.
std::vector<SongStored> by_media_id(std::vector<SongStored> songs) {
  std::sort(songs.begin(), songs.end(),
            [](const SongStored& a, const SongStored& b) { return a.media->id < b.media->id; });
  return songs;
}

class LibraryListing : public LibraryTest {};

TEST_F(LibraryListing, OneRecordPerMediaFile) {
  db().execute_batch(R"sql(
    INSERT INTO _songs (id, artist_name, title, title_norm, album, year, track, genre)
      VALUES (1, 'Artist', 'Title', 'title', 'Al', '1999', '4', 'Pop'),
             (2, 'Lonely', 'No media', 'no media', '', '', '', '');
    INSERT INTO _song_medias (id, path, filename, hash, duration, media_type, song_id,
                              media_location, media_location_type)
      VALUES (10, '/a.mp4', 'a.mp4', 'ha', 180, 'mp4', 1, 'shelf', 'local');
    INSERT INTO _song_medias (id, path, filename, hash, replay_gain, duration, media_type, song_id,
                              karaoke_brand, sidecar_path, sidecar_filename, sidecar_media_type)
      VALUES (11, '/a.mp3', 'a.mp3', 'hb', '-3 dB', 0, 'mp3', 1, 'SF', '/a.cdg', 'a.cdg', 'cdg');
  )sql");
  // A song with two media files gives two records that share the song's fields, and the song
  // without media gives none. The location stored with media 10 does not appear in the expected
  // record.
  SongStored first{1, "Artist", "Title", "Al", "1999", "4", "Pop", "", "", "", "title"};
  first.media =
      SongMedia{10, "/a.mp4", "a.mp4", "ha", std::nullopt, std::nullopt, 180, media::Mp4{}, 1};
  // A song with nothing to remark on has a present but empty list of annotations, which differs
  // from an absent one.
  first.annotations = std::vector<std::string>{};
  SongStored second = first;
  second.media = SongMedia{
      11, "/a.mp3", "a.mp3",      "hb",         "-3 dB",      std::nullopt, 0,       media::Mp3{},
      1,  "SF",     std::nullopt, std::nullopt, std::nullopt, "/a.cdg",     "a.cdg", media::Cdg{}};
  // The second media has duration 0, which the listing reads as missing and notes in the record.
  second.annotations = std::vector<std::string>{"missing duration"};

  EXPECT_EQ(by_media_id(all_songs()), (std::vector<SongStored>{first, second}));
  auto direct = run(DbRequest::GetAllSongsDirect{search_directive::NewSongType{}});
  ASSERT_TRUE(direct);
  EXPECT_EQ(by_media_id(direct->get_if<DbResponse::StoredSongs>()->songs),
            (std::vector<SongStored>{first, second}));
}

// The listings read their rows one after another: a row whose optional texts are
// null, read after one that has them all, lists none of the earlier row's values,
// whether the reader keeps the records or only looks at each in turn.
TEST_F(LibraryListing, ARowListsNothingOfTheRowBeforeIt) {
  db().execute_batch(R"sql(
    INSERT INTO _songs (id, artist_name, title, title_norm, album, year, track, genre,
                        alt_artist, alt_title)
      VALUES (1, 'Artist', 'Title', 'title', 'Al', '1999', '4', 'Pop', 'Other', 'Alt'),
             (2, 'Bare', 'Plain', 'plain', NULL, NULL, NULL, NULL, NULL, NULL);
    INSERT INTO _song_medias (id, path, filename, hash, replay_gain, replay_peak, duration,
                              media_type, song_id, karaoke_brand, karaoke_id, sidecar_path,
                              sidecar_filename, sidecar_media_type)
      VALUES (10, '/a.mp3', 'a.mp3', 'ha', '-3 dB', '0.9', 0, 'mp3', 1, 'SF', 'SF01', '/a.cdg',
              'a.cdg', 'cdg'),
             (11, '/b.mp4', 'b.mp4', 'hb', NULL, NULL, 120, 'mp4', 2, NULL, NULL, NULL, NULL,
              NULL);
  )sql");
  // The two alternative fields stand as title before artist here, the reverse of the order in
  // which the INSERT names them.
  SongStored full{1, "Artist", "Title", "Al", "1999", "4", "Pop", "Alt", "Other", "", "title"};
  full.media =
      SongMedia{10, "/a.mp3", "a.mp3", "ha",         "-3 dB",      "0.9",    0,       media::Mp3{},
                1,  "SF",     "SF01",  std::nullopt, std::nullopt, "/a.cdg", "a.cdg", media::Cdg{}};
  // Both remarks apply to this row: its duration is 0, and the alternative artist "Other" differs
  // from "Artist".
  full.annotations =
      std::vector<std::string>{"missing duration", "alt artist and artist do not match"};
  // In the stored record the song's null texts become empty strings, while null media fields such
  // as the replay gain stay absent.
  SongStored bare{2, "Bare", "Plain", "", "", "", "", "", "", "", "plain"};
  bare.media =
      SongMedia{11, "/b.mp4", "b.mp4", "hb", std::nullopt, std::nullopt, 120, media::Mp4{}, 2};
  bare.annotations = std::vector<std::string>{};
  const std::vector<SongStored> stored{full, bare};
  const DbSong full_row{1,       "Artist", "Title", "Al",  "1999", "4",          "Pop", "/a.mp3",
                        "a.mp3", "ha",     "-3 dB", "0.9", "0",    media::Mp3{}, "Alt", "Other"};
  // The flat row has no absent texts: the null replay gain and peak become empty strings, and the
  // duration is held as text, "120".
  const DbSong bare_row{2,       "Bare", "Plain", "", "",    "",           "", "/b.mp4",
                        "b.mp4", "hb",   "",      "", "120", media::Mp4{}, "", ""};
  const std::vector<DbSong> rows{full_row, bare_row};

  for (const SongOrder order : {SongOrder::AsStored, SongOrder::ByArtist}) {
    std::vector<SongStored> seen;
    // The callback is given a reference to a record, so the test copies it to keep this row's
    // values whatever the reader does with the record next.
    ASSERT_TRUE(each_stored_song(db(), order, [&](SongStored& s) { seen.push_back(s); }));
    EXPECT_EQ(by_media_id(seen), stored);
    auto kept = stored_songs(db(), order);
    ASSERT_TRUE(kept);
    EXPECT_EQ(by_media_id(*kept), stored);
  }
  std::vector<DbSong> seen_rows;
  ASSERT_TRUE(
      each_song_row(db(), SongRowOrder::ByArtist, [&](DbSong& s) { seen_rows.push_back(s); }));
  // No sorting is needed: "Artist" comes before "Bare", so the full row is read first and anything
  // left over from it would show in the bare one.
  EXPECT_EQ(seen_rows, rows);
  auto kept_rows = song_rows(db(), SongRowOrder::ByArtist);
  ASSERT_TRUE(kept_rows);
  EXPECT_EQ(*kept_rows, rows);
}

// The listings written straight from the statement give the bytes the records'
// own writer gives for the same rows, in the form the pages are sent (every character
// above U+007F escaped): nulls, texts that need escaping, letters of two, three and
// four bytes, text that is not UTF-8, kinds of every sort (known, unknown, not ASCII,
// empty, absent, not text), and the checks' messages.
TEST_F(LibraryListing, WrittenListsAreTheRecordsText) {
  // Casting a blob to TEXT is how the script stores bytes that are not valid UTF-8, which a plain
  // SQL literal in this source could not show clearly.
  db().execute_batch(R"sql(
    INSERT INTO _songs (id, artist_name, title, title_norm, album, year, track, genre,
                        alt_artist, alt_title)
      VALUES (1, 'Artist', 'Title', 'title', 'Al', '1999', '4', 'Pop', 'Other', 'Alt'),
             (2, NULL, 'Say "hi" \ back', NULL, NULL, NULL, NULL, NULL, NULL, NULL),
             (3, 'Café Ñandú 東京', '', 'tab	and
line', CAST(x'41ff42' AS TEXT), '', '', '', 'Café Ñandú 東京 [Karaoke]', ''),
             (4, 'Motörhead 𝄞', 'Ace 🎤', 'ace', NULL, NULL, NULL, NULL, NULL, '東京');
    INSERT INTO _song_medias (id, path, filename, hash, replay_gain, replay_peak, duration,
                              media_type, song_id, karaoke_brand, karaoke_id, sidecar_path,
                              sidecar_filename, sidecar_media_type)
      VALUES (10, '/a.mp3', 'a.mp3', 'ha', '-3 dB', '0.9', 0, 'mp3', 1, 'SF', 'SF01', '/a.cdg',
              'a.cdg', 'cdg'),
             (11, '/b.mp3', 'b.mp3', 'hb', NULL, NULL, 120, 'mp3', 2, NULL, NULL, NULL, NULL,
              NULL),
             (12, CAST(x'2f6dfffe2e6d7034' AS TEXT), 'c', 'hc', '', '', 5, 'weird', 3, '', '',
              '/c\x', 'c"x', 'lrc'),
             (13, '/d', 'd', 'hd', NULL, NULL, 5, '', 3, NULL, NULL, NULL, NULL, 7),
             (14, '/e', 'e', 'he', NULL, NULL, 5, NULL, 1, NULL, NULL, '/e.ass', NULL, ''),
             (15, '/f', 'f', 'hf', NULL, NULL, 5, 42, 2, NULL, NULL, NULL, NULL, 'mp3'),
             (16, '/g', 'g', 'hg', NULL, NULL, 5, 'zip-mp3-cdg', 1, NULL, NULL, NULL, NULL,
              CAST(x'63ff' AS TEXT)),
             (17, '/𝄞/é.mp3', 'é.mp3', 'hé', 'ü', NULL, 5, 'mp3-ü', 4, '東', NULL, '/é.cdg',
              NULL, 'cdg');
  )sql");
  // The requests cover both record forms, stored songs and flat rows. The name that matches
  // nothing checks that an empty list is written the same way too, and the accented artist name
  // checks a search by text outside ASCII.
  const std::vector<DbRequest> requests{
      DbRequest::GetAllSongs{},
      DbRequest::GetAllSongsOrderByArtist{},
      DbRequest::GetAllSongsOrderByTitle{},
      DbRequest::GetSongsByName{"Title"},
      DbRequest::GetSongsByName{"nothing of that name"},
      DbRequest::GetAllSongsByArtistName{"Café Ñandú 東京"},
      DbRequest::GetAllSongsByArtistId{1},
  };
  for (const DbRequest& request : requests) {
    SCOPED_TRACE(request.value.index());
    auto records = run(request);
    ASSERT_TRUE(records);
    std::string want;
    // The reference text has to be written with the same escaping as the listing, since the two
    // are compared byte for byte. Neither side is sorted, so both must also agree on the order of
    // the rows.
    json::Writer w(want, json::NonAscii::escaped);
    // The type of the reply decides which record writer makes the reference; a reply that is not
    // StoredSongs is taken to be Songs.
    if (const auto* stored = records->get_if<DbResponse::StoredSongs>()) {
      codec::write(w, stored->songs);
    } else {
      codec::write(w, records->get_if<DbResponse::Songs>()->songs);
    }
    // The text already in the string must survive: a listing appends to its output and does not
    // replace it.
    std::string got = "before";
    ASSERT_TRUE(write_listing(db(), request, got));
    EXPECT_EQ(got, "before" + want);
    // A byte with its top bit set would be part of an unescaped character above U+007F, so none
    // may remain.
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](char c) { return (c & 0x80) == 0; }));
  }
}

// The listings' statements have the columns of the tables their rows are read by; a
// statement that does not is told apart by its first difference.
TEST_F(LibraryListing, StatementsHaveTheColumnsOfTheirTables) {
  // A stored song is read by two tables in turn, the song's columns and then the media's, so the
  // statement must give them in that sequence.
  for (const std::string_view sql :
       {stored_songs_select(SongOrder::AsStored), stored_songs_select(SongOrder::ByArtist)}) {
    auto stmt = db().prepare(sql);
    EXPECT_EQ(
        listing::columns_mismatch(stmt, listing::kStoredSongColumns, listing::kSongMediaColumns),
        std::nullopt);
  }
  for (const std::string_view sql :
       {song_rows_select(SongRowOrder::AsStored), song_rows_select(SongRowOrder::ByTitle),
        songs_by_name_select(), songs_by_artist_name_select()}) {
    auto stmt = db().prepare(sql);
    EXPECT_EQ(listing::columns_mismatch(stmt, listing::kDbSongColumns), std::nullopt);
  }
  struct Case {
    const char* sql;
    const char* mismatch;
  };
  // Columns count from 0: with id at 0, filename stands at 1 where path belongs. Names are
  // compared before the total, so a statement of two columns is reported as lacking column 2, and
  // the total is named when all 14 match and a fifteenth follows. An expression without an alias
  // goes by its own SQL text, which is why a cast duration is refused.
  const Case cases[] = {
      {"SELECT sm.id, sm.filename FROM _song_medias AS sm",
       "column 1 is filename, not path (path)"},
      {"SELECT id, path FROM _song_medias", "column 2 is (none), not filename (filename)"},
      {"SELECT sm.id, sm.path, sm.filename, sm.hash, sm.replay_gain, sm.replay_peak, "
       "CAST(sm.duration AS TEXT) FROM _song_medias AS sm",
       "column 6 is CAST(sm.duration AS TEXT), not duration (duration)"},
      {"SELECT *, 1 FROM _song_medias",
       "column 11 is media_location, not sidecar_path (sidecarPath)"},
      {"SELECT sm.id, sm.path, sm.filename, sm.hash, sm.replay_gain, sm.replay_peak, "
       "sm.duration, sm.media_type, sm.song_id, sm.karaoke_brand, sm.karaoke_id, "
       "sm.sidecar_path, sm.sidecar_filename, sm.sidecar_media_type, sm.id FROM _song_medias AS sm",
       "15 columns, not 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto stmt = db().prepare(c.sql);
    EXPECT_EQ(listing::columns_mismatch(stmt, listing::kSongMediaColumns), c.mismatch);
  }
}

// A row the record readers cannot read fails the written listing as it fails theirs.
TEST_F(LibraryListing, AnUnreadableRowFailsTheWrittenListing) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"a blob where a text belongs", "UPDATE _songs SET album = x'0102'"},
      {"a duration below zero", "UPDATE _song_medias SET duration = -1"},
      {"a blob for a replay gain", "UPDATE _song_medias SET replay_gain = x'01'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages the stored row, so the library is emptied and filled again to keep one
    // case from affecting the next. The media rows go first because they refer to songs.
    db().execute_batch("DELETE FROM _song_medias; DELETE FROM _songs;");
    store({stored_song("A", "T", media_file("h1"))});
    db().execute_batch(c.sql);
    for (const DbRequest& request :
         {DbRequest(DbRequest::GetAllSongs{}), DbRequest(DbRequest::GetAllSongsOrderByTitle{})}) {
      // The test asks for agreement, not for failure: the two requests read different columns and
      // forms, so a value that stops one might be readable to the other.
      const bool records = static_cast<bool>(run(request));
      std::string out;
      EXPECT_EQ(static_cast<bool>(write_listing(db(), request, out)), records);
    }
    std::string out;
    // The stored-song listing must fail in each of the cases. Without this check, two readers that
    // both accepted the damaged row would agree and pass.
    EXPECT_FALSE(write_listing(db(), DbRequest::GetAllSongs{}, out));
  }
}

// A listing asks its caller whether to go on before its statement runs and every
// few hundred rows after, with the size of its text so far; a no stops it there, as
// Stopped, with part of the list written and nothing logged as a failure.
TEST_F(LibraryListing, AListingStopsBetweenRowsWhenItsCallerSaysSo) {
  // The SQL below repeats this number as a literal in its recursion limit, so the two must be
  // changed together.
  constexpr std::size_t kRows = 1000;
  db().execute_batch(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO _songs (id, artist_name, title, title_norm) "
      "SELECT i, 'Artist ' || i, 'Title ' || i, 'title ' || i FROM n;"
      "INSERT INTO _song_medias (id, path, filename, hash, duration, media_type, song_id) "
      "SELECT id, '/k/' || id || '.mp3', id || '.mp3', 'h' || id, 100, 'mp3', id FROM _songs;");
  // Asked before the statement and at rows 256, 512 and 768.
  const std::size_t asks = 1 + kRows / kListingRowsPerAsk;
  struct Case {
    const char* name;
    // The ask that says no (from 1); 0 for none.
    std::size_t no_at;
  };
  // With 1000 rows and an ask at each 256th, there are 1 + 3 = 4 asks. A no at the third therefore
  // comes at row 512, and one at the last comes at row 768, with 232 rows still to go.
  const Case cases[] = {{"never stopped", 0},
                        {"stopped before it runs", 1},
                        {"stopped between rows", 3},
                        {"stopped at the last ask", asks}};
  for (const DbRequest& request :
       {DbRequest(DbRequest::GetAllSongs{}), DbRequest(DbRequest::GetAllSongsOrderByTitle{})}) {
    // Written without a callback, this is the complete text that both finished and stopped
    // listings are measured against.
    std::string whole = "before";
    ASSERT_TRUE(write_listing(db(), request, whole));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::size_t> sizes;
      // The size is recorded first, so the length of the vector is the number of the current ask,
      // counted from 1. A no_at of 0 never equals it, and the listing runs to its end.
      const ListingGoOn go_on = [&](std::size_t bytes) {
        sizes.push_back(bytes);
        return sizes.size() != c.no_at;
      };
      std::string out = "before";
      auto written = write_listing(db(), request, out, go_on);
      // A no must be the last ask: for a no at the third, exactly three sizes are recorded.
      ASSERT_EQ(sizes.size(), c.no_at ? c.no_at : asks);
      // The size handed to the callback counts the whole string, including the six bytes that were
      // there before the listing began.
      EXPECT_EQ(sizes.front(), std::string("before").size());
      EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
      if (!c.no_at) {
        ASSERT_TRUE(written);
        // A finished listing returns the number of rows it wrote.
        EXPECT_EQ(*written, kRows);
        EXPECT_EQ(out, whole);
        continue;
      }
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind(), DbErrors::Kind::Stopped);
      // What was written before the no is the start of the whole list.
      EXPECT_EQ(out.size(), sizes.back());
      // A stopped listing leaves its partial text in the string. It is an exact beginning of the
      // whole list, so it need not be complete JSON.
      EXPECT_EQ(whole.substr(0, out.size()), out);
      EXPECT_LT(out.size(), whole.size());

      // The same on a pooled connection.
      LogCapture logs;
      // The callback counts by the length of this vector. Left at 3 from the run above, it would
      // be 4 at the next ask, miss the no at 3, and let the listing run through.
      sizes.clear();
      std::string pooled;
      const ListingOutcome outcome = run_listing(*pool_, request, pooled, go_on);
      EXPECT_EQ(outcome.end, ListingOutcome::End::stopped);
      // Being stopped is an outcome of its own, so no failure comes with it.
      EXPECT_FALSE(outcome.failure);
      EXPECT_EQ(logs.text().find("error"), std::string::npos) << logs.text();
    }
  }
  std::string out;
  const ListingOutcome whole = run_listing(*pool_, DbRequest::GetAllSongs{}, out);
  EXPECT_EQ(whole.end, ListingOutcome::End::written);
  // A request for song lists is not among the listings that can be written this way, and it ends
  // as failed.
  EXPECT_EQ(run_listing(*pool_, DbRequest::GetAllSonglists{}, out).end,
            ListingOutcome::End::failed);
}

TEST_F(LibraryListing, NullTextsReadAsEmpty) {
  db().execute_batch(R"sql(
    INSERT INTO _songs (id, artist_name, title, title_norm) VALUES (1, NULL, 'T', NULL);
    INSERT INTO _song_medias (id, path, filename, hash, duration, media_type, song_id)
      VALUES (5, '/x', 'x', 'hx', 10, NULL, 1);
  )sql");
  // The null artist and null normalized title read as empty strings, and the empty artist is then
  // remarked on as missing. A null media type becomes Other, while the replay values stay absent.
  SongStored expected{1, "", "T"};
  expected.media = SongMedia{5, "/x", "x", "hx", std::nullopt, std::nullopt, 10, media::Other{}, 1};
  expected.annotations = std::vector<std::string>{"missing artist"};
  EXPECT_EQ(all_songs(), (std::vector<SongStored>{expected}));
}

TEST_F(LibraryListing, AnUnreadableRowFailsTheListing) {
  db().execute_batch(R"sql(
    INSERT INTO _songs (id, artist_name, title) VALUES (1, 'A', 'T');
    INSERT INTO _song_medias (path, filename, hash, duration, media_type, song_id)
      VALUES ('/x', 'x', 'hx', -1, 'mp4', 1);
  )sql");
  // One row with a negative duration fails the whole listing. The row is not skipped, unlike an
  // unreadable row in the sync listing below.
  auto r = run(DbRequest::GetAllSongs{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DbErrors::Kind::Other);
}

// A database written by an earlier build or another tool may hold a path that is
// not UTF-8: that row is listed with the bad bytes replaced, the others as stored,
// and the row is logged once however often it is read.
TEST_F(LibraryListing, TextThatIsNotUtf8IsMendedAndTheOtherRowsListed) {
  db().execute_batch(R"sql(
    INSERT INTO _songs (id, artist_name, title, title_norm) VALUES (1, 'A', 'T', 't');
    INSERT INTO _song_medias (id, path, filename, hash, duration, media_type, song_id)
      VALUES (1, CAST(x'2f6d757369632fFFFE2e6d7034' AS TEXT), 'ok.mp4', 'h1', 10, 'mp4', 1),
             (2, '/music/ok.mp4', 'ok.mp4', 'h2', 10, 'mp4', 1);
  )sql");
  LogCapture log;
  // The rows are read three times so that the single log line checked below proves the warning is
  // not repeated with each read.
  for (int read = 0; read < 3; ++read) {
    auto songs = by_media_id(all_songs());
    ASSERT_EQ(songs.size(), 2u);
    // Each of the two bad bytes is replaced by its own U+FFFD, which takes the three bytes EF BF
    // BD in UTF-8. The rest of the path is unchanged.
    EXPECT_EQ(songs[0].media->path, "/music/\xEF\xBF\xBD\xEF\xBF\xBD.mp4");
    EXPECT_EQ(songs[1].media->path, "/music/ok.mp4");
  }
  const std::string text = log.text();
  const std::string line = "warning text of column \"path\" is not valid UTF-8";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  // The search starts again just past the first hit, so finding nothing means the warning was
  // logged once.
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;

  // The view form gives the same text, and the stored bytes themselves when valid.
  auto stmt = db().prepare("SELECT path FROM _song_medias ORDER BY id");
  // Mended text needs storage of its own, which the caller lends as this string. It has to outlive
  // the view, and each view is compared before the next step, since SQLite's column bytes do not
  // last beyond it.
  std::string scratch;
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.column_text_view(0, scratch), "/music/\xEF\xBF\xBD\xEF\xBF\xBD.mp4");
  ASSERT_TRUE(stmt.step());
  const std::string_view valid = stmt.column_text_view(0, scratch);
  EXPECT_EQ(valid, "/music/ok.mp4");
  // Different addresses show that a valid text is viewed where it lies and is not copied into the
  // scratch string.
  EXPECT_NE(valid.data(), scratch.data());
}

TEST_F(LibraryListing, AnEmptyLibrary) {
  LogCapture log;
  // A library without songs gives a successful reply with an empty list, not a NotFound error.
  EXPECT_EQ(*run(DbRequest::GetAllSongs{}), DbResponse::StoredSongs{});
  EXPECT_NE(log.text().find("debug First song: None"), std::string::npos);
  EXPECT_EQ(*run(DbRequest::GetAllSyncSongs{}), DbResponse::SyncSongs{});
}

TEST_F(LibraryListing, OrderedByArtist) {
  store({stored_song("b", "1", media_file("h1")), stored_song("A", "2", media_file("h2")),
         stored_song("c", "3", media_file("h3")), stored_song("A", "0", media_file("h4"))});
  LogCapture log;
  auto r = run(DbRequest::GetAllSongsOrderByArtist{});
  ASSERT_TRUE(r);
  std::vector<std::string> order;
  for (const auto& s : r->get_if<DbResponse::StoredSongs>()->songs) {
    order.push_back(s.artist_name + "/" + s.title);
  }
  // Songs of the same artist are ordered by title: "0" comes before "2" although it was stored
  // later.
  EXPECT_EQ(order, (std::vector<std::string>{"A/0", "A/2", "b/1", "c/3"}));
  const auto first = r->get_if<DbResponse::StoredSongs>()->songs[0];
  EXPECT_NE(log.text().find("First song: Some(\"" + std::to_string(first.id) + " - A - 0\")"),
            std::string::npos);
}

class SongRows : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // The mixed upper and lower case is deliberate test data: orders that ignore case differ from
    // plain byte order for these artists and titles.
    store({stored_song("Beta", "x-ray", media_file("h1")),
           stored_song("alpha", "Yankee", media_file("h2")),
           stored_song("Beta", "zulu", media_file("h3"))});
  }
  // Returns the titles in the order of the reply. A failed request is reported here and gives an
  // empty list, so cases that expect no titles still notice the failure.
  std::vector<std::string> titles(DbRequest request) {
    auto r = run(std::move(request));
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    std::vector<std::string> out;
    if (!r || !r->is<DbResponse::Songs>()) return out;
    for (const auto& s : r->get_if<DbResponse::Songs>()->songs) out.push_back(s.title);
    return out;
  }
};

TEST_F(SongRows, ListsOfSongRows) {
  struct Case {
    const char* name;
    DbRequest request;
    std::vector<std::string> titles;
    // False where the case does not rely on the order of the reply; its titles are then sorted
    // before the comparison.
    bool ordered;
  };
  // Listed in the byte order that std::sort gives, where the capital Y comes before the small x
  // and z. Titles expected by an unordered case have to be written in this order.
  const std::vector<std::string> all{"Yankee", "x-ray", "zulu"};
  std::vector<Case> cases;
  cases.push_back({"by name, any case", DbRequest::GetSongsByName{"X-RAY"}, {"x-ray"}, true});
  cases.push_back({"title directive",
                   DbRequest::GetAllSongsDirect{search_directive::TitleName{"yankee"}},
                   {"Yankee"},
                   true});
  cases.push_back(
      {"artist name", DbRequest::GetAllSongsByArtistName{"Beta"}, {"x-ray", "zulu"}, false});
  // Unlike the title search, the artist search respects case: "beta" does not find the songs of
  // "Beta".
  cases.push_back({"artist name is exact",
                   DbRequest::GetAllSongsDirect{search_directive::ArtistName{"beta"}},
                   {},
                   true});
  cases.push_back({"artist id", DbRequest::GetAllSongsByArtistId{1}, {}, true});
  cases.push_back({"artist id directive",
                   DbRequest::GetAllSongsDirect{search_directive::ArtistId{1}},
                   {},
                   true});
  // Case is ignored when ordering by title: byte order would put "Yankee" before "x-ray".
  cases.push_back({"ordered by title",
                   DbRequest::GetAllSongsOrderByTitle{},
                   {"x-ray", "Yankee", "zulu"},
                   true});
  cases.push_back({"title order directive",
                   DbRequest::GetAllSongsDirect{search_directive::ByTitle{}},
                   {"x-ray", "Yankee", "zulu"},
                   true});
  // The artist order ignores case as well, so the song of "alpha" comes before those of "Beta",
  // and those two follow by title.
  cases.push_back({"artist order directive",
                   DbRequest::GetAllSongsDirect{search_directive::ByArtist{}},
                   {"Yankee", "x-ray", "zulu"},
                   true});
  cases.push_back(
      {"every row", DbRequest::GetAllSongsDirect{search_directive::None{}}, all, false});
  for (auto& c : cases) {
    // The request is moved out of its case, so a case can be run just once.
    auto got = titles(std::move(c.request));
    if (!c.ordered) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.titles) << c.name;
  }
}

TEST_F(SongRows, OneSongRow) {
  const auto id = static_cast<std::uint32_t>(scalar("SELECT id FROM _songs WHERE title = 'zulu'"));
  // The flat row joins the song with its media: path, filename and hash come from the media file,
  // and the duration is the text "200".
  const DbSong zulu{id,       "Beta", "zulu", "", "",    "",           "", "/music/h3.mp4",
                    "h3.mp4", "h3",   "",     "", "200", media::Mp4{}, "", ""};
  EXPECT_EQ(*run(DbRequest::GetSongById{id}), DbResponse::Song{zulu});
  EXPECT_EQ(*run(DbRequest::GetSongByHash{"h3"}), DbResponse::Song{zulu});
  EXPECT_EQ(run(DbRequest::GetSongById{9999}).error(), DbErrors::NotFound());
  EXPECT_EQ(run(DbRequest::GetSongByHash{"nope"}).error(), DbErrors::NotFound());
  // This number is too large for a signed 64-bit id, so the request fails as Other and not as
  // NotFound.
  EXPECT_EQ(run(DbRequest::GetSongById{~0ull}).error().kind(), DbErrors::Kind::Other);

  // A song row without media is still found by its id.
  ASSERT_TRUE(run(DbRequest::InsertStoreSong{stored_song("Solo", "Bare", std::nullopt)}));
  const auto bare = static_cast<std::uint32_t>(scalar("SELECT max(id) FROM _songs"));
  // With no media to join, the media texts are empty, the duration is an empty text rather than
  // "0", and the type is ZipUnknown.
  const DbSong without_media{
      bare, "Solo", "Bare", "", "", "", "", "", "", "", "", "", "", media::ZipUnknown{}, "", ""};
  EXPECT_EQ(*run(DbRequest::GetSongById{bare}), DbResponse::Song{without_media});
}

class SyncListing : public LibraryTest {};

// The song with a null artist is left out together with its media 3, and the rest is still listed.
// A null media type does not count as unreadable: media 4 stays, with the kind made from two Other
// types. An mp3 with a cdg sidecar gives one entry of the combined kind.
TEST_F(SyncListing, OneEntryPerMediaFileSkippingUnreadableRows) {
  db().execute_batch(R"sql(
    INSERT INTO _songs (id, artist_name, title) VALUES (1, 'A', 'One'), (2, NULL, 'Two'),
                                                        (3, 'C', 'Three');
    INSERT INTO _song_medias (id, hash, duration, media_type, sidecar_media_type, song_id) VALUES
      (1, 'h1', 100, 'mp3', 'cdg', 1), (2, 'h2', 90, 'mp4', NULL, 1), (3, 'h3', 5, 'mp4', NULL, 2),
      (4, 'h4', 7, NULL, NULL, 3);
  )sql");
  auto r = run(DbRequest::GetAllSyncSongs{});
  ASSERT_TRUE(r);
  auto songs = r->get_if<DbResponse::SyncSongs>()->songs;
  // The order of the reply is not relied upon; the hashes differ in each row and so give a fixed
  // order.
  std::sort(songs.begin(), songs.end(),
            [](const SyncSong& a, const SyncSong& b) { return a.hash < b.hash; });
  EXPECT_EQ(songs,
            (std::vector<SyncSong>{
                {1, "One", "A", "h1", 100, "", SongMediaKind::Mp3Cdg},
                {1, "One", "A", "h2", 90, "", SongMediaKind::Mp4},
                {3, "Three", "C", "h4", 7, "", media_pair_kind(media::Other{}, media::Other{})},
            }));
}

// Skipping unreadable rows must not hide a failure of the statement itself: an interrupted read
// has to end in an error, not in a shorter list.
TEST_F(SyncListing, AFailureWhileSteppingIsAnError) {
  std::vector<SongStored> songs;
  for (int i = 0; i < 50; ++i) {
    songs.push_back(stored_song("A", "S" + std::to_string(i), media_file("h" + std::to_string(i))));
  }
  store(songs);
  // Interrupt the listing after a few hundred virtual machine steps, rows in.
  int steps = 0;
  // SQLite calls the handler after each virtual machine instruction and interrupts the statement
  // when it returns nonzero, which happens here at the 401st call. The fifty songs stored above
  // give the statement enough work to be cut off partway.
  sqlite3_progress_handler(
      db().handle(), 1, [](void* n) { return ++*static_cast<int*>(n) > 400 ? 1 : 0; }, &steps);
  auto r = run(DbRequest::GetAllSyncSongs{});
  // The handler is removed before the assertion, which may leave the test early: it holds a
  // pointer to the local counter and would also interrupt later statements on this connection.
  sqlite3_progress_handler(db().handle(), 0, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbErrors::RuleViolation("interrupted"));
}

class SongMedias : public LibraryTest {};

TEST_F(SongMedias, TheFirstMediaOfASong) {
  db().execute_batch(R"sql(
    INSERT INTO _songs (id, artist_name, title) VALUES (1, 'A', 'One'), (2, 'B', 'Two');
    INSERT INTO _song_medias (id, path, filename, hash, duration, media_type, song_id, karaoke_id)
      VALUES (7, '/one.mp4', 'one.mp4', 'h7', 60, 'mp4', 1, 'K-1'),
             (8, '/one.zip', 'one.zip', 'h8', 60, 'zip', 1, NULL);
  )sql");
  // The song has two media files, and the one with the lower id, 7, is expected. Its missing brand
  // stays absent while the karaoke id is filled in.
  SongMedia expected{7,  "/one.mp4",   "one.mp4", "h7",         std::nullopt, std::nullopt,
                     60, media::Mp4{}, 1,         std::nullopt, "K-1"};
  auto m = get_song_medias(db(), 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m.value(), expected);
  // Song 2 exists but has no media, and this too is reported as NotFound.
  EXPECT_EQ(get_song_medias(db(), 2).error(), DbErrors::NotFound());
  EXPECT_EQ(get_song_medias(db(), ~0ull).error().kind(), DbErrors::Kind::Other);

  asio::io_context io;
  // The pool is declared outside the coroutines, which refer to it and to the fixture's
  // connections by reference, so it lives until io.run has finished them.
  runtime::BlockingPool blocking(2);
  auto found = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::optional<DbResult<SongMedia>>> {
        co_return co_await get_song_medias_async(*pool_, blocking.handle(), 1);
      },
      asio::use_future);
  auto none = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::optional<DbResult<SongMedia>>> {
        co_return co_await get_song_medias_async(*pool_, blocking.handle(), 2);
      },
      asio::use_future);
  // The coroutines make progress while the context runs. Once run returns, both futures have their
  // results, and the calls to get below do not have to wait.
  io.run();
  // A future gives its result once, so it is kept in a variable. The star unwraps the outer
  // optional; the database result inside still has to be checked for an error.
  auto f = *found.get();
  ASSERT_TRUE(f);
  EXPECT_EQ(f.value(), expected);
  EXPECT_EQ((*none.get()).error(), DbErrors::NotFound());
}

}  // namespace
}  // namespace kovira::db::testing
