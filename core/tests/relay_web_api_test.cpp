// The web API's bodies: the token exchange, the check-in, the account sign-in's
// token reply and the stored user access token.
#include <gtest/gtest.h>

#include "kovira/relay/web_api.hpp"
#include "relay_test_support.hpp"

using namespace kovira::relay;
using relay_test::Case;
using relay_test::kIdA;
using relay_test::uuid;
using K = kovira::json::ErrorKind;

namespace {

// Runs one of the JSON writers on a value and gives back its text. There is no closing call, so
// the helper relies on the whole text being in the string once the writer function returns.
template <class T>
std::string written(void (*writer)(kovira::json::Writer&, const T&), const T& v) {
  std::string out;
  kovira::json::Writer w(out);
  writer(w, v);
  return out;
}

// T has to be named at the call, since it can't be deduced from the reader. The reader may be a
// function or a lambda, as long as its result converts to a Result of T. For rows that read, only
// success is checked and not the value.
template <class T, class F>
void expect_reads(F read, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    kovira::json::Result<T> r = read(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << " -> " << r.error().to_string();
    } else if (r) {
      ADD_FAILURE() << c.text << " read as " << kovira::codec::debug(*r);
    } else {
      EXPECT_EQ(r.error().kind, *c.error) << c.text << " -> " << r.error().to_string();
    }
  }
}

}  // namespace

TEST(RelayWebApi, TokenRequest) {
  UserTokenRequest req{uuid(kIdA), "access-secret", std::nullopt, "kvr"};
  // An absent current token is written as null; the key is not left out.
  EXPECT_EQ(written(write_user_token_request_json, req),
            R"({"userId":"67e55044-10b1-426f-9247-bb680e5fe0c8","accessToken":"access-secret",)"
            R"("currentToken":null,"ut":"kvr"})");
  // The debug text hides the access token but shows "ut". For the optional token it still tells
  // None from Some.
  EXPECT_EQ(kovira::codec::debug(req),
            "UserTokenRequest { user_id: 67e55044-10b1-426f-9247-bb680e5fe0c8, access_token: ***, "
            "current_token: None, ut: Some(\"kvr\") }");
  // One token is now long and the other a single character, yet both print as `***`, so the debug
  // text doesn't give away the length. The JSON body below still has to carry both in full.
  req.current_token = "a-much-longer-current-token-text";
  req.access_token = "x";
  EXPECT_EQ(kovira::codec::debug(req),
            "UserTokenRequest { user_id: 67e55044-10b1-426f-9247-bb680e5fe0c8, access_token: ***, "
            "current_token: Some(***), ut: Some(\"kvr\") }");
  req.ut.reset();
  EXPECT_EQ(written(write_user_token_request_json, req),
            R"({"userId":"67e55044-10b1-426f-9247-bb680e5fe0c8","accessToken":"x",)"
            R"("currentToken":"a-much-longer-current-token-text","ut":null})");
}

TEST(RelayWebApi, TokenReply) {
  const UserTokenResponse expected{"relay-token", "loc-7"};
  // Turns the variant of reply or error into a Result, so that expect_reads can compare error
  // kinds. On the way it checks for each failure that it is marked as a decoding one and that its
  // message is the text of the read error it carries.
  auto read = [](const std::string& text) -> kovira::json::Result<UserTokenResponse> {
    auto r = read_user_token_response(ReceivedBody{text});
    if (auto* ok = std::get_if<UserTokenResponse>(&r)) return *ok;
    const auto& e = std::get<WebApiError>(r);
    EXPECT_EQ(e.kind, WebApiError::Kind::Decode) << text;
    EXPECT_EQ(e.message, e.read_error.to_string());
    return e.read_error;
  };
  // The three texts are the plain object, one with the keys swapped, an unknown key and spaces
  // around it, and the array form between a tab and a line end. White space on either side of the
  // value must not matter.
  for (const std::string text : {
           R"({"token":"relay-token","location_id":"loc-7"})",
           R"( {"location_id":"loc-7","extra":{"a":[1]},"token":"relay-token"} )",
           "\t[\"relay-token\",\"loc-7\"]\r\n",
       }) {
    auto r = read(text);
    ASSERT_TRUE(r) << text << " -> " << r.error().to_string();
    EXPECT_EQ(*r, expected);
  }
  // "locationId" doesn't count as "location_id", so that key is missing. An array that is too
  // short is a wrong length, but one that is too long is a syntax error, unlike in the records
  // held by the relay's replies. Anything but white space after the value is a syntax error too,
  // while `null` is valid JSON of the wrong type.
  expect_reads<UserTokenResponse>(
      read, {
                {R"({"token":"t"})", K::MissingKey},
                {R"({"token":"t","locationId":"l"})", K::MissingKey},
                {R"({"token":"t","location_id":7})", K::WrongType},
                {R"({"token":null,"location_id":"l"})", K::WrongType},
                {R"({"token":"t","token":"t","location_id":"l"})", K::RepeatedKey},
                {R"(["t"])", K::WrongLength},
                {R"(["t","l","x"])", K::Syntax},
                {R"({"token":"t","location_id":"l"} {})", K::Syntax},
                {R"({"token":"t","location_id":"l"}x)", K::Syntax},
                {"", K::Syntax},
                {"<html>", K::Syntax},
                {"null", K::WrongType},
            });
  EXPECT_EQ(kovira::codec::debug(expected),
            "UserTokenResponse { token: ***, location_id: \"loc-7\" }");

  // A failure of the request itself comes back as the client gave it.
  auto failed = read_user_token_response(WebApiError::request("connection reset"));
  const auto* e = std::get_if<WebApiError>(&failed);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, WebApiError::Kind::Request);
  EXPECT_EQ(e->message, "connection reset");
}

TEST(RelayWebApi, CheckinBody) {
  // The members are given by position and five of the six are strings, so two of them swapped
  // would still compile. The values all differ, so the expected body shows which one lands under
  // which key.
  CheckinData data{"loc-7", "user-1", "1700000000", uuid(kIdA), "4", "1.2.3"};
  EXPECT_EQ(written(write_checkin_data_json, data),
            R"({"location_id":"loc-7","user_id":"user-1","last_checkin":"1700000000",)"
            R"("db_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","db_version":"4",)"
            R"("app_version":"1.2.3"})");
  // Empty members are written as empty strings and the default id as a UUID of zeros; no key is
  // dropped.
  EXPECT_EQ(written(write_checkin_data_json, CheckinData{}),
            R"({"location_id":"","user_id":"","last_checkin":"",)"
            R"("db_id":"00000000-0000-0000-0000-000000000000","db_version":"",)"
            R"("app_version":""})");
  // As the member "data" of another request.
  std::string out;
  kovira::json::Writer w(out);
  w.begin_object();
  w.key("code");
  w.string("c");
  w.key("data");
  write_checkin_data_json(w, CheckinData{});
  w.end_object();
  // A search by rfind from position 0 can match only at the very start, so this checks how the
  // text begins. The check after it wants both closing braces, the inner object's and the outer
  // one's.
  EXPECT_EQ(out.rfind(R"({"code":"c","data":{"location_id":"",)", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 2), "}}");
}

TEST(RelayWebApi, StoredUserToken) {
  auto r = read_uat_response(R"({"token":"uat","id":"u1"})");
  ASSERT_TRUE(r) << r.error().to_string();
  // The struct holds the id first and the token second, though the text has them the other way
  // round. The array form below follows the struct's order.
  EXPECT_EQ(*r, (UatResponse{"u1", "uat"}));
  EXPECT_EQ(kovira::codec::debug(*r), "UatResponse { id: \"u1\", token: *** }");
  // A comma after the object is a syntax error, so this reader also insists that the text ends
  // with the value.
  expect_reads<UatResponse>(read_uat_response,
                            {
                                {R"({"id":"u1","token":"uat"})"},
                                {R"(["u1","uat"])"},
                                {R"({"id":"u1","id":"u1","token":"uat"})", K::RepeatedKey},
                                {R"({"id":null,"token":"uat"})", K::WrongType},
                                {R"({"id":"u1"})", K::MissingKey},
                                {R"({"id":"u1","token":5})", K::WrongType},
                                {R"({"id":"u1","token":"uat"},)", K::Syntax},
                                {"", K::Syntax},
                            });
}

TEST(RelayWebApi, SignInTokenReply) {
  auto error = json_read_uat_responses(R"( {"error":"expired code"} )");
  ASSERT_TRUE(error) << error.error().to_string();
  EXPECT_EQ(*error, UatResponses(uat::Error{"expired code"}));

  // The reply is an object with one key that picks the alternative: "error", "data" or "errors".
  // The record under "data" may itself be in array form, with the id first.
  auto data = json_read_uat_responses(R"({"data":{"id":"u1","token":"uat"}})");
  ASSERT_TRUE(data) << data.error().to_string();
  EXPECT_EQ(*data, UatResponses(uat::Data{{"u1", "uat"}}));
  auto data_array = json_read_uat_responses(R"({"data":["u1","uat"]})");
  ASSERT_TRUE(data_array);
  EXPECT_EQ(*data_array, *data);

  const uat::Errors errors{{{"code", {"is invalid", "has expired"}}, {"state", {}}}};
  // All four texts must give the same errors. The order of the fields doesn't matter, and the
  // object around "data" may be an array of one item. If a field name is repeated, the last list
  // wins: "old" is dropped for the two later messages.
  for (const std::string text : {
           R"({"errors":{"data":{"code":["is invalid","has expired"],"state":[]}}})",
           R"({"errors":{"x":1,"data":{"state":[],"code":["is invalid","has expired"]}}})",
           R"({"errors":[{"code":["is invalid","has expired"],"state":[]}]})",
           R"({"errors":{"data":{"code":["old"],"state":[],"code":["is invalid","has expired"]}}})",
       }) {
    auto r = json_read_uat_responses(text);
    ASSERT_TRUE(r) << text << " -> " << r.error().to_string();
    EXPECT_EQ(*r, UatResponses(errors)) << text;
  }
  // A bare "error" or "data" is a known name without its content, hence a wrong type, while "oops"
  // is an unknown one. Two alternatives in one object are refused. The names under the inner
  // "data" may repeat, but the key "data" itself may not. That inner "data" has to be an object:
  // an empty one is fine, an empty array is not.
  expect_reads<UatResponses>(json_read_uat_responses,
                             {
                                 {R"({"errors":{"data":{}}})"},
                                 {R"("error")", K::WrongType},
                                 {R"("data")", K::WrongType},
                                 {R"("oops")", K::UnknownTag},
                                 {R"({"data":{"id":"u1","token":"t"},"error":"x"})", K::WrongType},
                                 {R"({"Data":{"id":"u1","token":"t"}})", K::UnknownTag},
                                 {R"({"error":5})", K::WrongType},
                                 {R"({"error":null})", K::WrongType},
                                 {R"({"errors":{}})", K::MissingKey},
                                 {R"({"errors":{"data":{"code":"bad"}}})", K::WrongType},
                                 {R"({"errors":{"data":{"code":[null]}}})", K::WrongType},
                                 {R"({"errors":{"data":[]}})", K::WrongType},
                                 {R"({"errors":{"data":{},"data":{}}})", K::RepeatedKey},
                                 {R"({"errors":[]})", K::WrongLength},
                                 {R"({})", K::WrongType},
                                 {R"([])", K::WrongType},
                                 {R"({"error":"x"} x)", K::Syntax},
                                 {"", K::Syntax},
                             });
}

TEST(RelayWebApi, MissingIdentityField) {
  using kovira::relay::CheckinData;
  using kovira::relay::missing_identity_field;
  const kovira::Uuid id = *kovira::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  CheckinData full{"loc", "user", "", id, "4", "1.0"};
  struct Case {
    CheckinData data;
    std::optional<std::string_view> missing;
  };
  // Takes a pointer to a member and empties that member in a fresh copy of the full record, so
  // each case lacks exactly one thing.
  auto without = [&](auto member) {
    CheckinData d = full;
    d.*member = {};
    return d;
  };
  // With several members empty, one name is reported: "db_id" comes before all the others, and
  // "db_version" before the app version, location and user. The remaining rows empty one member
  // each, so they say nothing about the order among those three.
  const Case cases[] = {
      {CheckinData{}, "db_id"},
      {CheckinData{"", "", "", id, "", ""}, "db_version"},
      {without(&CheckinData::app_version), "app_version"},
      {without(&CheckinData::location_id), "location_id"},
      {without(&CheckinData::user_id), "user_id"},
      {full, std::nullopt},  // an empty last check-in is not an identity member
  };
  for (const auto& c : cases) EXPECT_EQ(missing_identity_field(c.data), c.missing);
}
