/*
 * Exercises the key-value store, the sync record in _version and the clearing of the library
 * tables against a real database. Many checks go through exec, others call the pool or connection
 * functions directly, and raw SQL sets up or damages tables to reach the failure paths. Row counts
 * and direct reads then confirm what was really stored.
 */
#include "db_fixture.hpp"
#include "kovira/db/kv.hpp"
#include "kovira/db/library.hpp"

#include <algorithm>
#include <set>
#include <thread>

namespace kovira::db::testing {
namespace {

class KeyValue : public DbTest {};

TEST_F(KeyValue, RequestsSetReplaceAndGet) {
  auto set = exec(DbRequest::SetKv{"user_prefs", "{\"a\":1}"});
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (DbResponse::KeyVal{"user_prefs", "{\"a\":1}"}));
  ASSERT_TRUE(exec(DbRequest::SetKv{"user_prefs", "{\"a\":2}"}));

  auto get = exec(DbRequest::GetKv{"user_prefs"});
  ASSERT_TRUE(get);
  EXPECT_EQ(*get, (DbResponse::KeyVal{"user_prefs", "{\"a\":2}"}));
  EXPECT_EQ(count_rows("_kv"), 1);
}

TEST_F(KeyValue, AValueThatIsNotTextIsOther) {
  // Inserted directly so that the row exists with a null value. The read then fails on the type,
  // giving Other, where an absent key would give NotFound.
  conn()->execute("INSERT INTO _kv VALUES ('k', NULL)");
  auto get = exec(DbRequest::GetKv{"k"});
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().kind(), DbErrors::Kind::Other);
}

TEST_F(KeyValue, PoolOperations) {
  // Values are stored as given, quotes and all: they are bound, never spliced.
  const std::string tricky = "x'); DROP TABLE _kv; --";
  ASSERT_TRUE(set_kv(*pool_, "zdevuapp", tricky));
  auto got = get_kv(*pool_, "zdevuapp");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, tricky);

  ASSERT_TRUE(delete_kv(*pool_, "zdevuapp"));
  ASSERT_TRUE(delete_kv(*pool_, "zdevuapp"));  // absent: still success

  LogCapture log;
  // get_kv replaces the cause with a general Other message, so NotFound shows only in the log; the
  // capture has to exist before this call to see it.
  auto absent = get_kv(*pool_, "zdevuapp");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), DbErrors::Other("get kv failed"));
  EXPECT_NE(log.text().find("error DB ERROR NotFound"), std::string::npos);

  auto echoed = set_kv_on_connection(*conn(), "k", "v");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed.value(), (DbResponse::KeyVal{"k", "v"}));
}

TEST_F(KeyValue, SetFailuresAreReportedAsFailedToSet) {
  // Without the table both calls fail, but differently: set_kv hides the cause behind a fixed
  // message, while delete_kv passes on the rule violation.
  conn()->execute_batch("DROP TABLE _kv");
  auto r = set_kv(*pool_, "k", "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbErrors::Other("Failed to set"));
  EXPECT_EQ(delete_kv(*pool_, "k").error().kind(), DbErrors::Kind::RuleViolation);
}

TEST_F(KeyValue, StoredValuesStayOutOfDebugTexts) {
  EXPECT_EQ(debug_text(DbRequest::SetKv{"zdevuapp", "secret-token"}),
            "SetKv(\"zdevuapp\", <hidden>)");
  EXPECT_EQ(debug_text(DbResponse::KeyVal{"zdevuapp", "secret-token"}),
            "KeyVal(\"zdevuapp\", <hidden>)");
  EXPECT_EQ(debug_text(DbRequest::GetKv{"k"}), "GetKv(\"k\")");
  EXPECT_EQ(debug_text(DbResponse::Count{3}), "Count(3)");
}

class Sync : public DbTest {
 protected:
  std::pair<std::string, std::int64_t> stored_sync() {
    // Reads the first row without checking that there is one, so call it only while _version has a
    // row.
    auto c = conn();
    auto s = c->prepare("SELECT last_sync_id, last_sync_time FROM _version");
    s.step();
    return {s.column_text(0), s.column_i64(1)};
  }
};

TEST_F(Sync, UpdateSyncInfo) {
  // The third field can name the version to update: nullopt names none and still succeeds, 4
  // matches the initialised database and 3 does not.
  auto r = exec(DbRequest::UpdateSyncInfo{"sync-1", 1700000000, std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is<DbResponse::Success>());
  EXPECT_EQ(stored_sync(), (std::pair<std::string, std::int64_t>{"sync-1", 1700000000}));

  ASSERT_TRUE(exec(DbRequest::UpdateSyncInfo{"sync-2", 5, 4}));
  EXPECT_EQ(stored_sync().first, "sync-2");

  // A version that names no row changes nothing and says so.
  auto missing = exec(DbRequest::UpdateSyncInfo{"sync-3", 6, 3});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), DbErrors::NotFound());
  EXPECT_EQ(stored_sync().first, "sync-2");

  conn()->execute("DELETE FROM _version");
  missing = exec(DbRequest::UpdateSyncInfo{"sync-4", 7, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), DbErrors::NotFound());
}

TEST_F(Sync, IncrementSyncCount) {
  auto r = exec(DbRequest::GetIncrementSyncCount{});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, DbResponse::Count{1});
  EXPECT_EQ(*exec(DbRequest::GetIncrementSyncCount{}), DbResponse::Count{2});

  conn()->execute("DELETE FROM _version");
  EXPECT_EQ(exec(DbRequest::GetIncrementSyncCount{}).error(), DbErrors::NotFound());
}

TEST_F(Sync, ConcurrentIncrementsNeverShareACount) {
  constexpr int kThreads = 8, kEach = 20;
  // Each thread appends only to its own inner vector, created before the threads start, so no lock
  // is needed. The pool allows 10 connections, enough for all 8 threads to hold one at once.
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = exec(DbRequest::GetIncrementSyncCount{});
        if (r) seen[t].push_back(r->get_if<DbResponse::Count>()->value);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  // 8 threads times 20 requests give 160 counts. A set of 160 proves that none repeated or failed,
  // since failed requests add nothing; with counts starting at 1, a largest value of 160 shows
  // that none was skipped.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
}

TEST_F(Sync, Healthcheck) {
  auto r = exec(DbRequest::Healthcheck{});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is<DbResponse::Success>());
}

TEST_F(Sync, MediaPreviewsReadTheEarlierSongTable) {
  auto r = exec(DbRequest::GetAllMediaPreviews{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "Rule Violation: no such table: songs");
}

class ClearLibrary : public DbTest {
 protected:
  // 3 songs, 4 media, and optionally a list of 2 members.
  void fill(bool with_list) {
    // Parents go in before the rows that refer to them. The ids are fixed, so a second call needs
    // the tables emptied first.
    auto c = conn();
    c->execute_batch(R"sql(
      INSERT INTO _songs(id, title) VALUES (1, 'a'), (2, 'b'), (3, 'c');
      INSERT INTO _song_medias(hash, song_id) VALUES ('h1', 1), ('h2', 1), ('h3', 2), ('h4', 3);
    )sql");
    if (with_list) {
      c->execute_batch(R"sql(
        INSERT INTO _songlist(id, name) VALUES (1, 'party');
        INSERT INTO _songlist_songs(songlist_id, song_id) VALUES (1, 1), (1, 2);
      )sql");
    }
  }
};

TEST_F(ClearLibrary, CountsTheLargerSide) {
  EXPECT_EQ(*exec(DbRequest::ClearSongs{}), DbResponse::Count{0});
  fill(false);
  // 3 songs against 4 media: the larger number is reported. With the list added below, 2 + 1 + 3 =
  // 6 exceeds the 4 media.
  EXPECT_EQ(*exec(DbRequest::ClearSongs{}), DbResponse::Count{4});
  fill(true);
  auto removed = clear_library_tables(*conn());
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed.value(), 6u);  // 2 members + 1 list + 3 songs
  for (const char* t : {"_songs", "_song_medias", "_songlist", "_songlist_songs"}) {
    EXPECT_EQ(count_rows(t), 0) << t;
  }
}

TEST_F(ClearLibrary, AFailureLeavesEverything) {
  fill(true);
  // The extra table keeps song 3 from being deleted. The full counts below show that clearing is
  // all or nothing: no other delete stays in effect.
  conn()->execute_batch(
      "CREATE TABLE pinned(song_id REFERENCES _songs(id)); INSERT INTO pinned VALUES (3);");
  auto removed = clear_library_tables(*conn());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), DbErrors::ConstraintViolation());
  EXPECT_EQ(count_rows("_song_medias"), 4);
  EXPECT_EQ(count_rows("_songlist_songs"), 2);
  EXPECT_EQ(count_rows("_songlist"), 1);
  EXPECT_EQ(count_rows("_songs"), 3);
}

}  // namespace
}  // namespace kovira::db::testing
