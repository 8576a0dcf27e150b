/*
 * Checks how requests and responses print as debug text, then sends real requests to a fixture's
 * song library. The batch store goes through the blocking runner, where answers and failures both
 * come back as a DbResponse. The last test runs each kind of request while another connection
 * holds the write turn and compares request_writes with what the request then does. That
 * comparison keeps the read/write classification in step with the executor.
 */
#include "kovira/db/runner.hpp"
#include "library_fixture.hpp"

#include <set>
#include <variant>

namespace kovira::db::testing {
namespace {

TEST(DebugTexts, RequestsAndResponsesOverLibraryRecords) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A request without fields prints as its bare name, one with a field puts it in parentheses, and
  // an empty list still shows as []. Strings are quoted and escaped: the three characters h"1
  // print as "h\"1".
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
  // An empty batch is a success that stored nothing, not an error.
  EXPECT_EQ(run_db_request(*pool_, DbRequest::InsertStoreSongs{}), DbResponse::Count{0});
  EXPECT_EQ(run_db_request(
                *pool_, DbRequest::InsertStoreSongs{{stored_song("A", "One", media_file("h1"))}}),
            DbResponse::Count{1});
  // This runner turns a missing row into the general error text, so the caller can't tell it from
  // other failures.
  EXPECT_EQ(run_db_request(*pool_, DbRequest::GetSongById{9999}), DbResponse::Error{"DB ERROR"});
  EXPECT_EQ(all_songs().size(), 1u);
}

// A request that writes runs as a write (PoolUse::write), which waits for the write
// turn holding no connection; one left out would run as short work and wait for the
// turn holding one. Each request runs here on a connection of its own while this
// thread holds the turn through another: one that writes is refused at once, as it
// asks for a second turn. One request of every kind.
TEST_F(Dispatch, EveryRequestThatWritesRunsAsAWrite) {
  using Q = DbRequest;
  std::vector<DbRequest> requests;
  requests.emplace_back(Q::Init{});
  requests.emplace_back(Q::UpdateSyncInfo{"sync", 1, std::nullopt});
  requests.emplace_back(Q::Healthcheck{});
  requests.emplace_back(Q::GetSongById{1});
  requests.emplace_back(Q::GetSongByHash{"h1"});
  requests.emplace_back(Q::GetSongsByName{"One"});
  requests.emplace_back(Q::GetAllSongsByArtistName{"A"});
  requests.emplace_back(Q::GetAllSongsByArtistId{1});
  requests.emplace_back(Q::GetAllSongs{});
  requests.emplace_back(Q::GetAllSongsOrderByArtist{});
  requests.emplace_back(Q::GetAllSongsOrderByTitle{});
  requests.emplace_back(Q::GetAllSonglists{});
  requests.emplace_back(Q::GetSonglistById{1});
  requests.emplace_back(Q::GetAllMediaPreviews{});
  requests.emplace_back(Q::GetAllSyncSongs{});
  // Writes in spite of its Get: it raises the stored sync count and answers the new value.
  requests.emplace_back(Q::GetIncrementSyncCount{});
  requests.emplace_back(Q::InsertSongs{});
  requests.emplace_back(Q::InsertSonglist{UpdateSonglist{std::nullopt, "list", {}, {}}});
  requests.emplace_back(Q::UpdateSonglist{UpdateSonglist{1, "list", {}, {}}});
  requests.emplace_back(Q::InsertStoreSong{stored_song("A", "Two", media_file("h2"))});
  requests.emplace_back(Q::InsertStoreSongs{{stored_song("A", "Three", media_file("h3"))}});
  requests.emplace_back(Q::UpdateSong{DbSongUpdate{1, "A", "One", "", "", "", ""}});
  requests.emplace_back(Q::UpdateSongs{});
  requests.emplace_back(Q::UpdateStoredSong{});
  requests.emplace_back(Q::UpdateStoredSongs{});
  requests.emplace_back(Q::ClearSongs{});
  requests.emplace_back(Q::GetAllSongsDirect{search_directive::None{}});
  requests.emplace_back(Q::GetKv{"k"});
  requests.emplace_back(Q::SetKv{"k", "v"});

  // Stored before the turn is taken, because storing is itself a write. Artist A, title One and
  // hash h1 are what the lookups above ask for.
  ASSERT_EQ(store({stored_song("A", "One", media_file("h1"))}), 1u);
  // Declared before the turn so that it is destroyed after it: the turn refers to this connection
  // until it ends.
  auto holder = conn();
  sqlite::WriteTurn turn(*holder);
  std::set<std::size_t> kinds;
  for (const DbRequest& request : requests) {
    SCOPED_TRACE(debug_text(request));
    kinds.insert(request.value.index());
    auto result = run(request);
    // Only the refusal counts as asking for the turn. A request that fails for another reason,
    // such as a key that isn't there, still counts as a read.
    const bool asked_for_the_turn =
        !result && result.error().fmt().find("already writes") != std::string::npos;
    // Fails in both directions: for a write classified as a read, and for a read classified as a
    // write.
    EXPECT_EQ(request_writes(request), asked_for_the_turn)
        << (result ? debug_text(*result) : result.error().fmt());
  }
  // The set holds variant positions, so a repeated kind counts once. A kind added to DbRequest but
  // not to the list above fails here.
  EXPECT_EQ(kinds.size(), std::variant_size_v<DbRequest::Variant>);
}

}  // namespace
}  // namespace kovira::db::testing
