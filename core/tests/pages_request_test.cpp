// The request frames of the pages, read against what the reader must give.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "kovira/pages/request_action.hpp"

namespace kovira::pages {
namespace {

namespace rq = request_action;

struct FrameCase {
  // Becomes part of the test's name through the generator at the end of the table, so it must be
  // unique there and hold only letters, digits and underscores.
  const char* name;
  std::string text;
  // The action's debug text when the frame reads, or a piece of the error when not.
  std::string expected;
  bool reads;
};

// Builds levels arrays inside one another, the innermost empty. The count must be at least 1,
// since 0 gives an empty string, which is not a JSON value.
std::string nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "[";
  for (int i = 0; i < levels; ++i) s += "]";
  return s;
}

// CTest's names show the case's name instead of its bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FrameTable : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameTable, ReadsOrFails) {
  const FrameCase& c = GetParam();
  // The whole frame is read, envelope and action together, so a case can fail on either part.
  auto r = read_request_frame(c.text);
  if (c.reads) {
    ASSERT_TRUE(r) << r.error().message;
    // A frame that reads is compared by the action's complete debug text, which covers the variant
    // and its data in one step.
    EXPECT_EQ(request_debug_text(r->action), c.expected);
  } else {
    // When a frame reads against expectation, the output shows which action came out of it.
    ASSERT_FALSE(r) << request_debug_text(r->action);
    EXPECT_NE(r.error().message.find(c.expected), std::string::npos) << r.error().message;
  }
}

// An action without data takes an absent or null payload but not {} or "". DISCONNECT has an
// optional text and reads as None without one, while LIST_DIR requires its text. 4294967295 is the
// top of u32, so 4294967296 is an invalid value. A repeated cmi fails even if the first was null,
// but the unknown key "x" may repeat. With both cst and action missing, cst is reported. The
// frame's object is one level, so 126 arrays inside it reach the limit of 127 and 127 arrays
// exceed it.
INSTANTIATE_TEST_SUITE_P(
    Vocabulary, FrameTable,
    ::testing::Values(
        FrameCase{"unit_without_payload", R"({"cst":1,"action":{"type":"SYNC"}})", "Sync", true},
        FrameCase{"unit_null_payload", R"({"cst":1,"action":{"type":"SYNC","payload":null}})",
                  "Sync", true},
        FrameCase{"unit_empty_object", R"({"cst":1,"action":{"type":"SYNC","payload":{}}})",
                  "invalid type", false},
        FrameCase{"unit_empty_string", R"({"cst":1,"action":{"type":"SYNC","payload":""}})",
                  "invalid type", false},
        FrameCase{"text_payload",
                  R"({"cmi":"7","cst":5,"page":null,"action":{"type":"LIST_DIR","payload":"__HOME__"}})",
                  R"(ListDir("__HOME__"))", true},
        FrameCase{"payload_before_type",
                  R"({"cst":5,"action":{"payload":"__HOME__","type":"LIST_DIR"}})",
                  R"(ListDir("__HOME__"))", true},
        FrameCase{"text_missing_payload", R"({"cst":5,"action":{"type":"LIST_DIR"}})",
                  "missing field `payload`", false},
        FrameCase{"optional_text_absent", R"({"cst":5,"action":{"type":"DISCONNECT"}})",
                  "Disconnect(None)", true},
        FrameCase{"payload_without_type", R"({"cst":5,"action":{"payload":3}})",
                  "missing field `type`", false},
        FrameCase{"lower_case_tag", R"({"cst":5,"action":{"type":"sync"}})", "unknown variant",
                  false},
        FrameCase{"variant_name_tag", R"({"cst":5,"action":{"type":"Sync"}})", "unknown variant",
                  false},
        FrameCase{"internal_connect_tag", R"({"cst":5,"action":{"type":"Connect"}})",
                  "unknown variant", false},
        FrameCase{"no_cst", R"({"action":{"type":"SYNC"}})", "missing field `cst`", false},
        FrameCase{"no_cst_reported_before_action", R"({"cmi":"1"})", "missing field `cst`", false},
        FrameCase{"no_action", R"({"cst":1})", "missing field `action`", false},
        FrameCase{"cst_string", R"({"cst":"1","action":{"type":"SYNC"}})", "invalid type", false},
        FrameCase{"cst_negative", R"({"cst":-1,"action":{"type":"SYNC"}})", "invalid value",
                  false},
        FrameCase{"cst_fraction", R"({"cst":1.5,"action":{"type":"SYNC"}})", "invalid type",
                  false},
        FrameCase{"u32_top", R"({"cst":1,"action":{"type":"ACK","payload":4294967295}})",
                  "Ack(4294967295)", true},
        FrameCase{"u32_over", R"({"cst":1,"action":{"type":"ACK","payload":4294967296}})",
                  "invalid value", false},
        FrameCase{"u64_negative", R"({"cst":1,"action":{"type":"GET_SONG_BY_ID","payload":-1}})",
                  "invalid value", false},
        FrameCase{"empty_list", R"({"cst":1,"action":{"type":"UPDATE_SONGS","payload":[]}})",
                  "UpdateSongs([])", true},
        FrameCase{"list_given_object",
                  R"({"cst":1,"action":{"type":"UPDATE_SONGS","payload":{"id":1}}})",
                  "invalid type", false},
        FrameCase{"boolean_as_string",
                  R"({"cst":1,"action":{"type":"SET_SHOULD_CONNECT_CLOUD","payload":"true"}})",
                  "invalid type", false},
        FrameCase{"duplicate_cmi_first_null",
                  R"({"cmi":null,"cmi":"2","cst":1,"action":{"type":"SYNC"}})",
                  "duplicate field `cmi`", false},
        FrameCase{"duplicate_type",
                  R"({"cst":1,"action":{"type":"SYNC","type":"SYNC"}})", "duplicate field",
                  false},
        FrameCase{"extra_keys_skipped",
                  R"({"x":[1,{"y":null}],"x":2,"cst":1,"action":{"z":{},"type":"SYNC"}})", "Sync",
                  true},
        FrameCase{"trailing_garbage", R"({"cst":1,"action":{"type":"SYNC"}} x)", "trailing",
                  false},
        FrameCase{"trailing_white_space", "{\"cst\":1,\"action\":{\"type\":\"SYNC\"}} \n\t ",
                  "Sync", true},
        FrameCase{"bare_client_request",
                  R"({"senderId":"00000000-0000-0000-0000-000000000000","destId":"00000000-0000-0000-0000-000000000000","sentAt":1,"cmi":"1","msg":{"kind":"staff","type":"PLAY"}})",
                  "missing field `cst`", false},
        FrameCase{"not_an_object", R"([1,{"type":"SYNC"}])", "invalid type", false},
        FrameCase{"depth_127", R"({"cst":1,"action":{"type":"SYNC"},"x":)" + nested(126) + "}",
                  "Sync", true},
        FrameCase{"depth_128", R"({"cst":1,"action":{"type":"SYNC"},"x":)" + nested(127) + "}",
                  "recursion limit", false},
        FrameCase{"scan_request",
                  R"({"cst":1,"action":{"type":"SCAN_DIR","payload":{"path":"C:\\m","parseFormat":"ARTIST_TITLE","zipfileStrategy":{"action":"IGNORE"}}}})",
                  R"(ScanDir(ScanRequest { path: "C:\\m", parse_format: Some(ArtistTitle), zipfile_strategy: Some(Ignore) }))",
                  true},
        FrameCase{"scan_request_dir_key",
                  R"({"cst":1,"action":{"type":"SCAN_DIR","payload":{"dir":"/m"}}})",
                  "missing field `path`", false},
        FrameCase{"prefs_update_empty",
                  R"({"cst":1,"action":{"type":"UPDATE_USER_PREFS","payload":{"serveMediaLocal":null}}})",
                  "UpdateUserPrefs(UserPrefsUpdate { serve_media_local: None, serve_admin_app: "
                  "None, serve_singer_app: None, serve_player_app: None, require_local_login: "
                  "None })",
                  true},
        FrameCase{"join_without_name", R"({"cst":1,"action":{"type":"JOIN","payload":{}}})",
                  "missing field `username`", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the members around the action, which the table above does not compare when a frame reads.
TEST(Frame, CarriesItsEnvelope) {
  auto r = read_request_frame(
      R"({"cmi":"7","cst":5,"page":{"currentPage":2,"pageSize":100,"totalPages":3,"totalItems":250},"action":{"type":"GET_ALL_SONGS"}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->cmi, "7");
  EXPECT_EQ(r->cst, 5u);
  // The values follow the key order in the frame: page 2, 100 a page, 3 pages, 250 items. All four
  // differ, so a mix-up of two fields would show.
  EXPECT_EQ(r->page, (Pagenation{2, 100, 3, 250}));
  EXPECT_EQ(request_tag_text(r->action), "GET_ALL_SONGS");
}

TEST(Vocabulary, EveryTagReadsToItsOwnVariant) {
  for (std::size_t i = 0; i < kRequestActionTagCount; ++i) {
    const auto tag = static_cast<RequestActionTag>(i);
    // Builds an action with a type and no payload, for example {"type":"SYNC"}, from the tag's own
    // text.
    const std::string text =
        std::string(R"({"type":")") + std::string(request_action_tag_text(tag)) + "\"}";
    auto r = read_request_action(text);
    // The variants with data need a payload; the others read alone.
    if (r) {
      // The alternatives of the action's variant must stand in the same order as the tags, because
      // the index of the one is compared with the value of the other: SYNC is tag 5 and must
      // select alternative 5.
      EXPECT_EQ(r->index(), i) << text;
    }
  }
  // The count is written out, so adding or removing a variant needs a change here as well. With 43
  // alternatives the indexes run from 0 to 42.
  EXPECT_EQ(std::variant_size_v<RequestAction::variant_type>, 43u);
}

// A frame with a piece its debug text must show and a piece it must not contain. An empty hidden
// piece means the case has nothing to hide.
struct DebugCase {
  const char* name;
  std::string frame;
  std::string shown;
  std::string hidden;
};

// Without this overload the test library would print the struct as raw bytes.
void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.name; }

class DebugTable : public ::testing::TestWithParam<DebugCase> {};

TEST_P(DebugTable, HidesSecrets) {
  const DebugCase& c = GetParam();
  auto r = read_request_frame(c.frame);
  // The frame has to read first, since a failed read leaves no action whose text could be
  // searched.
  ASSERT_TRUE(r) << r.error().message;
  const std::string text = request_debug_text(r->action);
  EXPECT_NE(text.find(c.shown), std::string::npos) << text;
  // Every text contains the empty string, so searching for an empty hidden piece would fail each
  // case that hides nothing.
  if (!c.hidden.empty()) {
    EXPECT_EQ(text.find(c.hidden), std::string::npos) << text;
  }
}

// The passcode and the tokens must not appear in the debug text, even when a token lies deep
// inside a message carried by CLOUD_ACTION. Searching for "tok-" covers both the token and the
// previous token of the staff join at once. The variant's name stays visible, and so does a
// username, as the join case shows. The last case expects quotes, backslashes and newlines to be
// escaped in the text.
INSTANTIATE_TEST_SUITE_P(
    Texts, DebugTable,
    ::testing::Values(
        DebugCase{"passcode",
                  R"({"cst":1,"action":{"type":"UPDATE_LOCAL_PASSCODE","payload":"s3cret"}})",
                  "UpdateLocalPasscode", "s3cret"},
        DebugCase{"join", R"({"cst":1,"action":{"type":"JOIN","payload":{"username":"Guest"}}})",
                  R"(Join(JoinMessage { username: "Guest" }))", ""},
        DebugCase{"kvr_join_token_in_cloud_action",
                  R"({"cst":1,"action":{"type":"CLOUD_ACTION","payload":{"senderId":"00000000-0000-0000-0000-000000000001","destId":"00000000-0000-0000-0000-000000000002","sentAt":3,"cmi":"c","msg":{"kind":"staff","type":"KOVIRA_JOIN","payload":{"userId":"00000000-0000-0000-0000-000000000001","username":"_","token":"tok-123","previousToken":"tok-456"}}}}})",
                  "CloudAction(ClientRequest", "tok-"},
        DebugCase{"player_join_token_in_cloud_action",
                  R"({"cst":1,"action":{"type":"CLOUD_ACTION","payload":{"senderId":"00000000-0000-0000-0000-000000000001","destId":"00000000-0000-0000-0000-000000000002","sentAt":3,"msg":{"kind":"player","type":"PLAYER_JOIN","payload":{"playerId":"00000000-0000-0000-0000-000000000001","locationId":"00000000-0000-0000-0000-000000000003","token":"ptok-9","sessionCode":"AB"}}}}})",
                  "CloudAction(", "ptok-9"},
        DebugCase{"escapes", R"({"cst":1,"action":{"type":"LIST_DIR","payload":"a\"b\\c\n"}})",
                  R"(ListDir("a\"b\\c\n"))", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UserPrefsApply, NamesAndOverwrites) {
  UserPrefs p;
  // An update with no member set must return false and, by the next check, leave the preferences
  // at their defaults.
  EXPECT_FALSE(apply(p, UserPrefsUpdate{}));
  EXPECT_EQ(p, UserPrefs{});
  UserPrefsUpdate u;
  // Setting the member to false is not the same as leaving it unset: false is a value to apply, so
  // apply must return true.
  u.require_local_login = false;
  EXPECT_TRUE(apply(p, u));
  // Starts from the defaults and changes the one member, so the comparison also proves that apply
  // left the other preferences alone.
  UserPrefs want;
  want.require_local_login = false;
  EXPECT_EQ(p, want);
}

}  // namespace
}  // namespace kovira::pages
