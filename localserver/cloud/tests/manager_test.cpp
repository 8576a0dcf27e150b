// The cloud manager's own operations: its client's headers, token updates, the
// stored user token, the error texts, and the check-in schedule.
#include "cloud_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace kovira::cloud::test {
namespace {

TEST(CloudApiClient, HeaderValues) {
  struct Row {
    std::string token;
    bool ok;
  };
  // A tab and bytes above 0x7f pass, while newline, DEL and NUL are refused. The last row gives
  // its length because a plain literal would end at the NUL and test "a", which is accepted.
  const std::vector<Row> rows = {
      {"", true}, {"abc", true}, {"a\tb", true}, {"caf\xc3\xa9", true},
      {"a\nb", false}, {"a\x7f", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& row : rows) {
    // Declared ahead of the client, so the pool whose handle the client was built with is
    // destroyed after it.
    runtime::BlockingPool blocking(1);
    auto client = build_api_client(row.token, blocking.handle());
    EXPECT_EQ(client.ok(), row.ok) << row.token;
    if (!client) {
      EXPECT_EQ(client.error(), "Failed to parse own header");
      continue;
    }
    // An empty token still yields both headers, each with the value "Token " and nothing after the
    // space.
    EXPECT_EQ(client->default_headers(),
              (HttpHeaders{{"authorization", "Token " + row.token}, {"x-zur-group-id", "Token " + row.token}}));
  }
}

TEST(CloudErrorText, FormsOfEveryKind) {
  using K = CloudError::Kind;
  // Other is the kind that carries its own text: fmt() puts "Connection Error: " before it,
  // debug() quotes it inside the variant's name.
  const std::vector<std::tuple<CloudError, std::string, std::string>> rows = {
      {CloudError::Other("Error Connecting to cloud"), "Connection Error: Error Connecting to cloud",
       "Other(\"Error Connecting to cloud\")"},
      {K::NoNetwork, "No Network", "NoNetwork"},
      {K::NoToken, "No Token", "NoToken"},
      {K::NotAuthorized, "Not Authorized", "NotAuthorized"},
      {K::AlreadyConnected, "Already Connected", "AlreadyConnected"},
      {K::NotConnected, "Not Connected", "NotConnected"},
      {K::DatabaseError, "Database Error", "DatabaseError"},
      {K::QueueFull, "Queue Full", "QueueFull"},
      {K::ReconnectDisabled, "Reconnect Disabled", "ReconnectDisabled"},
  };
  for (const auto& [e, text, debug] : rows) {
    EXPECT_EQ(e.fmt(), text);
    EXPECT_EQ(e.debug(), debug);
  }
}

TEST_F(CloudTest, TokenUpdateKeepsTheOldClientWhenRefused) {

  make_manager(Uuid{}, "old");
  const Uuid other = Uuid::random_v4();
  // The newline makes the header value unparsable, so no new client can be built from this token.
  update_cloud_client_tokens(*manager_, other, "bad\ntoken");
  // Token and user id change even when the client is refused, so after a failed update these
  // fields and the client's headers disagree until a good token arrives.
  EXPECT_EQ(manager_->token, "bad\ntoken");
  EXPECT_EQ(manager_->user_id, other);
  EXPECT_EQ(manager_->client.default_headers().at(0).second, "Token old");
  update_cloud_client_tokens(*manager_, other, "new-secret");
  EXPECT_EQ(manager_->client.default_headers().at(0).second, "Token new-secret");
  // The location and relay address stay those of the start.
  EXPECT_EQ(manager_->location_text, Uuid{}.to_string());
  EXPECT_EQ(logs_.text().find("new-secret"), std::string::npos);
  EXPECT_NE(logs_.text().find("failed to update cloud client tokens: Failed to parse own header"),
            std::string::npos);
}

TEST_F(CloudTest, StoredUserToken) {
  EXPECT_FALSE(load_user_token(*pool_));
  // Each value overwrites the one before under the same key: empty text, broken JSON, a record
  // without a token, an id that is a number, and an array instead of an object.
  for (const char* bad : {"", "not json", R"({"id":"x"})", R"({"id":1,"token":"t"})", "[]"}) {
    ASSERT_TRUE(db::set_kv(*pool_, "zdevuapp", bad));
    EXPECT_FALSE(load_user_token(*pool_)) << bad;
  }
  store_user_token();
  auto t = load_user_token(*pool_);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, kUser.to_string());
  EXPECT_EQ(t->token, kAccessToken);
}

// Loading the token prints the store's keys to stdout; the value beside this key holds the access
// token, which must not appear there.
TEST_F(CloudTest, KeyListingShowsKeysOnly) {
  store_user_token();
  ::testing::internal::CaptureStdout();
  (void)load_user_token(*pool_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("key: zdevuapp\n"), std::string::npos);
  EXPECT_EQ(out.find(kAccessToken), std::string::npos);
}

// Client and URL are taken by value so that the coroutine's frame owns them across the suspension.
boost::asio::awaitable<std::string> failure_of_get(HttpClient client, std::string url) {
  auto reply = co_await client.get(std::move(url));
  co_return reply ? std::string("answered") : reply.error().message;
}

TEST_F(CloudTest, HttpClientRefusesPlainHttpElsewhere) {
  // The coroutine runs on the fixture's pool threads, so blocking the test thread on the future
  // cannot stall it.
  const std::string failure =
      boost::asio::co_spawn(runtime_, failure_of_get(HttpClient(blocking_.handle()), "http://192.0.2.1/x"),
                            boost::asio::use_future)
          .get();
  // The text tells a refusal by scheme from a connection that was tried and failed; "answered"
  // would fail here too.
  EXPECT_NE(failure.find("only https"), std::string::npos) << failure;
}

// A filled-in location lets check-ins go out, unlike the fixture's default source. The values are
// positional, in the order the request body below shows them.
relay::CheckinData located() {
  return {kUser.to_string(), kUser.to_string(), "", kUser, "4", "1.0-7"};
}

TEST_F(CloudTest, CheckinAtStartThenEveryPeriod) {
  auto options = short_options();
  options.checkin_period = 200ms;
  make_manager(kUser, kAccessToken, options, located);
  // With a 200 ms period the third request is due about 400 ms after the start; no connect() is
  // needed, as making the manager starts the loop.
  ASSERT_TRUE(cloud_->wait_for([](const StandInCloud& c) { return c.requests("checkin").size() >= 3; }));
  const auto first = cloud_->requests("checkin").at(0);
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/kvr/" + kUser.to_string() + "/checkin");
  EXPECT_EQ(first.body, R"({"location_id":")" + kUser.to_string() + R"(","user_id":")" + kUser.to_string() +
                            R"(","last_checkin":"","db_id":")" + kUser.to_string() +
                            R"(","db_version":"4","app_version":"1.0-7"})");
  // The check-in body is JSON but goes out without a content type, unlike the token exchange.
  EXPECT_EQ(first.header("content-type"), std::nullopt);
  EXPECT_EQ(first.header("authorization"), "Token " + kAccessToken);
}

TEST_F(CloudTest, CheckinFailuresDoNotStopTheLoop) {
  auto options = short_options();
  options.checkin_period = 100ms;
  // Replies are scripted before the manager exists, because its first check-in leaves at once and
  // must meet the 500.
  cloud_->script("POST checkin", Reply{500, "down"});
  cloud_->script("POST checkin", Reply::drop());
  // Slower than the period: the missed tick follows at once.
  cloud_->script("POST checkin", Reply{204, "", Reply::Mode::Answer, 350ms});
  make_manager(kUser, kAccessToken, options, located);
  // Three requests use up the scripted replies, so reaching six shows the loop outlived the error,
  // the dropped connection and the slow answer.
  EXPECT_TRUE(cloud_->wait_for([](const StandInCloud& c) { return c.requests("checkin").size() >= 6; }));
}

TEST_F(CloudTest, NoCheckinWhileTheLocationIsNil) {

  auto options = short_options();
  options.checkin_period = 50ms;
  make_manager(kUser, kAccessToken, options);
  // Spans about six periods of 50 ms, enough for a wrongly sent check-in to show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(cloud_->requests("checkin").empty());
  // Shows that the loop did run and skipped the request, rather than never having started.
  EXPECT_NE(logs_.text().find("location_id is nil"), std::string::npos);
}

}  // namespace
}  // namespace kovira::cloud::test

namespace kovira::cloud::test {
namespace {

TEST(CloudAddresses, BuiltInUnlessTheEnvironmentSaysOtherwise) {
  ::unsetenv("KOVIRA_API_BASE");
  ::setenv("KOVIRA_RELAY_BASE", "wss://127.0.0.1:9/r/", 1);
  // The variables are read during this call, so the relay override can be cleared right after it
  // and not leak into other tests.
  const auto a = cloud_addresses();
  ::unsetenv("KOVIRA_RELAY_BASE");
  EXPECT_TRUE(a.api_base.starts_with("https://") && a.api_base.ends_with("/")) << a.api_base;
  EXPECT_TRUE(a.site_base.ends_with("/kvr/c4e1a7b3/")) << a.site_base;
  EXPECT_EQ(a.relay_base, "wss://127.0.0.1:9/r/");
  // The user id is appended straight to the base, which must therefore end in a slash, and is
  // repeated as loc_id.
  EXPECT_EQ(relay_url_for(a.relay_base, kUser),
            "wss://127.0.0.1:9/r/" + kUser.to_string() + "?loc_id=" + kUser.to_string());
}

TEST(CloudUpdateText, VariantAndPayload) {
  EXPECT_EQ(debug_text(cloud_update::SyncComplete{"abc", 5}), R"(SyncComplete("abc", 5))");
  EXPECT_EQ(debug_text(cloud_update::SyncError{"total_pages < 1"}), R"(SyncError("total_pages < 1"))");
  // The 7 is the connection number, printed bare ahead of the response; the check covers just that
  // front part.
  const auto closed = debug_text(cloud_update::CloudConnectMsg{7, relay::new_connection_closed_message("Cloud connection closed")});
  EXPECT_TRUE(closed.starts_with("CloudConnectMsg(7, ")) << closed;
}

}  // namespace
}  // namespace kovira::cloud::test
