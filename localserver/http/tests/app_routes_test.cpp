// Health, app information, the sign-in and account hand-overs and who may use them.
#include "fake_manager.hpp"
#include "server_fixture.hpp"

namespace kovira::http::testing {
namespace {

using bhttp::verb;

// Runs the routes against a fake manager that records the sign-ins it is asked for, so a test can
// check both the HTTP reply and what reached the manager. Each test calls start() itself, after
// any setup it needs.
class AppRoutesTest : public ServerFixture {
 protected:
  void SetUp() override {
    recorder_ = std::make_shared<FakeManager>();
    manager_ = recorder_->client();
  }
  // The server fixture goes down before the fake manager stops, the reverse of the order in which
  // they came up.
  void TearDown() override {
    ServerFixture::TearDown();
    recorder_->stop();
  }
  std::shared_ptr<FakeManager> recorder_;
};

TEST_F(AppRoutesTest, InfoAndHealth) {
  start();
  const std::string info =
      R"({"isFirstRun":true,"needsOnboarding":true,"hasAccount":false,"appVersion":"1.2.3",)"
      R"("appPublishVersion":"1.2.3-pub","useLac":true})";
  // The part after "/getinfo" is free: a number, a word or nothing gives the same body.
  for (const std::string t : {"/getinfo", "/getinfo/5", "/getinfo/anything"}) {
    const Reply r = get(t);
    EXPECT_EQ(r.body, info) << t;
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  // Changed while the server runs, so the reply must read the preference at request time; useLac
  // follows require_local_login.
  init_->update([](AppInitConfig& c) { c.user_prefs.require_local_login = false; });
  EXPECT_NE(get("/getinfo/5").body.find(R"("useLac":false})"), std::string::npos);

  EXPECT_EQ(get("/healthcheck").body, "ok");
  EXPECT_EQ(get("/healthcheck").status, 200u);
  const Reply ping = call({verb::head, "/__ping"});
  EXPECT_EQ(ping.status, 200u);
  EXPECT_TRUE(ping.body.empty());
}

TEST_F(AppRoutesTest, HealthcheckFailsWhenTheDatabaseCannotAnswer) {
  start();
  // Every connection of the pool held: the check cannot get one in time.
  std::vector<db::PooledConnection> held;
  // With one connection at most, holding a single one exhausts the pool, and the 100 ms limit
  // keeps the failing check short.
  db::PoolOptions o;
  o.max_size = 1;
  o.wait_timeout = std::chrono::milliseconds(100);
  auto small = db::open_db_pool(dir_.file("zdevdb"), o);
  ASSERT_TRUE(small);
  // Swapped in after start(), so the health check has to use the pool that the state holds when
  // the request comes.
  state_->db_pool = *small;
  held.push_back(std::move(small->get()).value());
  const Reply r = get("/healthcheck");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "error");
}

TEST_F(AppRoutesTest, SigninAddressChoosesTheCallbackHost) {
  LogCapture logs({"kovira::app_a"});
  start();
  struct Case {
    std::string query;
    std::optional<std::string> address;
    std::vector<std::pair<std::string, std::string>> extra;
  };
  // Of the other parameters only "action=login" is handed on: "w" and "d" are dropped, and so is
  // "action=Login", since the value is matched with its case.
  for (const auto& c : std::vector<Case>{
           {"?w=5&d=1&hn=kovira.localhost&action=login", "kovira.localhost", {{"action", "login"}}},
           {"?hn=localhost", "127.0.0.1", {}},
           {"?action=Login", "127.0.0.1", {}},
           {"", "127.0.0.1", {}},
       }) {
    SCOPED_TRACE(c.query);
    const Reply r = get("/loginservice" + c.query);
    EXPECT_EQ(r.status, 307u);
    EXPECT_TRUE(r.body.empty());
    // The number in the address is the count of sign-ins so far, which ties the redirect to the
    // sign-in just made and not to an earlier one.
    EXPECT_EQ(r.header("location"),
              "https://maker.example/signin?n=" + std::to_string(recorder_->signin_count()));
    EXPECT_EQ(recorder_->last_signin().host, c.address);
    EXPECT_EQ(recorder_->last_signin().extra, c.extra);
  }
  // A page of this machine that reached the server over IPv6 is called back as one
  // over IPv4 loopback is: that address is served whatever else is.
  for (const auto& [query, address] : std::vector<std::pair<std::string, std::string>>{
           {"", "127.0.0.1"}, {"?hn=kovira.localhost", "kovira.localhost"}}) {
    EXPECT_EQ(call({verb::get, "/loginservice" + query}, "::1").status, 307u);
    EXPECT_EQ(recorder_->last_signin().host, address);
  }
  // A repeated "hn" is refused as unreadable input instead of one of the two being picked, and a
  // page of a foreign origin may not start a sign-in.
  EXPECT_EQ(get("/loginservice?hn=a&hn=b").status, 422u);
  EXPECT_EQ(get("/loginservice", {{"Origin", "http://evil.example"}}).status, 403u);
  EXPECT_NE(logs.text().find("local_address using as redirect kovira.localhost"),
            std::string::npos);

  const Reply account = get("/accountservice");
  EXPECT_EQ(account.status, 307u);
  EXPECT_EQ(account.header("location"), "https://maker.example/account");

  const Reply callback = get("/kvr/signin/abc?code=1&state=2");
  EXPECT_EQ(callback.status, 307u);
  EXPECT_EQ(callback.header("location"), "/?error=no_code");
}

// The sign-in callback of a page of this machine names an address where the
// server listens, whichever it listens on.
TEST_F(AppRoutesTest, SigninCallbackNamesAnAddressTheServerListensOn) {
  start();
  struct Case {
    std::string listen, from, to, callback;
  };
  std::vector<Case> cases{{"127.0.0.2", "127.0.0.1", "127.0.0.2", "127.0.0.2"}};
  // The IPv6 case runs only where the machine has that loopback; its callback host is bracketed,
  // as a URL needs.
  if (has_ipv6_loopback()) cases.push_back({"::1", "::1", "::1", "[::1]"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    // Port 0 lets the system choose a free port, which is read back with port() for the request.
    auto server = Server::bind(io_, {boost::asio::ip::make_address(c.listen), 0}, router_);
    ASSERT_TRUE(server) << server.error();
    (*server)->start();
    EXPECT_EQ(send_request((*server)->port(), {verb::get, "/loginservice"}, c.from, c.to).status,
              307u);
    EXPECT_EQ(recorder_->last_signin().host, c.callback);
    (*server)->stop();
  }
}

TEST_F(AppRoutesTest, RemotePeersNeedALoginForTheHostsRoutes) {
  // 127.0.0.2 stands for another machine of the network.
  tweak_state_ = [](AppState& s) {
    // Narrowed to one address, so that a second loopback address can play the remote machine
    // without a real network.
    s.is_host_peer = [](const boost::asio::ip::address& a) { return a.to_string() == "127.0.0.1"; };
  };
  start();
  const std::string remote = "127.0.0.2";
  EXPECT_EQ(call({verb::get, "/loginservice"}, remote).status, 401u);
  EXPECT_EQ(call({verb::get, "/accountservice"}, remote).status, 401u);
  // App information stays open to a remote page without a login, unlike the two hand-overs above.
  EXPECT_EQ(call({verb::get, "/getinfo/5"}, remote).status, 200u);

  init_->update([](AppInitConfig& c) { c.user_prefs.require_local_login = false; });
  const Reply open = call({verb::get, "/loginservice"}, remote);
  EXPECT_EQ(open.status, 307u);
  EXPECT_EQ(recorder_->last_signin().host, std::nullopt);

  // The login requirement is back on, and the access code set here is what the login below sends
  // as its password.
  init_->update([](AppInitConfig& c) {
    c.user_prefs.require_local_login = true;
    c.local_access_code = "1234";
  });
  const Reply login = call({verb::post,
                            "/login/5",
                            {{"Content-Type", "application/json"}},
                            R"({"username":"tv","password":"1234"})"},
                           remote);
  // A Cookie header carries only the name and value, so the attributes from the first semicolon on
  // are cut off.
  const std::string cookie =
      login.header("set-cookie").substr(0, login.header("set-cookie").find(';'));
  // The same peer and route gave 401 at the start of the test; only the cookie makes the
  // difference now.
  EXPECT_EQ(call({verb::get, "/accountservice", {{"Cookie", cookie}}}, remote).status, 307u);
}

TEST_F(AppRoutesTest, PlainGetOfTheSocketRouteIsRefused) {
  start();
  EXPECT_EQ(get("/ws/5?loc_id=0&token=t").status, 400u);
  // This request has the upgrade headers and a key, but the endpoint accepts version 13 only, so
  // 12 is turned down like the plain GET above.
  EXPECT_EQ(get("/ws/5", {{"Connection", "Upgrade"},
                          {"Upgrade", "websocket"},
                          {"Sec-WebSocket-Version", "12"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}})
                .status,
            400u);
}

}  // namespace
}  // namespace kovira::http::testing
