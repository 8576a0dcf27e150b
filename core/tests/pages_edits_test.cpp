// The host console's library edits as they come in a request's payload, alone or
// as a list where one bad element fails the whole payload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovira/records/song_edit.hpp"
#include "protocol_test_support.hpp"

using namespace proto_test;
using kovira::DbSongUpdate;
using kovira::SongStoredUpdate;
using kovira::UpdateSonglist;
using K = kovira::json::ErrorKind;

TEST(PagesEdits, ListsAndRepeatedKeys) {
  // A complete element. It is put first in the failing lists below, so that the error must come
  // from the element after it and still refuse the whole list.
  const std::string row = R"({"id":3,"artist":"A","title":"T","album":"","year":"1999",)"
                          R"("track":"1","genre":"Pop"})";
  // Read once by hand because expect_reads tells only whether a text reads, not how many elements
  // came out. Two elements with the same id are both kept.
  auto rows = read_on<std::vector<DbSongUpdate>>(Road::text, "[" + row + "," + row + "]");
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(rows->size(), 2u);
  expect_reads<std::vector<DbSongUpdate>>(
      {
          {"[]"},
          {"[" + row + R"(,{"id":4,"artist":"A"}])", Road::both, K::MissingKey,
           "missing field `title`"},
          {"[" + row +
               R"(,{"id":3,"artist":"A","artist":"A","title":"T","album":"",)"
               R"("year":"1","track":"1","genre":"P"}])",
           Road::both, K::RepeatedKey, "duplicate field `artist`"},
          {R"({"id":3})", Road::both, K::WrongType, "expected a sequence"},
      },
      "UPDATE_SONGS");
  // An id alone is enough here, and title may be null. A negative id has the right type but is
  // OutOfRange, whereas a year given as a number is WrongType.
  expect_reads<std::vector<SongStoredUpdate>>(
      {
          {R"([{"id":1},{"id":2,"title":null,"annotations":["x"]}])"},
          {R"([{"id":1},{"id":-1}])", Road::both, K::OutOfRange},
          {R"([{"id":1,"year":1999}])", Road::both, K::WrongType},
      },
      "UPDATE_STORED_SONGS");
  // The repeated name is refused instead of letting the last one win, and one negative song id
  // fails the whole edit.
  expect_reads<UpdateSonglist>(
      {
          {R"({"name":"P","tags":[],"songs":[]})"},
          {R"({"name":"P","name":"Q"})", Road::both, K::RepeatedKey, "duplicate field `name`"},
          {R"({"name":"P","songs":[1,-2]})", Road::both, K::OutOfRange},
          {R"({"name":"P","tags":"a"})", Road::both, K::WrongType, "expected a sequence"},
          {R"({"name":"P","id":-1})", Road::both, K::OutOfRange},
      },
      "UPDATE_SONGLIST");
}
