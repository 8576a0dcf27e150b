/*
 * Checks the guest messages in both directions: each action is written to and read from its
 * type-and-payload JSON, and malformed input must fail with a particular error kind and message.
 * Tables of cases go to helpers from the test support header, which read along two roads: straight
 * from text, or from a value already held in memory. The two roads mostly agree, and the tables
 * mark where they differ. The payload records are then tested on their own, and the last test
 * checks that tokens stay masked in diagnostic output.
 */
#include <gtest/gtest.h>

#include "kovira/protocol/guest.hpp"
#include "protocol_test_support.hpp"

using namespace kovira::protocol;
using namespace proto_test;
using kovira::codec::debug;
using K = kovira::json::ErrorKind;

namespace {

// The list is in variant order and is quoted whole in the unknown-tag error. The order also gives
// the positions used below: NONE is 0, VOLUME is 6 and MESSAGE is 12.
const std::string kGuestTags =
    "`NONE`, `PLAY`, `PAUSE`, `STOP`, `NEXT`, `REQUEST_SNAPSHOT`, `VOLUME`, `REQUEST_SONG`, "
    "`REQUEST_SONG_NEXT`, `REQUESTED_NON_LIBRARY_SONG`, `JOIN`, `SEARCH`, `MESSAGE`";

// Builds the record whose JSON is kSongMsg below. The two must be changed together, or both
// request rows fail.
RequestSongMsg song_msg() {
  return {uuid(kIdA), "17", uuid(kIdB), uuid(kIdA), "for Ann"};
}

const std::string kSongMsg = R"({"index":")" + kIdA + R"(","songId":"17","roomId":")" + kIdB +
                             R"(","userId":")" + kIdA + R"(","note":"for Ann"})";

}  // namespace

// The alternative spellings in the table cover a null payload on a tag that carries none, the keys
// in swapped order, the two-element array form, and an unknown key placed between the known ones.
TEST(ProtocolGuest, EveryTagRoundTrips) {
  const std::string join = R"({"username":"ann","groupId":null,"joinCode":"ABCD","userId":"u1",)"
                           R"("token":null,"locId":")" +
                           kIdB + R"("})";
  const std::string non_lib = R"({"artistTitle":"A - T","note":null,"roomId":")" + kIdA +
                              R"(","userId":")" + kIdB + R"("})";
  // Absent optional values are written as null, while page and limit stay plain numbers.
  const std::string search =
      R"({"query":"love","artist":null,"filters":"f","page":2,"limit":20,"index":null})";
  const std::string message = R"({"message":"hi","destination":")" + kIdA + R"("})";
  expect_trips<GuestActions>(
      {
          {guest::None{}, R"({"type":"NONE"})", {R"({"type":"NONE","payload":null})"}},
          {guest::Play{}, R"({"type":"PLAY"})", {R"({"payload":null,"type":"PLAY"})"}},
          {guest::Pause{}, R"({"type":"PAUSE"})", {R"(["PAUSE",null])"}},
          {guest::Stop{}, R"({"type":"STOP"})"},
          {guest::Next{}, R"({"type":"NEXT"})"},
          {guest::RequestSnapshot{}, R"({"type":"REQUEST_SNAPSHOT"})"},
          {guest::Volume{40},
           R"({"type":"VOLUME","payload":40})",
           {R"({"payload":40,"type":"VOLUME"})", R"(["VOLUME",40])"}},
          {guest::RequestSong{song_msg()},
           R"({"type":"REQUEST_SONG","payload":)" + kSongMsg + "}",
           {R"({"payload":)" + kSongMsg + R"(,"extra":[1,{"a":null}],"type":"REQUEST_SONG"})"}},
          {guest::RequestSongNext{song_msg()},
           R"({"type":"REQUEST_SONG_NEXT","payload":)" + kSongMsg + "}"},
          {guest::RequestedNonLibrarySong{{"A - T", std::nullopt, uuid(kIdA), uuid(kIdB)}},
           R"({"type":"REQUESTED_NON_LIBRARY_SONG","payload":)" + non_lib + "}"},
          {guest::Join{{"ann", std::nullopt, "ABCD", "u1", std::nullopt, uuid(kIdB)}},
           R"({"type":"JOIN","payload":)" + join + "}"},
          {guest::Search{{"love", std::nullopt, "f", 2, 20, std::nullopt}},
           R"({"type":"SEARCH","payload":)" + search + "}"},
          {guest::Message{{"hi", uuid(kIdA)}}, R"({"type":"MESSAGE","payload":)" + message + "}"},
      },
      "GuestActions");
  // The two request tags carry the same record and stay apart.
  EXPECT_NE(GuestActions(guest::RequestSong{song_msg()}),
            GuestActions(guest::RequestSongNext{song_msg()}));
}

// A row gives the text, the road or roads to try, and for a refusal the error kind with a piece of
// its message. A row without an error kind must be read successfully.
TEST(ProtocolGuest, ReadingRules) {
  // The volume is an unsigned 8-bit number: 255 is read, 256 and -1 are out of range, and 50.0 has
  // the wrong type although it is whole. A numeric tag is a position, so 6 means VOLUME and 13 is
  // just past the last of the 13 tags. An array with a third element fails on both roads, but
  // differently: the held value knows its length, while the text reader meets an unexpected
  // character and reports a syntax error.
  expect_reads<GuestActions>(
      {
          {R"({"type":"NEXT","payload":{}})", Road::both, K::WrongType, "unit variant"},
          {R"({"type":"NEXT","payload":5})", Road::both, K::WrongType},
          {R"({"type":"VOLUME","payload":255})"},
          {R"({"type":"VOLUME","payload":256})", Road::both, K::OutOfRange, "expected u8"},
          {R"({"type":"VOLUME","payload":-1})", Road::both, K::OutOfRange, "expected u8"},
          {R"({"type":"VOLUME","payload":"50"})", Road::both, K::WrongType, "expected u8"},
          {R"({"type":"VOLUME","payload":50.0})", Road::both, K::WrongType},
          {R"({"type":"VOLUME"})", Road::both, K::MissingKey, "missing field `payload`"},
          {R"({"type":"JOIN"})", Road::both, K::MissingKey, "missing field `payload`"},
          {R"({"payload":10})", Road::both, K::MissingKey, "missing field `type`"},
          {R"({"type":"NEXT","type":"NEXT"})", Road::both, K::RepeatedKey,
           "duplicate field `type`"},
          {R"({"type":"VOLUME","payload":1,"payload":1})", Road::both, K::RepeatedKey,
           "duplicate field `payload`"},
          // A position in place of the tag reads only from a held value.
          {R"({"type":6,"payload":10})", Road::held},
          {R"({"type":6,"payload":10})", Road::text, K::WrongType},
          {R"({"type":13,"payload":10})", Road::held, K::OutOfRange, "variant index 0 <= i < 13"},
          {R"([6,10])", Road::held},
          {R"({"type":"REQUEST_SNAPSHOTS"})", Road::both, K::UnknownTag,
           "unknown variant `REQUEST_SNAPSHOTS`, expected one of " + kGuestTags},
          {R"({"type":"request_snapshot"})", Road::both, K::UnknownTag, kGuestTags},
          {R"({"type":true})", Road::both, K::WrongType},
          {R"(["NEXT"])", Road::both, K::WrongLength, "invalid length 1"},
          {R"(["NEXT",null,null])", Road::held, K::WrongLength},
          {R"(["NEXT",null,null])", Road::text, K::Syntax},
          {R"("NEXT")", Road::both, K::WrongType, "adjacently tagged enum GuestActions"},
      },
      "GuestActions");
}

TEST(ProtocolGuest, PayloadRecords) {
  // Starts with the quote that closes the value before it, so the texts below deliberately leave
  // their last string open.
  const std::string loc = R"(","locId":")" + kIdB + R"("})";
  // The group, user and token may be missing from an object, but in an array each position counts:
  // five elements are refused although the sixth is all that is lacking. The snake-case name
  // `loc_id` is treated as unknown, so `locId` is reported as missing.
  expect_reads<GuestJoinMsg>(
      {
          {R"({"username":"ann","joinCode":"ABCD)" + loc},
          {R"({"username":"ann","joinCode":"ABCD","loc_id":")" + kIdB + R"("})", Road::both,
           K::MissingKey, "missing field `locId`"},
          {R"({"joinCode":"ABCD)" + loc, Road::both, K::MissingKey, "missing field `username`"},
          {R"(["ann",null,"ABCD",null,null])", Road::both, K::WrongLength,
           "expected struct GuestJoinMsg with 6 elements"},
      },
      "GuestJoinMsg");
  // Reading a short object and writing it again shows that omitted optional members come back as
  // explicit nulls, in member order.
  auto join = read_on<GuestJoinMsg>(Road::held, R"({"username":"ann","joinCode":"ABCD)" + loc);
  ASSERT_TRUE(join);
  EXPECT_EQ(kovira::codec::to_json(*join),
            R"({"username":"ann","groupId":null,"joinCode":"ABCD","userId":null,"token":null,)"
            R"("locId":")" +
                kIdB + R"("})");

  // Works like `loc`: it first closes the song id's string and then adds the room and user.
  const std::string ids = R"(","roomId":")" + kIdB + R"(","userId":")" + kIdA + R"("})";
  // In the row with a numeric song id, `substr(1)` drops that leading quote so that 17 stays a
  // bare number; with the quote in place the text would be broken JSON and the wrong error would
  // be tested.
  expect_reads<RequestSongMsg>(
      {
          {R"({"index":"67e5504410b1426f9247bb680e5fe0c8","songId":"17)" + ids},
          {R"({"index":"nope","songId":"17)" + ids, Road::both, K::BadUuid},
          {R"({"index":")" + kIdA + R"(","songId":17)" + ids.substr(1), Road::both, K::WrongType},
          {R"({"index":")" + kIdA + R"(","songId":"17","roomId":")" + kIdB + R"("})", Road::both,
           K::MissingKey, "missing field `userId`"},
      },
      "RequestSongMsg");
  // A UUID in upper case without hyphens is accepted and written back in the usual lower-case,
  // hyphenated form.
  auto short_index = kovira::codec::read_json<RequestSongMsg>(
      R"({"index":"67E5504410B1426F9247BB680E5FE0C8","songId":"17)" + ids);
  ASSERT_TRUE(short_index);
  // The closing brace is cut off `ids` so that the null note can follow as the last key.
  EXPECT_EQ(kovira::codec::to_json(*short_index), R"({"index":")" + kIdA + R"(","songId":"17)" +
                                                      ids.substr(0, ids.size() - 1) +
                                                      R"(,"note":null})");

  // Only `query` is required, and it may be empty but not null. A page of -1 is a number of the
  // right type outside the range, whereas 1.5 is the wrong type, so the two give different error
  // kinds.
  expect_reads<ClientSearchParams>(
      {
          {R"({"query":""})"},
          {R"({"query":null})", Road::both, K::WrongType, "expected a string"},
          {R"({"query":"a","page":-1})", Road::both, K::OutOfRange, "expected u64"},
          {R"({"query":"a","page":1.5})", Road::both, K::WrongType, "floating point"},
          {R"({"query":"a","index":"x"})", Road::both, K::BadUuid},
          {R"({"artist":"a"})", Road::both, K::MissingKey, "missing field `query`"},
      },
      "ClientSearchParams");
  // The array form fills the message first and the destination second.
  expect_reads<TextMessage>(
      {
          {R"({"message":"hi"})", Road::both, K::MissingKey, "missing field `destination`"},
          {R"(["hi",")" + kIdA + R"("])"},
      },
      "TextMessage");
  expect_reads<RequestedNonLibrarySongMsg>(
      {
          {R"({"note":"x","roomId":")" + kIdA + R"(","userId":")" + kIdA + R"("})", Road::both,
           K::MissingKey, "missing field `artistTitle`"},
      },
      "RequestedNonLibrarySongMsg");
}

TEST(ProtocolGuest, SearchResult) {
  // The title contains quotes to check escaping. The song's index is passed as plain text here,
  // not as a parsed UUID.
  ClientSearchResponse r{{{kIdA, 7, "Song \"A\"", "Band"}}, "so"};
  const std::string text = R"({"songs":[{"index":")" + kIdA +
                           R"(","id":7,"title":"Song \"A\"","artist":"Band"}],"query":"so"})";
  expect_trips<ClientSearchResponse>({{r, text}, {{{}, ""}, R"({"songs":[],"query":""})"}},
                                     "ClientSearchResponse");
  // 4294967296 is one more than an unsigned 32-bit number can hold. The index "x" draws no UUID
  // error, since this record keeps it as a string.
  expect_reads<ClientSearchSong>(
      {
          {R"({"index":"x","id":4294967296,"title":"t","artist":"a"})", Road::both, K::OutOfRange,
           "expected u32"},
          {R"({"index":"x","id":1,"title":"t","artist":null})", Road::both, K::WrongType},
          {R"({"id":1,"title":"t","artist":"a"})", Road::both, K::MissingKey,
           "missing field `index`"},
      },
      "ClientSearchSong");
  expect_reads<ClientSearchResponse>(
      {{R"({"songs":[]})", Road::both, K::MissingKey, "missing field `query`"}},
      "ClientSearchResponse");
}

TEST(ProtocolGuest, DiagnosticForms) {
  // The token is masked but the join code and user id are printed in full. The wrapper Some shows
  // that a token was given.
  GuestActions with_token = guest::Join{{"ann", "g", "ABCD", "u1", "tok-secret-1", uuid(kIdB)}};
  EXPECT_EQ(debug(with_token),
            "Join(GuestJoinMsg { username: \"ann\", group_id: Some(\"g\"), join_code: \"ABCD\", "
            "user_id: Some(\"u1\"), token: Some(***), loc_id: " +
                kIdB + " })");
  GuestActions without =
      guest::Join{{"ann", std::nullopt, "ABCD", std::nullopt, std::nullopt, uuid(kIdB)}};
  // An absent token prints as None and not as a mask, so a log can tell the two cases apart.
  EXPECT_NE(debug(without).find("token: None"), std::string::npos) << debug(without);
  // An action with a payload prints it in parentheses; one without prints just its name.
  EXPECT_EQ(debug(GuestActions(guest::Volume{40})), "Volume(40)");
  EXPECT_EQ(debug(GuestActions(guest::RequestSnapshot{})), "RequestSnapshot");
}
