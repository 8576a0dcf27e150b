// The library's state that listings are made for: every write of the songs or their
// media moves it on, whichever way it comes (the requests, the scanner's store in
// batches, the clearing), and nothing else does.
#include "kovira/db/library_state.hpp"
#include "kovira/db/runner.hpp"
#include "library_fixture.hpp"

namespace kovira::db::testing {
namespace {

struct StateCase {
  const char* name;
  std::function<void(Connection&)> act;
  bool moves;
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

std::vector<SongStored> two_songs() {
  return {stored_song("A", "One", media_file("h1")), stored_song("B", "Two", media_file("h2"))};
}

class LibraryStateTest : public LibraryTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(LibraryStateTest, MovesOnWithEveryWriteOfTheSongs) {
  const StateCase& c = GetParam();
  ASSERT_EQ(store(two_songs()), 2u);
  const LibraryState before = LibraryState::of(db());
  EXPECT_TRUE(before.current());
  c.act(db());
  EXPECT_EQ(before.current(), !c.moves);
  // A state taken now is current until the next write.
  EXPECT_TRUE(LibraryState::of(db()).current());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryStateTest,
    ::testing::Values(
        StateCase{"a stored batch",
                  [](Connection& c) {
                    ASSERT_TRUE(insert_store_songs(
                        c, {stored_song("C", "Three", media_file("h3"))}));
                  },
                  true},
        StateCase{"the scanner's batches",
                  [](Connection& c) {
                    std::vector<std::vector<SongStored>> batches{
                        {stored_song("D", "Four", media_file("h4"))}};
                    ASSERT_TRUE(insert_store_batches(c, batches, {}));
                  },
                  true},
        StateCase{"one stored song",
                  [](Connection& c) {
                    ASSERT_TRUE(insert_store_song(c, stored_song("E", "Five", media_file("h5"))));
                  },
                  true},
        StateCase{"a refused song",
                  [](Connection& c) {
                    EXPECT_FALSE(insert_store_song(c, stored_song("A", "One", media_file("h1"))));
                  },
                  true},
        StateCase{"scanned songs",
                  [](Connection& c) {
                    SongScanned s;
                    s.artist = "F";
                    s.title = "Six";
                    s.path = "/music/h6.mp3";
                    s.filename = "h6.mp3";
                    s.hash = "h6";
                    ASSERT_TRUE(insert_songs(c, {s}));
                  },
                  true},
        StateCase{"an edit",
                  [](Connection& c) {
                    SongStoredUpdate u;
                    u.id = 1;
                    u.title = "Renamed";
                    ASSERT_TRUE(build_song_update_query(c, {u}));
                  },
                  true},
        StateCase{"a legacy edit",
                  [](Connection& c) {
                    DbSongUpdate u;
                    u.id = 2;
                    u.title = "Renamed";
                    ASSERT_TRUE(update_songs(c, {u}));
                  },
                  true},
        StateCase{"the clearing", [](Connection& c) { ASSERT_TRUE(clear_library_tables(c)); },
                  true},
        StateCase{"a listing",
                  [](Connection& c) {
                    ASSERT_TRUE(stored_songs(c, SongOrder::ByArtist));
                  },
                  false},
        StateCase{"a setting",
                  [](Connection& c) {
                    ASSERT_TRUE(execute_db_request(c, DbRequest::SetKv{"k", "v"}));
                  },
                  false}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// A listing on the pool reports the state it read: current until a write of its
// database, and a write of another database leaves it.
TEST_F(LibraryTest, AListingReportsTheStateItReadOfItsOwnDatabase) {
  ASSERT_EQ(store(two_songs()), 2u);
  std::string out;
  std::optional<LibraryState> handed;
  const ListingOutcome listed = run_listing(*pool_, DbRequest::GetAllSongs{}, out, {},
                                            [&](const LibraryState& s) { handed = s; });
  ASSERT_EQ(listed.end, ListingOutcome::End::written);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->version(), listed.state.version());
  EXPECT_TRUE(listed.state.current());

  TempDir elsewhere;
  auto other = open_db_pool(elsewhere.file("zdevdb"), short_options());
  ASSERT_TRUE(other);
  {
    auto c = other->get();
    ASSERT_TRUE(execute_db_request(**c, DbRequest::Init{"zdevdb"}));
    ASSERT_TRUE(insert_store_songs(**c, two_songs()));
  }
  EXPECT_TRUE(listed.state.current());
  ASSERT_EQ(store({stored_song("C", "Three", media_file("h3"))}), 1u);
  EXPECT_FALSE(listed.state.current());
}

// A commit of another program to the file (here a connection that writes without this
// process's count, as the `sqlite3` shell does) is seen once the file's change counter
// is read again: the state taken before it passes, and one taken after is current.
TEST_F(LibraryTest, AnotherProgramsCommitIsSeenWhenTheFileIsLookedAt) {
  ASSERT_EQ(store(two_songs()), 2u);
  const LibraryState before = LibraryState::of(db());
  EXPECT_TRUE(before.look());
  {
    auto other = open_db_pool(dir_.file("zdevdb"), short_options(1));
    ASSERT_TRUE(other) << other.error();
    auto c = other->get();
    ASSERT_TRUE(c);
    (*c)->execute("UPDATE _songs SET title = 'Changed elsewhere'");
  }
  EXPECT_FALSE(before.look());
  EXPECT_FALSE(before.current());
  EXPECT_TRUE(LibraryState::of(db()).look());
}

}  // namespace
}  // namespace kovira::db::testing
