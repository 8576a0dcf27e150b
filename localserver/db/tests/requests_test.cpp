#include "kovira/db/runner.hpp"
#include "library_fixture.hpp"

namespace kovira::db::testing {
namespace {

TEST(DebugTexts, RequestsAndResponsesOverLibraryRecords) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases{
      {debug_text(DbRequest::GetSongById{3}), "GetSongById(3)"},
      {debug_text(DbRequest::GetSongByHash{"h\"1"}), R"(GetSongByHash("h\"1"))"},
      {debug_text(DbRequest::GetAllSongs{}), "GetAllSongs"},
      {debug_text(DbRequest::GetSonglistById{2}), "GetSonglistById(2)"},
      {debug_text(DbRequest::GetAllSongsDirect{search_directive::TitleName{"a"}}),
       R"(GetAllSongsDirect(TitleName("a")))"},
      {debug_text(DbRequest::GetAllSongsDirect{search_directive::NewSongType{}}),
       "GetAllSongsDirect(NewSongType)"},
      {debug_text(DbRequest::UpdateSong{DbSongUpdate{1, "a", "t", "", "1990", "", ""}}),
       R"(UpdateSong(DbSongUpdate { id: 1, artist: "a", title: "t", album: "", year: "1990", )"
       R"(track: "", genre: "" }))"},
      {debug_text(DbRequest::InsertStoreSongs{}), "InsertStoreSongs([])"},
      {debug_text(
           DbResponse::InsertedSongs{{insert_result::Inserted{9, "/a"}, insert_result::Exists{"/b"},
                                      insert_result::Error{"Error inserting song"}}}),
       R"(InsertedSongs([Inserted { id: 9, path: "/a" }, Exists { path: "/b" }, )"
       R"(Error("Error inserting song")]))"},
      {debug_text(DbResponse::Songlists{}), "Songlists([])"},
      {debug_text(DbResponse::StoredSongs{}), "StoredSongs([])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

class Dispatch : public LibraryTest {};

TEST_F(Dispatch, TheBatchStoreThroughTheBlockingRunner) {
  EXPECT_EQ(run_db_request(*pool_, DbRequest::InsertStoreSongs{}), DbResponse::Count{0});
  EXPECT_EQ(run_db_request(
                *pool_, DbRequest::InsertStoreSongs{{stored_song("A", "One", media_file("h1"))}}),
            DbResponse::Count{1});
  EXPECT_EQ(run_db_request(*pool_, DbRequest::GetSongById{9999}), DbResponse::Error{"DB ERROR"});
  EXPECT_EQ(all_songs().size(), 1u);
}

}  // namespace
}  // namespace kovira::db::testing
