// The lookups of a song or its media by id read through an index: a scan of the
// media rows costs milliseconds a lookup on a large library, and an edit reads back
// each song it changes inside its write transaction.
#include "kovira/db/operations.hpp"
#include "library_fixture.hpp"

#include <sqlite3.h>

#include <functional>

namespace kovira::db::testing {
namespace {

// The SQL texts of the statements that `work` runs on `conn`, in the order run.
std::vector<std::string> statements_run(sqlite::Connection& conn, const std::function<void()>& work) {
  std::vector<std::string> run;
  sqlite3_trace_v2(
      conn.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* stmt, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (sql) static_cast<std::vector<std::string>*>(ctx)->push_back(sql);
        return 0;
      },
      &run);
  work();
  sqlite3_trace_v2(conn.handle(), 0, nullptr, nullptr);
  return run;
}

// The details of the statement's query plan, one per line.
std::vector<std::string> plan_of(sqlite::Connection& conn, const std::string& sql) {
  auto plan = conn.prepare("EXPLAIN QUERY PLAN " + sql);
  std::vector<std::string> lines;
  while (plan.step()) lines.push_back(plan.column_text(3));
  return lines;
}

bool touches_library(const std::string& sql) {
  return sql.find("_songs") != std::string::npos || sql.find("_song_medias") != std::string::npos;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "  " + l + "\n";
  return out;
}

class LookupPlans : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    std::vector<SongStored> songs;
    for (int i = 0; i < 20; ++i)
      songs.push_back(stored_song("Artist " + std::to_string(i), "Title " + std::to_string(i),
                                  media_file("h" + std::to_string(i))));
    ASSERT_EQ(store(std::move(songs)), 20u);
    // The planner's statistics, as a library that has been used has them.
    db().execute_batch("ANALYZE");
  }
};

// Every statement that looks a song or its media up by id searches the song's key
// and the media's index; none scans either table.
TEST_F(LookupPlans, LookupsByIdSearchTheKeyAndTheMediaIndex) {
  struct Case {
    const char* name;
    std::function<void(sqlite::Connection&)> work;
  };
  const std::vector<Case> cases = {
      {"song by id", [](auto& c) { ASSERT_TRUE(song_by_id(c, 3)); }},
      {"media by song", [](auto& c) { ASSERT_TRUE(get_song_medias(c, 3)); }},
      {"edit of song rows",
       [](auto& c) {
         std::vector<DbSongUpdate> updates{{3, "A", "T", "", "", "", ""},
                                           {4, "B", "U", "", "", "", ""}};
         ASSERT_TRUE(update_songs(c, std::move(updates)));
       }},
      {"edit of one song row",
       [](auto& c) { ASSERT_TRUE(update_song(c, DbSongUpdate{5, "A", "T", "", "", "", ""})); }},
      {"edit of stored songs",
       [](auto& c) {
         SongStoredUpdate u;
         u.id = 6;
         u.title = "New";
         u.artist_name = "Someone";
         std::vector<SongStoredUpdate> updates{u};
         ASSERT_TRUE(build_song_update_query(c, std::move(updates)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = statements_run(db(), [&] { c.work(db()); });
    std::size_t checked = 0;
    for (const std::string& sql : run) {
      if (!touches_library(sql)) continue;
      ++checked;
      const auto plan = plan_of(db(), sql);
      for (const std::string& line : plan)
        EXPECT_FALSE(line.starts_with("SCAN")) << sql << "\n" << joined(plan);
      const bool by_key = std::any_of(plan.begin(), plan.end(), [](const std::string& l) {
        return l.starts_with("SEARCH");
      });
      EXPECT_TRUE(by_key) << sql << "\n" << joined(plan);
      if (sql.find("_song_medias") != std::string::npos) {
        const bool by_index = std::any_of(plan.begin(), plan.end(), [](const std::string& l) {
          return l.find("USING INDEX _song_medias_song_id") != std::string::npos;
        });
        EXPECT_TRUE(by_index) << sql << "\n" << joined(plan);
      }
    }
    EXPECT_GT(checked, 0u);
  }
}

// Deleting a song row makes SQLite look for media rows that still refer to it. That
// check goes through the media index; the clearing deletes the media rows first, so
// the check meets none.
TEST_F(LookupPlans, TheDeleteOfSongsChecksTheMediaThroughTheIndexAfterTheMediaAreGone) {
  const auto run = statements_run(db(), [&] { ASSERT_TRUE(clear_library_tables(db())); });
  const auto at = [&](std::string_view sql) {
    return std::find(run.begin(), run.end(), sql) - run.begin();
  };
  ASSERT_LT(at("DELETE FROM _songs;"), static_cast<std::ptrdiff_t>(run.size()));
  EXPECT_LT(at("DELETE FROM _song_medias;"), at("DELETE FROM _songs;"));
  const auto plan = plan_of(db(), "DELETE FROM _songs;");
  std::size_t media_lines = 0;
  for (const std::string& line : plan) {
    if (line.find("_song_medias") == std::string::npos) continue;
    ++media_lines;
    EXPECT_NE(line.find("USING COVERING INDEX _song_medias_song_id"), std::string::npos)
        << joined(plan);
  }
  EXPECT_EQ(media_lines, 1u) << joined(plan);
}

}  // namespace
}  // namespace kovira::db::testing
