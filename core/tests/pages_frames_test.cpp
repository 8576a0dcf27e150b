// The parts of the pages' request frames: the request tags, the search directive,
// the session message inside an envelope as the host console and the player send
// it, paging and the small value readers.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kovira/pages/request_action.hpp"
#include "kovira/pages/search.hpp"
#include "kovira/relay/frames.hpp"
#include "kovira/records/page.hpp"
#include "protocol_test_support.hpp"

using namespace kovira::protocol;
using namespace proto_test;
using kovira::Pagenation;
using kovira::codec::read_json;
using kovira::codec::to_json;
using kovira::pages::RequestActionTag;
using kovira::pages::SearchDirectives;
using kovira::relay::ClientRequest;
using K = kovira::json::ErrorKind;

namespace {

// The request tags in their fixed order, as the host console sends them.
const std::vector<std::string> kRequestTags = {
    "JOIN",
    "DISCONNECT",
    "ACK",
    "CLOUD_CONNECT",
    "SET_SHOULD_CONNECT_CLOUD",
    "SYNC",
    "GET_START_DUMP",
    "UPDATE_USER_PREFS",
    "UPDATE_LOCAL_PASSCODE",
    "GET_LOGIN_CB_URL",
    "CLEAR_APP_TOKEN",
    "CLEAR_CLOUD_SONGS",
    "CLEAR_LIBRARY",
    "GET_LOCAL_ADDRESS",
    "GET_HOME_DIR",
    "GET_DIR_INFO",
    "LIST_DIR",
    "GET_LETTER_DRIVES",
    "SCAN_DIR",
    "GET_SCANS_UPDATE",
    "CANCEL_SCAN_DIR",
    "CLEAR_SCAN_DIR",
    "GET_SONG_BY_ID",
    "GET_SONG_BY_HASH",
    "GET_SONGS_BY_NAME",
    "GET_ALL_SONGS_BY_ARTIST_NAME",
    "GET_ALL_SONGS_BY_ARTIST_ID",
    "GET_ALL_SONGS",
    "GET_ALL_SONGS_ORDER_BY_ARTIST",
    "GET_ALL_SONGS_ORDER_BY_TITLE",
    "GET_ALL_SONGS_DIRECT",
    "GET_SONGLISTS",
    "GET_SONGLIST_BY_ID",
    "INSERT_SONGLIST",
    "UPDATE_SONGLIST",
    "GENERATE_BACKUP_FILE",
    "PARSE_BACK_FILE",
    "PARSE_CSV",
    "UPDATE_SONG",
    "UPDATE_SONGS",
    "UPDATE_STORED_SONG",
    "UPDATE_STORED_SONGS",
    "CLOUD_ACTION",
};

// Adds the quotes without escaping anything, so it suits only text free of quotes, backslashes and
// control characters, such as the tags and ids passed to it here.
std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// Puts depth opening brackets before depth closing ones, so nested_arrays(3) gives [[[]]] and adds
// exactly depth levels to the text around it. The count must not be negative, because the cast
// would turn it into a huge size.
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

}  // namespace

TEST(PagesRequestTag, EveryTagInOrder) {
  // Stops the test on a mismatch because the loop casts each index to a tag: a longer table would
  // cast past the last tag, and a shorter one would leave the last tags unchecked.
  ASSERT_EQ(kRequestTags.size(), kovira::pages::kRequestActionTagCount);
  // Grows into the tag list as the reader prints it in its unknown-variant message, so one row
  // below can compare all the tags and their order at once.
  std::string list;
  for (std::size_t i = 0; i < kRequestTags.size(); ++i) {
    // The position in the table is the enum's value. An entry added in the middle of only one of
    // the two lists shifts every later pair and makes them fail from there on.
    const auto tag = static_cast<RequestActionTag>(i);
    const std::string& text = kRequestTags[i];
    EXPECT_EQ(kovira::pages::request_action_tag_text(tag), text);
    // A tag has two spellings, the bare string "SYNC" and the object {"SYNC":null}, and both must
    // give the same tag.
    for (const std::string& form : {quoted(text), "{" + quoted(text) + ":null}"}) {
      auto got = read_json<RequestActionTag>(form);
      // This has to be fatal, since the next line dereferences the result and a failed read holds
      // no value.
      ASSERT_TRUE(got) << form << " -> " << got.error().to_string();
      EXPECT_EQ(*got, tag) << form;
    }
    // The separator goes in front of each tag but the first, which leaves no trailing comma to
    // break the comparison with the message.
    list += (i ? ", `" : "`") + text + "`";
  }
  // 27 is the position of GET_ALL_SONGS counted from zero, yet a number read from text is refused.
  // The object form needs exactly one member, so both {} and a two-member object fail. Matching is
  // by exact spelling: lower case is unknown, and so is PARSE_BACKUP_FILE, because the vocabulary
  // has PARSE_BACK_FILE.
  expect_reads<RequestActionTag>(
      {
          // Read from the frame's text: no position, no {} for the null.
          {"27", Road::text, K::WrongType, "expected string or map"},
          {R"({"GET_ALL_SONGS":{}})", Road::text, K::WrongType},
          {R"({"GET_ALL_SONGS":null,"SYNC":null})", Road::text, K::WrongType,
           "map with a single key"},
          {"{}", Road::text, K::WrongType, "map with a single key"},
          {R"("get_all_songs")", Road::text, K::UnknownTag,
           "unknown variant `get_all_songs`, expected one of " + list},
          {R"("PARSE_BACKUP_FILE")", Road::text, K::UnknownTag},
          {"null", Road::text, K::WrongType},
      },
      "RequestActionTag");
}

TEST(PagesSearchDirectives, WireForm) {
  using namespace kovira::pages::search_directive;
  // The variant's name stands under "type" and its data under "payload". Variants without data are
  // written with no payload, but a null one reads the same. The other spellings in the rows show
  // the tag as a one-member object, the two-element array with the tag first, the payload ahead of
  // the type, and an unknown key that is skipped.
  expect_trips<SearchDirectives>(
      {
          {None{}, R"({"type":"NONE"})", {R"({"type":"NONE","payload":null})"}},
          {ByArtist{}, R"({"type":"BY_ARTIST"})", {R"({"type":{"BY_ARTIST":null}})"}},
          {ArtistName{"Abba"},
           R"({"type":"ARTIST_NAME","payload":"Abba"})",
           {R"(["ARTIST_NAME","Abba"])"}},
          {ArtistId{42},
           R"({"type":"ARTIST_ID","payload":42})",
           {R"({"payload":42,"x":[{}],"type":"ARTIST_ID"})"}},
          {ByTitle{}, R"({"type":"BY_TITLE"})"},
          {TitleName{"SOS"},
           R"({"type":"TITLE_NAME","payload":"SOS"})",
           {R"({"payload":"SOS","type":"TITLE_NAME"})"}},
          {NewSongType{}, R"({"type":"NEW_SONG_TYPE"})", {R"(["NEW_SONG_TYPE",null])"}},
      },
      "SearchDirectives");
  // For an artist id, -1 is an integer outside the range and gives OutOfRange, while 1.0 and "42"
  // are not integers at all and give WrongType. Rows without an error kind are expected to read.
  // The two roads differ on purpose in places: {"BY_TITLE":{}} and a numeric tag at the head of
  // the array pass from a held value and fail from text.
  expect_reads<SearchDirectives>(
      {
          {R"({"type":"ARTIST_NAME"})", Road::both, K::MissingKey, "missing field `payload`"},
          {R"({"payload":"a"})", Road::both, K::MissingKey, "missing field `type`"},
          {R"({"type":"NONE","payload":5})", Road::both, K::WrongType},
          {R"({"type":"ARTIST_ID","payload":"42"})", Road::both, K::WrongType},
          {R"({"type":"ARTIST_ID","payload":-1})", Road::both, K::OutOfRange},
          {R"({"type":"ARTIST_ID","payload":1.0})", Road::both, K::WrongType},
          {R"({"type":"TITLE_NAME","payload":null})", Road::both, K::WrongType},
          {R"({"type":"NONE","type":"NONE"})", Road::both, K::RepeatedKey,
           "duplicate field `type`"},
          {R"({"type":"TITLE_NAME","payload":"a","payload":"b"})", Road::both, K::RepeatedKey,
           "duplicate field `payload`"},
          {R"({"type":"none"})", Road::both, K::UnknownTag,
           "expected one of `NONE`, `BY_ARTIST`, `ARTIST_NAME`, `ARTIST_ID`, `BY_TITLE`, "
           "`TITLE_NAME`, `NEW_SONG_TYPE`"},
          {R"({"type":{"BY_TITLE":{}}})", Road::held},
          {R"({"type":{"BY_TITLE":{}}})", Road::text, K::WrongType},
          // A position stands for the tag only first in the array form of a held value.
          {R"([3,7])", Road::held},
          {R"([3,7])", Road::text, K::WrongType},
          {R"({"type":3,"payload":7})", Road::both, K::WrongType, "string or map"},
          {R"([7,null])", Road::held, K::OutOfRange, "variant index 0 <= i < 7"},
          {R"("NONE")", Road::both, K::WrongType},
      },
      "SearchDirectives");
  // The row for [3,7] above carries no value, so the result is checked here. Counted from zero,
  // NONE, BY_ARTIST and ARTIST_NAME take 0 to 2, which makes 3 ARTIST_ID and 7 its payload.
  auto held = kovira::json::parse("[3,7]");
  EXPECT_EQ(*kovira::codec::read_held<SearchDirectives>(*held), SearchDirectives(ArtistId{7}));
}

// The session message inside the envelope, as the player sends it bare and the
// host console inside "CLOUD_ACTION".
TEST(PagesFrames, SessionMessages) {
  // Stops right after "msg": so that a row's message and one closing brace complete the frame. The
  // other four members are all present and valid, so a row that fails does so because of its
  // message.
  const std::string head = R"({"senderId":")" + kIdA + R"(","destId":")" + kIdB +
                           R"(","sentAt":1700000000123,"cmi":"1","msg":)";
  auto envelope = [&](const std::string& msg) { return head + msg + "}"; };
  struct Row {
    std::string msg;
    std::optional<Actions> want;  // none: the frame fails
    // An empty piece is found in any text, so it would prove only that the read failed. Each
    // failing row below therefore names a piece of its error.
    std::string message = {};
    // Both roads by default. A row names a single road where the two disagree, as for {"kind":1},
    // which stands in the table twice with opposite results.
    Road road = Road::both;
  };
  // "kind" selects the vocabulary in which "type" is looked up, so one word can be valid for one
  // role and unknown to another: REQUEST_SNAPSHOT reads for viewer and player, while staff has
  // only REQUEST_SNAPSHOTS. The kinds are matched by case, so "Guest" is unknown. In a held value
  // kind 1 is staff.
  const std::vector<Row> rows = {
      {R"({"kind":"viewer","type":"REQUEST_SNAPSHOT"})",
       Actions(actions::Viewer{viewer_action::RequestSnapshot{}})},
      {R"({"type":"REQUEST_SNAPSHOT","kind":"player"})",
       Actions(actions::Player{player::RequestSnapshot{}})},
      {R"({"kind":"staff","type":"REQUEST_SNAPSHOTS"})",
       Actions(actions::Staff{staff::RequestSnapshots{}})},
      {R"({"kind":"staff","type":"REQUEST_SNAPSHOT"})", std::nullopt,
       "unknown variant `REQUEST_SNAPSHOT`"},
      {R"({"kind":"staff","type":"UPDATE_PLAY_LIST_MAX_LENGTH","payload":10})",
       Actions(actions::Staff{staff::UpdatePlayListMaxLength{10}})},
      {R"({"kind":"staff","type":"UPDATE_PLAYLIST_MAX_LENGTH","payload":10})", std::nullopt,
       "unknown variant"},
      {R"({"kind":"Guest","type":"PLAY"})", std::nullopt, "unknown variant `Guest`"},
      {R"({"kind":"guest","kind":"guest","type":"PLAY"})", std::nullopt, "duplicate field `kind`"},
      {R"({"type":"PLAY"})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"guest","type":{"PLAY":null}})", Actions(actions::Guest{guest::Play{}})},
      // Extra members beside the message's own are dropped.
      {R"({"kind":"guest","type":"PLAY","wantsAck":true,"x":{"y":[]}})",
       Actions(actions::Guest{guest::Play{}})},
      {R"(["viewer","REQUEST_SNAPSHOT",null])",
       Actions(actions::Viewer{viewer_action::RequestSnapshot{}})},
      {"[]", std::nullopt, "missing field `kind`"},
      {R"("guest")", std::nullopt, "internally tagged enum Actions"},
      // "kind" from the frame's text is a string; a position only in a held value
      // (a CLOUD_ACTION payload that came before its tag).
      {R"({"kind":1,"type":"PLAY"})", std::nullopt, "invalid type: integer `1`", Road::text},
      {R"({"kind":1,"type":"PLAY"})", Actions(actions::Staff{staff::Play{}}), "", Road::held},
  };
  for (const auto& r : rows) {
    // Each message is read once from the frame's text and once from a held value, so that the two
    // readers cannot drift apart unnoticed.
    for (Road road : {Road::text, Road::held}) {
      if (r.road != Road::both && r.road != road) continue;
      auto got = read_on<ClientRequest>(road, envelope(r.msg));
      // Names the road as well as the message, because a row usually runs twice and the message
      // alone would not tell which run failed.
      const std::string where = std::string(road_name(road)) + ": " + r.msg;
      if (r.want) {
        ASSERT_TRUE(got) << where << " -> " << got.error().to_string();
        EXPECT_EQ(got->msg, *r.want) << where;
        // Keeps a row that should read from falling through to the checks below, which demand a
        // failure.
        continue;
      }
      ASSERT_FALSE(got) << where;
      // Searches for a piece instead of comparing the whole, since an unknown-variant message can
      // go on with the list of expected tags.
      EXPECT_NE(got.error().message.find(r.message), std::string::npos)
          << where << " -> " << got.error().message;
    }
  }
}

// The role tags inside a held message follow their vocabularies: a position in
// place of the tag selects the variant in the object form as well, not only as
// the first element of the array form.
TEST(PagesFrames, RoleTagPositionsFollowTheVocabularies) {
  struct Row {
    std::string text;
    Actions want;
  };
  // The numbers count from zero within the role's own vocabulary, so 1 is Play for a guest but
  // RequestSnapshot for a viewer, and the volume is 6 for a guest and 9 for staff. Adding a tag in
  // the middle of a vocabulary moves all later positions. The array form holds kind, type and
  // payload in that order.
  const std::vector<Row> rows = {
      {R"({"kind":"guest","type":1})", actions::Guest{guest::Play{}}},
      {R"({"kind":"guest","type":6,"payload":10})", actions::Guest{guest::Volume{10}}},
      {R"({"kind":"staff","type":9,"payload":80})", actions::Staff{staff::Volume{80}}},
      {R"({"kind":"player","type":7})", actions::Player{player::PlayerPlay{}}},
      {R"({"kind":"viewer","type":1})", actions::Viewer{viewer_action::RequestSnapshot{}}},
      {R"(["staff",44,null])", actions::Staff{staff::Ping{}}},
  };
  for (const auto& r : rows) {
    // A position for "type" reads on both roads, unlike one for "kind", which the frame's text
    // must give as a string.
    for (Road road : {Road::text, Road::held}) {
      auto got = read_on<Actions>(road, r.text);
      ASSERT_TRUE(got) << road_name(road) << ": " << r.text << " -> " << got.error().to_string();
      EXPECT_EQ(*got, r.want) << r.text;
    }
  }
  // Each out-of-range row uses a number at or past the end: 45 fails for staff while 44 is Ping
  // above. A negative type is WrongType here, not OutOfRange as it is for an integer member. The
  // row with kind 5 runs only on a held value, because from text any number there fails earlier as
  // a wrong type.
  expect_reads<Actions>(
      {
          {R"({"kind":"guest","type":13})", Road::both, K::OutOfRange, "variant index 0 <= i < 13"},
          {R"({"kind":"staff","type":45})", Road::both, K::OutOfRange, "variant index 0 <= i < 45"},
          {R"({"kind":"player","type":9})", Road::both, K::OutOfRange, "variant index 0 <= i < 9"},
          {R"({"kind":"viewer","type":2})", Road::both, K::OutOfRange, "variant index 0 <= i < 2"},
          {R"({"kind":"guest","type":-1})", Road::both, K::WrongType},
          {R"({"kind":5,"type":"PLAY"})", Road::held, K::OutOfRange, "variant index 0 <= i < 4"},
      },
      "Actions");
}

TEST(PagesFrames, EnvelopeReadingRules) {
  // Holds the key together with the value, so the same piece serves in the frames that are read
  // and in the bytes expected back.
  const std::string msg = R"("msg":{"kind":"staff","type":"PLAY"})";
  // The sender and the time go in raw, so callers bring their own quotes and can also pass 7, null
  // or 1.5 where the reader must refuse them. The tail lands after the message and has to start
  // with its own comma.
  auto frame = [&](const std::string& sender, const std::string& sent_at,
                   const std::string& tail = "") {
    return R"({"senderId":)" + sender + R"(,"destId":")" + kIdB + R"(","sentAt":)" + sent_at + "," +
           msg + tail + "}";
  };
  const std::string a = quoted(kIdA);
  // Carries the sender in the kIdA spelling, which is expected back whichever spelling of the id
  // was read. The written order is senderId, destId, sentAt, msg, cmi.
  const std::string written_head =
      R"({"senderId":")" + kIdA + R"(","destId":")" + kIdB + R"(","sentAt":)";
  struct Row {
    std::string text;
    std::string written;
  };
  // Upper case, no hyphens, braces and the urn:uuid: prefix all name the same id. sentAt is kept
  // as given, with no scaling between 1700000000 and 1700000000123. An absent cmi and a null one
  // are both written as null, and unknown members such as wantsAck do not come back. The array
  // form takes the members in their written order.
  const std::vector<Row> rows = {
      {frame(a, "1700000000123"), written_head + "1700000000123," + msg + R"(,"cmi":null})"},
      {frame(a, "1700000000", R"(,"cmi":null)"),
       written_head + "1700000000," + msg + R"(,"cmi":null})"},
      {frame(a, "0", R"(,"cmi":"7","wantsAck":true,"kind":"staff")"),
       written_head + "0," + msg + R"(,"cmi":"7"})"},
      {frame(R"("67E55044-10B1-426F-9247-BB680E5FE0C8")", "1"),
       written_head + "1," + msg + R"(,"cmi":null})"},
      {frame(R"("67e5504410b1426f9247bb680e5fe0c8")", "1"),
       written_head + "1," + msg + R"(,"cmi":null})"},
      {frame(R"("{67e55044-10b1-426f-9247-bb680e5fe0c8}")", "1"),
       written_head + "1," + msg + R"(,"cmi":null})"},
      {frame(R"("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")", "1"),
       written_head + "1," + msg + R"(,"cmi":null})"},
      {"[" + a + "," + quoted(kIdB) + R"(,5,{"kind":"staff","type":"PLAY"},null])",
       written_head + "5," + msg + R"(,"cmi":null})"},
      // Keys in another order give the same envelope.
      {R"({"cmi":"2",)" + msg + R"(,"sentAt":3,"destId":")" + kIdB + R"(","senderId":)" + a + "}",
       written_head + "3," + msg + R"(,"cmi":"2"})"},
  };
  for (const auto& r : rows) {
    for (Road road : {Road::text, Road::held}) {
      auto got = read_on<ClientRequest>(road, r.text);
      ASSERT_TRUE(got) << road_name(road) << ": " << r.text << " -> " << got.error().to_string();
      // Comparing the rewritten bytes checks the values read, the order of the members and the
      // uniform spelling of the id in one step.
      EXPECT_EQ(to_json(*got), r.written) << r.text;
    }
  }
  // 1e3 counts as floating point although it is whole, and 18446744073709551616, one past the
  // largest u64, is WrongType where -1 is OutOfRange. Keys match by case, so "SenderId" is an
  // extra key and senderId is missing. The object form may leave cmi out, but the array form needs
  // all five elements: four give WrongLength, and a sixth read from text is a syntax error.
  expect_reads<ClientRequest>(
      {
          // Errors in the envelope's members name the member's key.
          {frame(a, "1", R"(,"cmi":5)"), Road::both, K::WrongType,
           "invalid type: integer `5`, expected a string in `cmi`"},
          {frame(a, "1.5"), Road::both, K::WrongType,
           "invalid type: floating point `1.5`, expected u64 in `sentAt`"},
          {frame(a, "1e3"), Road::both, K::WrongType,
           "floating point `1000.0`, expected u64 in `sentAt`"},
          {frame(a, "-1"), Road::both, K::OutOfRange,
           "invalid value: integer `-1`, expected u64 in `sentAt`"},
          {frame(a, R"("5")"), Road::both, K::WrongType,
           "invalid type: string \"5\", expected u64 in `sentAt`"},
          {frame(a, "18446744073709551616"), Road::both, K::WrongType, "in `sentAt`"},
          {frame(R"("URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8")", "1"), Road::both, K::BadUuid,
           "UUID parsing failed: "},
          {frame(R"("67e55044-10b1-426f-9247")", "1"), Road::both, K::BadUuid,
           "UUID parsing failed: "},
          {frame(R"("67e55044-10b1-426f-9247")", "1"), Road::both, K::BadUuid, "in `senderId`"},
          {frame("7", "1"), Road::both, K::WrongType,
           "invalid type: integer `7`, expected a UUID string in `senderId`"},
          {frame("null", "1"), Road::both, K::WrongType,
           "invalid type: null, expected a UUID string in `senderId`"},
          {R"({"SenderId":)" + a + R"(,"destId":")" + kIdB + R"(","sentAt":1,)" + msg + "}",
           Road::both, K::MissingKey, "missing field `senderId`"},
          {frame(a, "1", R"(,"msg":{"kind":"staff","type":"PLAY"})"), Road::both, K::RepeatedKey,
           "duplicate field `msg`"},
          {"[" + a + "," + quoted(kIdB) + R"(,5,{"kind":"staff","type":"PLAY"}])", Road::both,
           K::WrongLength, "invalid length 4, expected struct ClientRequest with 5 elements"},
          {"[" + a + "," + quoted(kIdB) + R"(,5,{"kind":"staff","type":"PLAY"},null,1])",
           Road::text, K::Syntax, "trailing characters"},
          {frame(a, "1") + R"({"a":1})", Road::text, K::Syntax, "trailing characters"},
          {R"("frame")", Road::both, K::WrongType, "expected struct ClientRequest"},
      },
      "ClientRequest");
  // The message's own errors pass through unchanged.
  const std::string bad_msg = R"({"senderId":)" + a + R"(,"destId":")" + kIdB +
                              R"(","sentAt":1,"msg":{"kind":"staff","type":true}})";
  for (Road road : {Road::text, Road::held}) {
    auto got = read_on<ClientRequest>(road, bad_msg);
    ASSERT_FALSE(got);
    // Full equality shows that no "in `msg`" is appended, unlike the errors of the envelope's
    // other members.
    EXPECT_EQ(got.error().message, "invalid type: boolean `true`, expected string or map");
  }
}

// Arrays and objects nest at most 127 levels over the whole frame.
TEST(PagesFrames, NestingLimit) {
  // Ends at an unknown key so that the nested arrays sit in a member the reader skips. Skipped
  // members must count towards the limit too.
  const std::string base = R"({"senderId":")" + kIdA + R"(","destId":")" + kIdB +
                           R"(","sentAt":1,"msg":{"kind":"staff","type":"PLAY"},"x":)";
  // The envelope is the first level.
  auto deepest = read_json<ClientRequest>(base + nested_arrays(126) + "}");
  EXPECT_TRUE(deepest) << deepest.error().to_string();
  // The envelope's 1 level and 127 arrays make 128, one too many, while the 126 arrays above came
  // to exactly 127.
  auto too_deep = read_json<ClientRequest>(base + nested_arrays(127) + "}");
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind, K::RecursionLimit);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
}

TEST(PagesFrames, PagingAndValueReaders) {
  using OptPage = std::optional<Pagenation>;
  // The fields are the current page, page size, total pages and total items: 120 items at 50 a
  // page need 3 pages. The array row uses the same order, while the object row lists its keys in
  // reverse to show that they are matched by name.
  const Pagenation page{1, 50, 3, 120};
  struct PageRow {
    std::string text;
    OptPage want;
  };
  for (const auto& r : std::vector<PageRow>{
           {"null", std::nullopt},
           {" null ", std::nullopt},
           {R"({"totalItems":120,"totalPages":3,"pageSize":50,"currentPage":1})", page},
           {"[1, 50, 3, 120]", page},
       }) {
    for (Road road : {Road::text, Road::held}) {
      auto got = read_on<OptPage>(road, r.text);
      ASSERT_TRUE(got) << r.text << " -> " << got.error().to_string();
      // Compares the optionals themselves, so null must give an empty one and not a page of zeros.
      EXPECT_EQ(*got, r.want) << r.text;
    }
  }
  // With several keys absent the error names the first in field order: pageSize is reported
  // although totalPages is missing as well. In the last row the object and its 127 arrays reach
  // 128 levels, and the limit applies even though required keys are missing too.
  expect_reads<OptPage>(
      {
          {R"({"currentPage":1,"currentPage":1,"pageSize":5,"totalPages":1,"totalItems":1})",
           Road::both, K::RepeatedKey, "duplicate field `currentPage`"},
          {R"({"pageSize":5,"totalPages":1,"totalItems":1})", Road::both, K::MissingKey,
           "missing field `currentPage`"},
          {R"({"currentPage":1,"totalItems":1})", Road::both, K::MissingKey,
           "missing field `pageSize`"},
          {R"({"currentPage":1,"pageSize":18446744073709551616,"totalPages":1,"totalItems":1})",
           Road::both, K::WrongType},
          {"true", Road::both, K::WrongType, "expected struct Pagenation"},
          {R"({"extra":)" + nested_arrays(127) + "}", Road::text, K::RecursionLimit},
      },
      "Pagenation");

  // A song list's ids.
  using Ids = std::optional<std::vector<std::uint64_t>>;
  // An empty list and null must stay apart: the first gives an optional that holds an empty
  // vector, the second an optional that holds nothing.
  EXPECT_EQ(*read_json<Ids>("[]"), Ids(std::vector<std::uint64_t>{}));
  EXPECT_EQ(*read_json<Ids>("null"), Ids());
  // The largest u64 has to arrive exactly. A detour through a double would round it up to
  // 18446744073709551616.
  EXPECT_EQ(*read_json<Ids>("[18446744073709551615,0]"),
            Ids(std::vector<std::uint64_t>{18446744073709551615ull, 0}));
  // One bad element fails the whole list, even after a good one such as the 3.
  expect_reads<Ids>(
      {
          {"[3,-1]", Road::both, K::OutOfRange, "integer `-1`"},
          {"[3,1.0]", Road::both, K::WrongType},
          {R"({"a":1})", Road::both, K::WrongType, "expected a sequence"},
      },
      "id list");
  // The null of a one-member tag object.
  expect_reads<std::monostate>(
      {
          {"null"},
          {"{}", Road::both, K::WrongType},
          {"0", Road::both, K::WrongType},
          {R"("")", Road::both, K::WrongType},
      },
      "unit");
  // An unsigned 64-bit integer.
  expect_reads<std::uint64_t>(
      {
          {"18446744073709551615"},
          {"-1", Road::both, K::OutOfRange},
          {"1e2", Road::both, K::WrongType},
          {"null", Road::both, K::WrongType},
      },
      "u64");
}
