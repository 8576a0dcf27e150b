// The account sign-in callback against the stand-in cloud over TLS: each answer of
// the web site's token route, and the sign-in state's rules.
#include <gtest/gtest.h>

#include <cctype>

#include "kovira/app/app.hpp"
#include "kovira/app/startup_info.hpp"
#include "kovira/db/kv.hpp"
#include "kovira/http/app_state.hpp"
#include "kovira/stand_in/pki.hpp"
#include "kovira/stand_in/stand_in.hpp"
#include "console_support.hpp"
#include "server_support.hpp"

namespace kovira::app {
namespace {

using test::between;
using test::http_get;

class SigninTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = stand_in::make_test_pki(here_.dir.path.string());
    setenv("SSL_CERT_FILE", pki_.ca_file.c_str(), 1);
    cloud_ = std::make_unique<stand_in::StandInCloud>(
        stand_in::Options{pki_.cert_file, pki_.key_file});
    start_app();
  }
  // A start of the server on the database of the test's folder, on any free port
  // or the one given.
  void start_app(std::uint16_t at = 0) {
    AppOptions o;
    o.addresses = {cloud_->api_base(), site_base_.empty() ? cloud_->site_base() : site_base_,
                   cloud_->relay_base()};
    Config c;
    c.port = at;
    auto listener = open_listener(binding_.get_executor(), c);
    ASSERT_TRUE(listener) << listener.error();
    auto app = create_app(c, o);
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    auto port = app_->serve(std::move(*listener));
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }
  void TearDown() override {
    if (app_) app_->shutdown();
  }

  // A fresh sign-in address: its callback id and state.
  std::pair<std::string, std::string> issue() {
    auto r = http_get(port_, "/loginservice?w=1&d=1&hn=127.0.0.1");
    const std::string location = r.header("location");
    return {between(location, "/kvr/signin/"), between(location, "state=")};
  }
  std::string callback(const std::string& wsid, const std::string& query) {
    auto r = http_get(port_, "/kvr/signin/" + wsid + "?" + query);
    EXPECT_EQ(r.status, 307) << query;
    return r.header("location");
  }

  test::InFolder here_;
  boost::asio::io_context binding_;
  // The web site's base the server is given; the stand-in's https one when empty.
  std::string site_base_;
  stand_in::TestPki pki_;
  std::unique_ptr<stand_in::StandInCloud> cloud_;
  std::unique_ptr<App> app_;
  std::uint16_t port_ = 0;
};

const std::string kUser = "0b8f5a52-3f7e-4c55-9d7e-6a1f2b3c4d5e";

TEST_F(SigninTest, TokenRouteAnswersBecomeRedirects) {
  struct Case {
    const char* name;
    std::optional<stand_in::Reply> reply;  // none: the stand-in's own answer
    std::string location;
    bool stores;
  };
  const std::vector<Case> cases = {
      {"server error", stand_in::Reply{500, "oops"}, "/?error=error%20verifying%20token", false},
      {"not json", stand_in::Reply{200, "<html>"}, "/?error=error%20parsing%20token", false},
      {"refusal", stand_in::Reply{200, R"({"error":"code used & gone"})"},
       "/?error=code%20used%20%26%20gone", false},
      {"empty refusal list", stand_in::Reply{200, R"({"errors":{"data":{}}})"}, "/?error=error",
       false},
      {"refusal list", stand_in::Reply{200, R"({"errors":{"data":{"code":["expired"]}}})"},
       "/?error=expired", false},
      {"id not a uuid", stand_in::Reply{200, R"({"data":{"id":"nope","token":"t1"}})"},
       "/?error=error%20parsing%20token", false},
      {"token with a control byte",
       stand_in::Reply{200, R"({"data":{"id":")" + kUser + R"(","token":"a\u0001b"}})"},
       "/?error=error%20parsing%20token", false},
      {"success", stand_in::Reply{200, R"({"data":{"id":")" + kUser + R"(","token":"tok-2"}})"},
       "/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) cloud_->script("POST uatiss", *c.reply);
    auto [wsid, state] = issue();
    ASSERT_FALSE(wsid.empty());
    EXPECT_EQ(callback(wsid, "code=abc&state=" + state), c.location);
    auto token = db::get_kv(app_->state()->db_pool, kUserTokenKey);
    EXPECT_EQ(static_cast<bool>(token), c.stores);
    if (c.stores) {
      EXPECT_EQ(*token, R"({"id":")" + kUser + R"(","token":"tok-2"})");
    }
  }
  // The token request carried the code, the nil user and the installation record.
  auto requests = cloud_->requests("uatiss");
  ASSERT_FALSE(requests.empty());
  const std::string body = requests.back().body;
  EXPECT_EQ(body.rfind(R"({"user_id":"00000000-0000-0000-0000-000000000000","token":"abc","data":{"location_id":)", 0), 0u) << body;
}

TEST_F(SigninTest, AnOpenConsoleTakesTheAccountAtOnceAndTheNextStartKeepsIt) {
  const std::string first_run = R"("isFirstRun":true,"needsOnboarding":true,"hasAccount":false)";
  const std::string set_up = R"("isFirstRun":false,"needsOnboarding":false,"hasAccount":true)";
  test::Console console;
  ASSERT_TRUE(console.open(port_));
  console.request("GET_START_DUMP", "null", 1);
  const std::string before = console.until({"START_UP_DUMP"});
  EXPECT_NE(before.find(R"("userId":"00000000-0000-0000-0000-000000000000")"), std::string::npos) << before;
  EXPECT_NE(before.find(first_run), std::string::npos) << before;
  EXPECT_NE(http_get(port_, "/getinfo").body.find(first_run), std::string::npos);

  cloud_->script("POST uatiss", stand_in::Reply{200, R"({"data":{"id":")" + kUser + R"(","token":"tok-2"}})"});
  auto [wsid, state] = issue();
  EXPECT_EQ(callback(wsid, "code=abc&state=" + state), "/");
  // Unasked: the console learns the account in the same run.
  const std::string after = console.until({"START_UP_DUMP", R"("userId":")" + kUser + R"(")"});
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after.find(set_up), std::string::npos) << after;
  // The page that the sign-in sends back to the console asks for the flags anew.
  EXPECT_NE(http_get(port_, "/getinfo").body.find(set_up), std::string::npos);

  app_->shutdown();
  app_.reset();
  start_app();
  EXPECT_NE(http_get(port_, "/getinfo").body.find(set_up), std::string::npos);
}

TEST_F(SigninTest, StateIsSingleUseBoundToItsCallbackAndRequired) {
  const std::size_t before = cloud_->requests("uatiss").size();
  // Before any sign-in address was built.
  EXPECT_EQ(callback("x", "code=abc&state=abc.def"), "/?error=no_code");

  auto [wsid, state] = issue();
  EXPECT_EQ(callback("other" + wsid, "code=abc&state=" + state), "/?error=no_code");
  auto [wsid2, state2] = issue();
  EXPECT_EQ(callback(wsid2, "code=abc&state=x" + state2), "/?error=no_code");
  auto [wsid3, state3] = issue();
  EXPECT_EQ(callback(wsid3, "state=" + state3), "/?error=no_code");
  EXPECT_EQ(cloud_->requests("uatiss").size(), before);

  auto [wsid4, state4] = issue();
  EXPECT_EQ(callback(wsid4, "code=abc&state=" + state4), "/");
  EXPECT_EQ(callback(wsid4, "code=abc&state=" + state4), "/?error=no_code");
  EXPECT_EQ(cloud_->requests("uatiss").size(), before + 1);

  EXPECT_EQ(callback("any", "code=abc&status=needs_email_verification"),
            "/?error=needs_email_verification");
}

// The try-out road: with the stand-in's web site over plain http (a browser does not
// trust the stand-in's certificate authority), the sign-in address leads to the
// stand-in's page, whose form sends the browser to the callback with a code and the
// state, and the callback signs in the stand-in's account.
TEST_F(SigninTest, TheStandInsSignInPageCompletesTheCallbackOverPlainHttp) {
  app_->shutdown();
  app_.reset();
  // The stand-in told of this server's port, as the start script tells it.
  const std::uint16_t port = test::free_port();
  stand_in::Options options{pki_.cert_file, pki_.key_file};
  options.console_base = "http://localhost:" + std::to_string(port) + "/";
  cloud_ = std::make_unique<stand_in::StandInCloud>(options);
  site_base_ = cloud_->plain_site_base();
  start_app(port);

  const std::string location = http_get(port_, "/loginservice?w=5&d=1&hn=127.0.0.1&action=login").header("location");
  ASSERT_EQ(location.rfind(cloud_->plain_site_base() + "signup/?", 0), 0u) << location;
  const std::string target = location.substr(location.find("/kvr/"));
  const auto page = http_get(cloud_->port(), target);
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  const std::string wsid = between(location, "/kvr/signin/");
  const std::string state = between(location, "state=");
  const std::string callback_url = between(location, "cb_url=");
  ASSERT_EQ(callback_url.rfind("http://127.0.0.1:" + std::to_string(port) + "/", 0), 0u) << location;
  EXPECT_NE(page.body.find("action=\"" + callback_url + "\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("name=\"state\" value=\"" + state + "\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("name=\"user_id\" value=\"" + cloud_->account_id() + "\""), std::string::npos);
  const std::string code = between(page.body, "name=\"code\" value=\"", '"');
  ASSERT_EQ(code.size(), 32u) << page.body;

  // The form's submission, as the browser sends it.
  EXPECT_EQ(callback(wsid, "code=" + code + "&state=" + state + "&user_id=" + cloud_->account_id()), "/");
  auto token = db::get_kv(app_->state()->db_pool, kUserTokenKey);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, R"({"id":")" + cloud_->account_id() + R"(","token":"stand-in-access-token"})");
  auto requests = cloud_->requests("uatiss");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(R"("token":")" + code + "\""), std::string::npos);
}

// The stand-in's pages write what the address brings as text, take only a local
// server's callback, and over plain http answer nothing but the web site.
TEST_F(SigninTest, TheStandInsPagesOverPlainHttp) {
  const std::string signup = "/kvr/c4e1a7b3/signup/?cb_url=";
  const std::string callback = "http%3A%2F%2F127.0.0.1%3A22280%2Fkvr%2Fsignin%2Fab";
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string holds;  // empty: no check
  };
  for (const Case& c : std::vector<Case>{
           {"a state with markup", signup + callback + "&state=%22%3E%3Cscript%3Ex%3C%2Fscript%3E", 200,
            R"(value="&quot;&gt;&lt;script&gt;x&lt;/script&gt;")"},
           {"no callback", "/kvr/c4e1a7b3/signup/?state=s", 400, ""},
           {"a script address", signup + "javascript:alert(1)//kvr/signin/&state=s", 400, ""},
           {"an address that is no callback", signup + "http://127.0.0.1:22280/other&state=s", 400, ""},
           {"a callback with a query of its own", signup + callback + "%3Fnext%3D1&state=s", 400, ""},
           {"the account page", "/kvr/c4e1a7b3/account/x/?acc_ref=1", 200,
            R"(href="http://localhost:22280/loginservice?w=5&amp;d=)"},
           {"the web API", "/kvr/" + kUser + "/ping", 404, ""},
           {"the relay", "/9d0f3b6c2e8a4f1d7b35/" + kUser, 404, ""},
       }) {
    SCOPED_TRACE(c.name);
    const auto reply = http_get(cloud_->port(), c.target);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.holds.empty()) {
      EXPECT_NE(reply.body.find(c.holds), std::string::npos) << reply.body;
    }
    EXPECT_EQ(reply.body.find("<script"), std::string::npos) << reply.body;
  }
  const auto account = http_get(cloud_->port(), "/kvr/c4e1a7b3/account/?acc_ref=1");
  EXPECT_NE(account.body.find("&amp;hn=localhost&amp;action=login\""), std::string::npos) << account.body;
}

// The sign-in page sends the code only to the sign-in callback of its own server (the
// console's port, default 22280) on this machine, under any name the server gives
// itself there; every other address, and every one that a browser might read as
// another, gets no form.
TEST_F(SigninTest, TheStandInsSignInPageTakesOnlyItsOwnServersCallback) {
  // The callback as the query's value, every byte but letters and digits escaped.
  auto query_escaped = [](const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
      if (std::isalnum(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string callback;
    bool taken;
  };
  for (const Case& c : std::vector<Case>{
           // What the server names: its IPv4 or IPv6 loopback address, the one of
           // 127/8 it listens on, its window's host name.
           {"http://127.0.0.1:22280/kvr/signin/" + id, true},
           {"http://127.0.0.2:22280/kvr/signin/" + id, true},
           {"http://[::1]:22280/kvr/signin/" + id, true},
           {"http://localhost:22280/kvr/signin/" + id, true},
           {"http://kovira.localhost:22280/kvr/signin/" + id, true},
           // Another machine, or a name that only begins like this one.
           {"http://evil.example/kvr/signin/abc", false},
           {"http://evil.example:22280/kvr/signin/abc", false},
           {"http://localhost.evil.example:22280/kvr/signin/abc", false},
           {"http://127.0.0.1.evil.example:22280/kvr/signin/abc", false},
           {"http://localhost.:22280/kvr/signin/abc", false},
           {"http://local%68ost:22280/kvr/signin/abc", false},
           {"http://0.0.0.0:22280/kvr/signin/abc", false},
           {"http://192.168.1.20:22280/kvr/signin/abc", false},
           {"http://[::ffff:127.0.0.1]:22280/kvr/signin/abc", false},
           {"http://[::]:22280/kvr/signin/abc", false},
           // A user part, before another host or before this one.
           {"http://localhost:22280@evil.example/kvr/signin/abc", false},
           {"http://evil.example@127.0.0.1:22280/kvr/signin/abc", false},
           {"http://@127.0.0.1:22280/kvr/signin/abc", false},
           // Another port of this machine, or none.
           {"http://127.0.0.1:22281/kvr/signin/abc", false},
           {"http://127.0.0.1/kvr/signin/abc", false},
           {"http://127.0.0.1:/kvr/signin/abc", false},
           {"http://127.0.0.1:87816/kvr/signin/abc", false},
           // A path that leaves the callback, plainly or escaped.
           {"http://127.0.0.1:22280/kvr/signin/../../evil", false},
           {"http://127.0.0.1:22280/kvr/signin/..", false},
           {"http://127.0.0.1:22280/kvr/signin/.", false},
           {"http://127.0.0.1:22280/kvr/signin/%2e%2e", false},
           {"http://127.0.0.1:22280/kvr/signin/%2E%2E/%2e%2e/evil", false},
           {"http://127.0.0.1:22280/kvr/signin/.%2e/.%2e/evil", false},
           {"http://127.0.0.1:22280/kvr/./signin/abc", false},
           {"http://127.0.0.1:22280/kvr/signin/a%2F..%2F..%2Fevil", false},
           {"http://127.0.0.1:22280/kvr/signin/a%5C..%5C..%5Cevil", false},
           {"http://127.0.0.1:22280/kvr/signin/abc/", false},
           {"http://127.0.0.1:22280/kvr/signin/abc/more", false},
           {"http://127.0.0.1:22280/kvr/signin/", false},
           {"http://127.0.0.1:22280//kvr/signin/abc", false},
           {"http://127.0.0.1:22280/kvr/signin/abc#x", false},
       }) {
    SCOPED_TRACE(c.callback);
    const auto page =
        http_get(cloud_->port(), "/kvr/c4e1a7b3/signup/?cb_url=" + query_escaped(c.callback) + "&state=s");
    EXPECT_EQ(page.status, c.taken ? 200 : 400) << page.body;
    EXPECT_EQ(page.body.find("<form") != std::string::npos, c.taken) << page.body;
    if (c.taken) {
      EXPECT_NE(page.body.find("action=\"" + c.callback + "\""), std::string::npos) << page.body;
    }
  }
}

}  // namespace
}  // namespace kovira::app
