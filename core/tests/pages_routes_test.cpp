// The local routes' JSON bodies and query strings with their refusals, and the
// local login reply.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kovira/pages/login.hpp"
#include "kovira/pages/routes.hpp"

using namespace kovira::pages;
using kovira::codec::debug;
using kovira::protocol::MediaInfoRequest;

namespace {

const std::string kJson = "application/json";
// Every field has a usable value. The first row of the table below reuses this text without its
// opening brace, so it has to start with exactly one brace.
const std::string kMediaBody =
    R"({"playlistId":"p1","playlistSongId":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
    R"("songIndex":"a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8","songId":"17","playerId":"p1",)"
    R"("requestId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})";

// What a body read gives: the record (status 0) or the refusal's status and the
// start of its text.
struct BodyCase {
  // Empty means that the request has no content type at all, which differs from one that is
  // present but wrong.
  std::optional<std::string> content_type;
  std::string body;
  // With 0 the two text members below are not looked at.
  int status = 0;
  std::string starts = {};
  std::string holds = {};  // the refusal's text also holds this
};

// Runs one reader over a table of bodies. T cannot be deduced from the arguments, so callers name
// it. An unexpected acceptance ends the whole table, because there is no error to inspect after
// it; the other mismatches are reported and the loop goes on.
template <class T, class Read>
void expect_bodies(const std::vector<BodyCase>& cases, Read read) {
  for (const auto& c : cases) {
    // The view points into the row's own string, which outlives the call to the reader.
    std::optional<std::string_view> type;
    if (c.content_type) type = *c.content_type;
    Extracted<T> got = read(type, c.body);
    const std::string where = c.content_type.value_or("(none)") + " | " + c.body;
    // For accepted rows only success is checked. The field values are compared once at the head of
    // each test. The error text in the message is evaluated only when the check fails.
    if (c.status == 0) {
      EXPECT_TRUE(got) << where << " -> " << got.error().body;
      continue;
    }
    ASSERT_FALSE(got) << where;
    const HttpReply& r = got.error();
    EXPECT_EQ(r.status, c.status) << where << " -> " << r.body;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << where;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(r.body.rfind(c.starts, 0), 0u) << where << " -> " << r.body;
    // An empty `holds` is found at position 0 of any text, so rows without one pass here.
    EXPECT_NE(r.body.find(c.holds), std::string::npos) << where << " -> " << r.body;
  }
}

// The three refusals mark three stages: 415 for a content type that is not JSON, 400 for text that
// does not parse as one JSON document, and 422 for good JSON that does not fit the record. The
// last two are only beginnings, with the detail following the colon.
const std::string k415 = "Expected request with `Content-Type: application/json`";
const std::string k400 = "Failed to parse the request body as JSON: ";
const std::string k422 = "Failed to deserialize the JSON body into the target type: ";

}  // namespace

TEST(PagesRoutes, MediaInfoBody) {
  auto got = read_media_info_request(kJson, kMediaBody);
  ASSERT_TRUE(got) << got.error().body;
  EXPECT_EQ(*got, (MediaInfoRequest{"p1", "67e55044-10b1-426f-9247-bb680e5fe0c8",
                                    "a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8", "17", "p1",
                                    "67e55044-10b1-426f-9247-bb680e5fe0c8"}));
  // The index is the number 5 instead of a string. Numbers are not converted to text, so the body
  // is refused with 422.
  const std::string number_index =
      R"({"playlistId":"p","playlistSongId":"s","songIndex":5,"songId":"1","playerId":"p",)"
      R"("requestId":"r"})";
  // An unknown key with a nested value is skipped, and an array of six strings fills the fields by
  // position. Five elements give 422 for the length, but seven give 400, because the record is
  // complete after the sixth and the rest counts as trailing characters. For the content type,
  // parameters, letter case and a +json suffix are accepted, while a longer subtype or a bare
  // "json" is not.
  expect_bodies<MediaInfoRequest>(
      {
          {kJson, R"({"x":[1,{"y":null}],)" + kMediaBody.substr(1)},
          {kJson, R"(["a","b","c","d","e","f"])"},
          {"application/json; charset=utf-8", kMediaBody},
          {"Application/JSON", kMediaBody},
          {"application/vnd.kovira+json", kMediaBody},
          {"text/plain", kMediaBody, 415, k415},
          {std::nullopt, kMediaBody, 415, k415},
          {"application/jsonx", kMediaBody, 415, k415},
          {"json", kMediaBody, 415, k415},
          {kJson, number_index, 422, k422, "invalid type: integer `5`, expected a string"},
          {kJson, R"(["a","b","c","d","e"])", 422, k422, "invalid length 5"},
          {kJson, R"(["a","b","c","d","e","f","g"])", 400, k400, "trailing characters"},
          {kJson, R"("p1")", 422, k422},
          {kJson, R"({"playlistId":"p"})", 422, k422,
           "missing field `playlistSongId` at line 1 column"},
      },
      read_media_info_request);
}

TEST(PagesRoutes, PasswordLoginBody) {
  // The keys come in the opposite order to the members and the password is empty; both are allowed
  // at this stage.
  auto got = read_password_login(kJson, R"({"password":"","username":"host"})");
  ASSERT_TRUE(got) << got.error().body;
  EXPECT_EQ(*got, (PasswordLogin{"host", ""}));
  // A repeated key is refused rather than letting the last one win, and null does not stand in for
  // a string. The row with 200 nested brackets hides them under a key the record does not have:
  // skipped values still count towards the depth limit, so the answer is 400 and not success. Two
  // complete objects in a row fail on the second one, even though the first would do alone.
  expect_bodies<PasswordLogin>(
      {
          {kJson, R"(["host","pw"])"},
          {kJson, R"({"username":"host"})", 422, k422, "missing field `password`"},
          {kJson, R"({"username":"a","username":"b","password":"p"})", 422, k422,
           "duplicate field `username`"},
          {kJson, R"({"username":"a","password":null})", 422, k422, "invalid type: null"},
          {kJson, R"({"username":"a","password":["p"]})", 422, k422},
          {kJson, "", 400, k400, "at line 1 column"},
          {kJson, "  ", 400, k400},
          {kJson,
           R"({"username":"a","password":"p"})"
           R"({"username":"a","password":"p"})",
           400, k400, "trailing characters"},
          {kJson, R"({"username":"a","password":"p")", 400, k400},
          {kJson, R"({"username":'a'})", 400, k400},
          {kJson, R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}", 400, k400,
           "recursion limit exceeded"},
          {"text/plain", R"({"username":"a","password":"p"})", 415, k415},
      },
      read_password_login);
}

TEST(PagesRoutes, PasswordNeverInTheDiagnosticForm) {
  auto got = read_password_login(kJson, R"({"username":"host","password":"hunter2-5ecret"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(debug(*got), R"(PasswordLogin { username: "host", password: *** })");
  // Both token values contain the same fragment, so one search covers the two of them.
  UserLogin login{"1", "host", "tok-5ecret", "ws-5ecret", UserType::Admin, 9};
  const std::string form = debug(login);
  EXPECT_EQ(form.find("5ecret"), std::string::npos) << form;
  // The masked web socket token is still wrapped in Some, so a log shows whether one was issued.
  EXPECT_EQ(form, R"(UserLogin { id: "1", username: "host", token: ***, ws_token: Some(***), )"
                  R"(user_type: Admin, exp: 9 })");
}

TEST(PagesRoutes, LoginReply) {
  struct Row {
    UserLogin login;
    std::string body;
  };
  // The second row holds a quote, a backslash and a newline that must be escaped, and the largest
  // unsigned 64-bit number, which would lose digits if it passed through a floating-point value.
  // The third shows that a non-ASCII name is written as it is and that empty strings stay "",
  // while an absent web socket token becomes null.
  const std::vector<Row> rows = {
      {{"u1", "host", "t1", "w1", UserType::Admin, 1700003600},
       R"({"id":"u1","username":"host","token":"t1","wsToken":"w1","userType":"admin",)"
       R"("exp":1700003600})"},
      {{"u2", "pl\"ay\\er\n", "t2", std::nullopt, UserType::Player, 18446744073709551615ull},
       R"({"id":"u2","username":"pl\"ay\\er\n","token":"t2","wsToken":null,"userType":"player",)"
       R"("exp":18446744073709551615})"},
      {{"", "Zoë", "", std::nullopt, UserType::Guest, 0},
       R"({"id":"","username":"Zoë","token":"","wsToken":null,"userType":"guest","exp":0})"},
  };
  for (const auto& r : rows) {
    const HttpReply reply = write_user_login_json(r.login);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, r.body);
  }
}

TEST(PagesRoutes, QueryStrings) {
  using S = std::optional<std::string>;
  // Stands for a key that is absent, as opposed to one that is present with an empty value.
  const S none;
  struct WsRow {
    std::string uri;
    WsConnectionQuery want;
  };
  // The wanted members are in the order token, loc_id, name. A pair splits at its first equals
  // sign, so `token=a=b` gives "a=b", and a key without one gives an empty string. Empty pairs
  // between ampersands are skipped, and a plus sign becomes a space. Escapes are decoded in keys
  // too, so `na%6De` is `name`. The byte FF is not valid UTF-8 and turns into the replacement
  // character, three bytes long.
  for (const auto& r : std::vector<WsRow>{
           {"/ws/abc", {none, none, none}},
           {"/ws/abc?", {none, none, none}},
           {"/ws/abc?token=&name=Host+One", {"", none, "Host One"}},
           {"/ws/abc?&&loc_id=l%2Fx&&", {none, "l/x", none}},
           {"/ws/abc?token=a=b&name", {"a=b", none, ""}},
           {"/ws/abc?name=%C3%A9%FF", {none, none, "\xC3\xA9\xEF\xBF\xBD"}},
           {"/ws/abc?name=a?b", {none, none, "a?b"}},
           {"/ws/abc?na%6De=x", {none, none, "x"}},
       }) {
    auto got = read_ws_connection_query(r.uri);
    ASSERT_TRUE(got) << r.uri << " -> " << got.error().body;
    EXPECT_EQ(*got, r.want) << r.uri;
  }
  struct CallbackRow {
    std::string uri;
    LoginCallbackQuery want;
  };
  // Unknown keys are ignored even when they occur twice; the rule against repeats covers only the
  // record's own keys.
  for (const auto& r : std::vector<CallbackRow>{
           {"/kvr/signin/x?code=c1&state=s1&extra=1", {"c1", "s1", none, none}},
           {"/kvr/signin/x?user_id=u&status=ok&extra=1&extra=2", {none, none, "u", "ok"}},
       }) {
    auto got = read_login_callback_query(r.uri);
    ASSERT_TRUE(got) << r.uri << " -> " << got.error().body;
    EXPECT_EQ(*got, r.want) << r.uri;
  }
  struct ServiceRow {
    std::string uri;
    LoginServiceQueryParams want;
  };
  // Keys are case-sensitive, so `Action` fills nothing. An escape with wrong digits, as in `a%zz`,
  // or one cut short, as in `a%2`, is kept as literal text and does not refuse the request.
  for (const auto& r : std::vector<ServiceRow>{
           {"/loginservice?Action=a", {none, none, none, none}},
           {"/loginservice?action=a%20b", {"a b", none, none, none}},
           {"/loginservice?action=a%zz", {"a%zz", none, none, none}},
           {"/loginservice?action=a%2", {"a%2", none, none, none}},
           {"/loginservice?action", {"", none, none, none}},
           {"/loginservice?action=login&d=1&w=2&hn=host", {"login", "1", "2", "host"}},
       }) {
    auto got = read_login_service_query(r.uri);
    ASSERT_TRUE(got) << r.uri << " -> " << got.error().body;
    EXPECT_EQ(*got, r.want) << r.uri;
  }
  // A member given twice refuses the request, even with the same value.
  const std::vector<std::pair<HttpReply, std::string>> refused = {
      {read_login_callback_query("/kvr/signin/x?code=a&code=b").error(),
       "Failed to deserialize query string: duplicate field `code`"},
      {read_ws_connection_query("/ws/r?token=t&token=t").error(),
       "Failed to deserialize query string: duplicate field `token`"},
      {read_login_service_query("/loginservice?hn=&hn").error(),
       "Failed to deserialize query string: duplicate field `hn`"},
  };
  // The `hn` row repeats a key with an empty value both times, once with an equals sign and once
  // without, and still counts as a duplicate.
  for (const auto& [reply, body] : refused) {
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, body);
  }
}
