/*
 * Checks how song lists are stored and read back: first the plain conversion of tags to and from
 * one comma-separated text, then the insert, update and read requests against a database. The
 * fixture stores two songs and keeps their ids, so that lists can name real songs. Requests go
 * through run; lists_of and by_id unwrap the replies, report a failed request and then hand back
 * an empty value. Insert and update answer with lists that carry no songs, so a list's songs are
 * checked by a second read through by_id. Some tests write to the tables directly between
 * requests, to set timestamps or nulls that the assertions depend on.
 */
#include "library_fixture.hpp"

namespace kovira::db::testing {
namespace {

using Tags = std::vector<std::string>;

// The comma is the separator, so a comma inside a tag is written as a space: "a,b" is stored and
// read back as "a b". Empty pieces vanish on reading, while spaces around a tag stay. An absent
// tag list and an empty one give the same empty text, so reading cannot tell them apart.
TEST(SonglistTags, TextForm) {
  struct Case {
    std::optional<Tags> tags;
    std::string text;
    Tags read_back;
  };
  const std::vector<Case> cases{
      {std::nullopt, "", {}},
      {Tags{}, "", {}},
      {Tags{"rock", "pop", "a,b"}, "rock,pop,a b", {"rock", "pop", "a b"}},
      {Tags{"x", "", "y"}, "x,,y", {"x", "y"}},
      {Tags{" padded ", ","}, " padded , ", {" padded ", " "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(songlist_tags_text(c.tags), c.text);
    EXPECT_EQ(songlist_tags_from_text(c.text), c.read_back) << c.text;
  }
  // Leading, doubled and trailing commas each leave an empty piece, and none of them becomes a
  // tag.
  EXPECT_EQ(songlist_tags_from_text(",,a,"), (Tags{"a"}));
}

class Songlists : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    store({stored_song("A", "One", media_file("h1")), stored_song("B", "Two", media_file("h2"))});
    // The ids are looked up by title, so the tests do not depend on how the database numbers its
    // rows.
    one_ = static_cast<std::uint64_t>(scalar("SELECT id FROM _songs WHERE title = 'One'"));
    two_ = static_cast<std::uint64_t>(scalar("SELECT id FROM _songs WHERE title = 'Two'"));
  }

  std::vector<Songlist> lists_of(const DbResult<DbResponse>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    // EXPECT_TRUE does not end the test, so a failed or unexpected reply must return here before
    // the reply is unwrapped.
    if (!r || !r->is<DbResponse::Songlists>()) return {};
    return r->get_if<DbResponse::Songlists>()->lists;
  }

  Songlist by_id(std::uint64_t id) {
    auto r = run(DbRequest::GetSonglistById{id});
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    if (!r || !r->is<DbResponse::Songlist>()) return {};
    return r->get_if<DbResponse::Songlist>()->list;
  }

  std::vector<std::uint32_t> song_ids(const Songlist& list) {
    std::vector<std::uint32_t> ids;
    // An absent list of songs gives no ids, just as an empty one does. A test that must tell the
    // two apart compares the songs field itself.
    for (const auto& s : list.songs.value_or(std::vector<SongStored>{})) ids.push_back(s.id);
    return ids;
  }

  std::uint64_t one_ = 0, two_ = 0;
};

TEST_F(Songlists, InsertStoresTheListAndItsSongs) {
  EXPECT_EQ(*run(DbRequest::GetAllSonglists{}), DbResponse::Songlists{});
  // The payload's id is not the new list's id.
  auto r = run(DbRequest::InsertSonglist{
      UpdateSonglist{7, "Party", Tags{"fun", "a,b"}, std::vector<std::uint64_t>{two_, one_}}});
  auto lists = lists_of(r);
  ASSERT_EQ(lists.size(), 1u);
  const Songlist& made = lists[0];
  EXPECT_EQ(made.name, "Party");
  EXPECT_EQ(made.tags, (Tags{"fun", "a b"}));
  EXPECT_EQ(made.created_at, made.updated_at);
  EXPECT_GT(made.created_at, 0u);
  // The reply to an insert leaves the songs out, even for a list that has some.
  EXPECT_FALSE(made.songs.has_value());

  const Songlist read = by_id(made.id);
  EXPECT_EQ(read.name, "Party");
  // The songs come back in the order the request gave them, second song first, and not in the
  // order they were stored.
  EXPECT_EQ(song_ids(read), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(two_),
                                                        static_cast<std::uint32_t>(one_)}));
  EXPECT_EQ(read.songs->at(0).title, "Two");
  EXPECT_EQ(read.songs->at(0).artist_name, "B");
  // Both songs were stored with a media file, yet the songs inside a list come without their
  // media.
  EXPECT_FALSE(read.songs->at(0).media.has_value());

  // Without songs or tags: an empty, present list of songs and no tags.
  auto bare = lists_of(run(DbRequest::InsertSonglist{UpdateSonglist{std::nullopt, "Bare"}}));
  // The reply to an insert holds the lists stored earlier as well, so the new one is the second
  // entry.
  ASSERT_EQ(bare.size(), 2u);
  const Songlist empty = by_id(bare[1].id);
  EXPECT_EQ(empty.tags, Tags{});
  EXPECT_EQ(empty.songs, std::vector<SongStored>{});
}

TEST_F(Songlists, ASongIdThatNamesNoSongRefusesTheList) {
  auto r = run(DbRequest::InsertSonglist{
      UpdateSonglist{std::nullopt, "Bad", std::nullopt, std::vector<std::uint64_t>{one_, 9999}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbErrors::ConstraintViolation());
  // The first id names a real song, so a refusal must also leave nothing of the valid part behind:
  // neither the list's row nor its first song.
  EXPECT_EQ(scalar("SELECT count(*) FROM _songlist"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM _songlist_songs"), 0);
}

TEST_F(Songlists, UpdateChangesTheListAndReplacesItsSongs) {
  auto made = lists_of(run(DbRequest::InsertSonglist{
      UpdateSonglist{std::nullopt, "L", Tags{"t"}, std::vector<std::uint64_t>{one_}}}));
  ASSERT_EQ(made.size(), 1u);
  const std::uint64_t id = made[0].id;
  // A known old time makes the next checks independent of the clock: an update must keep
  // created_at at 5 and move updated_at past it.
  db().execute("UPDATE _songlist SET created_at = 5, updated_at = 5");

  // Absent songs leave the list's songs as they are.
  auto renamed =
      lists_of(run(DbRequest::UpdateSonglist{UpdateSonglist{id, "Renamed", Tags{"x", "y"}}}));
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].name, "Renamed");
  EXPECT_EQ(renamed[0].tags, (Tags{"x", "y"}));
  EXPECT_EQ(renamed[0].created_at, 5u);
  EXPECT_GT(renamed[0].updated_at, 5u);
  EXPECT_EQ(song_ids(by_id(id)), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(one_)}));

  // Given songs replace them, an empty list included.
  ASSERT_TRUE(run(DbRequest::UpdateSonglist{
      UpdateSonglist{id, "Renamed", std::nullopt, std::vector<std::uint64_t>{two_, two_}}}));
  // A song named twice is kept twice, so a list's songs are a sequence and not a set.
  EXPECT_EQ(song_ids(by_id(id)), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(two_),
                                                             static_cast<std::uint32_t>(two_)}));
  ASSERT_TRUE(run(DbRequest::UpdateSonglist{
      UpdateSonglist{id, "Renamed", std::nullopt, std::vector<std::uint64_t>{}}}));
  EXPECT_EQ(song_ids(by_id(id)), std::vector<std::uint32_t>{});

  // A missing song keeps the list as it was.
  auto bad = run(DbRequest::UpdateSonglist{
      UpdateSonglist{id, "Broken", std::nullopt, std::vector<std::uint64_t>{9999}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), DbErrors::ConstraintViolation());
  // The refused update carried a new name along with the missing song. The old name shows that no
  // part of it was applied.
  EXPECT_EQ(by_id(id).name, "Renamed");
}

TEST_F(Songlists, UpdateFailures) {
  auto made = lists_of(run(DbRequest::InsertSonglist{UpdateSonglist{std::nullopt, "Keep"}}));
  ASSERT_EQ(made.size(), 1u);

  LogCapture log;
  // An update without an id still gives a successful result, whose response is an Error message.
  // That is why the result is dereferenced here, while the cases below look at its error.
  EXPECT_EQ(*run(DbRequest::UpdateSonglist{UpdateSonglist{std::nullopt, "No id"}}),
            DbResponse::Error{"no id for songlist update"});
  EXPECT_NE(log.text().find("debug no id for songlist update"), std::string::npos);

  auto missing = run(DbRequest::UpdateSonglist{UpdateSonglist{made[0].id + 100, "Ghost"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), DbErrors::NotFound());
  // The largest unsigned 64-bit number does not fit the signed integers SQLite stores. It is
  // reported as Other, apart from the NotFound of an id that is merely unused.
  EXPECT_EQ(run(DbRequest::UpdateSonglist{UpdateSonglist{~0ull, "Huge"}}).error().kind(),
            DbErrors::Kind::Other);
  EXPECT_EQ(lists_of(run(DbRequest::GetAllSonglists{}))[0].name, "Keep");
}

TEST_F(Songlists, ReadingLists) {
  db().execute_batch(R"sql(
    INSERT INTO _songlist (id, name, tags, created_at, updated_at) VALUES (3, 'No tags', NULL, 1, 2);
  )sql");
  LogCapture log;
  // Null tags are read as no tags and logged as an error, but the list is still returned.
  const Songlist expected{3, "No tags", {}, 1, 2};
  EXPECT_EQ(lists_of(run(DbRequest::GetAllSonglists{})), std::vector<Songlist>{expected});
  EXPECT_NE(log.text().find("error error getting tags: "), std::string::npos);

  EXPECT_EQ(run(DbRequest::GetSonglistById{4}).error(), DbErrors::NotFound());
  EXPECT_EQ(run(DbRequest::GetSonglistById{~0ull}).error().kind(), DbErrors::Kind::Other);

  // A null name is treated more strictly than null tags: it fails the whole request.
  db().execute("UPDATE _songlist SET name = NULL");
  EXPECT_EQ(run(DbRequest::GetAllSonglists{}).error().kind(), DbErrors::Kind::Other);
}

}  // namespace
}  // namespace kovira::db::testing
