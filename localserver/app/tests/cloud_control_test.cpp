// The host's cloud control through the assembled server: a console's WebSocket
// asks, the karaoke manager drives the cloud manager, and the stand-in cloud over
// TLS answers, closes and records. Timings are short; the reconnect waits its
// real back-off.
#include <gtest/gtest.h>

#include "console_support.hpp"
#include "kovira/app/app.hpp"
#include "kovira/codec/codec.hpp"
#include "kovira/db/kv.hpp"
#include "kovira/db/pool.hpp"
#include "kovira/db/request.hpp"
#include "kovira/db/runner.hpp"
#include "kovira/relay/frames.hpp"
#include "kovira/stand_in/pki.hpp"
#include "kovira/stand_in/stand_in.hpp"
#include "song_seed.hpp"

namespace kovira::test {
namespace {

using namespace std::chrono_literals;
using stand_in::RelayCommand;

// The tests use this id as the location too: a signed-in installation appears in the cloud's paths
// under its user id.
const std::string kUser = "5d3c1b2a-8e7f-4a6b-9c0d-1e2f3a4b5c6d";
const std::string kNil = "00000000-0000-0000-0000-000000000000";
const std::string kAccess = "access-token-1";

// A session command of the host console, as the console wraps it in CLOUD_ACTION.
std::string snapshot_request(const std::string& cmi) {
  // This cmi travels inside the payload to the relay, which lets a test tell which command
  // arrived. It is separate from the cmi of the console's own request frame, which marks direct
  // replies.
  relay::ClientRequest r;
  r.sender_id = *parse_uuid(kUser);
  r.dest_id = r.sender_id;
  r.msg = protocol::actions::Staff{protocol::StaffActions(protocol::staff::RequestSnapshots{})};
  r.cmi = cmi;
  return codec::to_json(r);
}

// A staff reply of the relay that the consoles get as it is.
std::string pong_reply() {
  relay::ClientResponse r;
  r.action = protocol::replies::Staff{protocol::StaffResponseAction(protocol::staff_reply::Pong{})};
  return codec::to_json(r);
}

// Builds a fragment of the status frame, from the value of its type to the end of the payload, for
// a substring match. It therefore fixes the order of the three fields and allows no spaces.
// status(false, true, true) means not connected, waiting, and reconnecting switched on.
std::string status(bool connected, bool waiting, bool reconnect) {
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  return R"("CLOUD_CONNECTION_STATUS","payload":{"isCloudConnected":)" + b(connected) +
         R"(,"isWaitingForCloudConnection":)" + b(waiting) + R"(,"shouldReconnectCloud":)" +
         b(reconnect) + "}";
}

class CloudControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = stand_in::make_test_pki(certs_.path.string());
    setenv("SSL_CERT_FILE", pki_.ca_file.c_str(), 1);
    cloud_ = std::make_unique<stand_in::StandInCloud>(
        stand_in::Options{pki_.cert_file, pki_.key_file});
  }
  void TearDown() override {
    // The server goes first, so that it shuts its connections down while the cloud they lead to
    // still exists.
    stop();
    cloud_.reset();
  }

  std::string db_base() const { return (here_.dir.path / "songs").string(); }

  // Writes into the database before the server starts (or while it runs).
  void with_db(const std::function<void(db::DbPool&)>& f) {
    auto pool = db::open_db_pool(db_base());
    // A failed ASSERT leaves only this function, not the calling test, so the test goes on without
    // the data it wanted to store.
    ASSERT_TRUE(pool) << pool.error();
    // Runs on every call, also on a database already in use, as when a test stores a user while
    // the server is running.
    db::run_db_request(*pool, db::DbRequest::Init{db_base()});
    f(*pool);
  }
  void store_user(const std::string& id = kUser, const std::string& token = kAccess) {
    with_db([&](db::DbPool& p) {
      // The server reads this entry for its user and access token; without it the installation is
      // signed out.
      ASSERT_TRUE(db::set_kv(p, "zdevuapp", R"({"id":")" + id + R"(","token":")" + token + R"("})"));
    });
  }

  // The listener is opened first, then the app is created, and serve() takes the listener over. A
  // failure at one of these steps leaves port_ unchanged.
  void start() {
    app::AppOptions o;
    o.addresses = {cloud_->api_base(), cloud_->site_base(), cloud_->relay_base()};
    o.cloud.relay.connect_timeout = 5s;
    o.cloud.relay.handshake_timeout = 5s;
    o.cloud.relay.ping_interval = 500ms;
    o.cloud.relay.silence_limit = 10s;
    // An hour between check-ins is far longer than a test, so the periodic one does not add
    // requests to those being counted.
    o.cloud.checkin_period = 3600s;
    o.cloud.http.connect_timeout = 5s;
    o.cloud.http.stall_timeout = 10s;
    app::Config c;
    c.port = 0;
    c.db_path = db_base();
    auto listener = app::open_listener(binding_.get_executor(), c);
    ASSERT_TRUE(listener) << listener.error();
    auto made = app::create_app(c, o);
    ASSERT_TRUE(made) << made.error();
    app_ = std::move(*made);
    // The configuration asks for port 0, so the port the system chose is known only from serve().
    auto port = app_->serve(std::move(*listener));
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }
  void stop() {
    // Does nothing without an app, so TearDown can call it after a test that has already stopped
    // the server, or one whose start failed.
    if (app_) app_->shutdown();
    app_.reset();
  }

  // The relay's text frames on one connection.
  std::vector<std::string> relay_texts(int connection) const {
    // Leaves out other kinds of frame, such as pings, so an index counts messages: 0 is the join
    // and 1 the first command. Connections are numbered from 1.
    std::vector<std::string> out;
    for (const auto& f : cloud_->frames())
      if (f.connection == connection && f.kind == stand_in::Frame::Kind::Text) out.push_back(f.data);
    return out;
  }
  bool wait_relay_texts(int connection, std::size_t n) const {
    // Waits for at least n messages, not exactly n. The tests call it before indexing with at(),
    // because the relay may record a frame later than the console sees the matching reply.
    return cloud_->wait_for([&](const stand_in::StandInCloud&) { return relay_texts(connection).size() >= n; },
                            30s);
  }

  InFolder here_;
  TempDir certs_;
  stand_in::TestPki pki_;
  std::unique_ptr<stand_in::StandInCloud> cloud_;
  // Gives the listener its executor, and app_ then owns that listener. It is declared before app_
  // and so destroyed after it.
  boost::asio::io_context binding_;
  std::unique_ptr<app::App> app_;
  std::uint16_t port_ = 0;
};

TEST_F(CloudControlTest, ConnectPassesRepliesOnAndAClosedRelayIsJoinedAgainAfterTheBackOff) {
  store_user();
  cloud_->reply_to_requests({pong_reply()});
  start();
  Console host;
  ASSERT_TRUE(host.open(port_));

  // The status, the reply and the dump come in no fixed order. From this mark on, find() also
  // looks at frames already read; until() would pass over one that came early.
  host.mark();
  host.request("CLOUD_CONNECT", R"("TEST")", 1);
  EXPECT_FALSE(host.find({status(true, true, true)}).empty());
  EXPECT_FALSE(host.find({R"("message":"Connected to Cloud")", R"("cmi":"1")"}).empty());
  EXPECT_FALSE(host.find({"CLOUD_CONNECTION_DUMP", R"("isCloudConnected":true)"}).empty());

  // The relay session is this installation's, opened with the stored token.
  ASSERT_EQ(cloud_->relay_connections(), 1);
  EXPECT_NE(cloud_->requests("relay").at(0).target.find(kUser + "?loc_id=" + kUser), std::string::npos);
  ASSERT_TRUE(wait_relay_texts(1, 1));
  const std::string join = relay_texts(1).at(0);
  EXPECT_NE(join.find("KOVIRA_JOIN"), std::string::npos) << join;
  EXPECT_NE(join.find(R"("token":")" + kAccess + "\""), std::string::npos) << join;
  EXPECT_NE(join.find(R"("cmi":"JOIN-1")"), std::string::npos) << join;

  // A session command goes to the relay; its answer reaches the consoles as it is.
  host.request("CLOUD_ACTION", snapshot_request("snap-1"), 2);
  ASSERT_TRUE(wait_relay_texts(1, 2));
  EXPECT_NE(relay_texts(1).at(1).find("REQUEST_SNAPSHOTS"), std::string::npos);
  EXPECT_FALSE(host.until({"CLOUD_RESPONSE_STAFF_ACTION", "PONG"}).empty());
  // count() covers only frames already read, so the check comes after the PONG, when a reply to
  // request 2 would have had time to arrive.
  EXPECT_EQ(host.count(R"("cmi":"2")"), 0) << "a session command gets no reply of its own";

  // The relay ends the session: not connected, then one attempt after the back-off.
  ASSERT_TRUE(cloud_->relay(RelayCommand{RelayCommand::Kind::Close, {}}));
  EXPECT_FALSE(host.until({status(false, true, true)}).empty());
  // Counted before the reconnect, so the comparison below shows that exactly one more dump was
  // read up to the successful one: no failed attempt produced a dump in between.
  const std::size_t dumps = host.count("CLOUD_CONNECTION_DUMP");
  EXPECT_FALSE(host.until({"CLOUD_CONNECTION_DUMP", R"("isCloudConnected":true)"}).empty());
  EXPECT_EQ(host.count("CLOUD_CONNECTION_DUMP"), dumps + 1);
  EXPECT_EQ(cloud_->relay_connections(), 2);
  // The new connection has its own list, beginning again with a join at index 0.
  ASSERT_TRUE(wait_relay_texts(2, 1));
  EXPECT_NE(relay_texts(2).at(0).find("KOVIRA_JOIN"), std::string::npos);

  // The new session carries the commands.
  host.request("CLOUD_ACTION", snapshot_request("snap-2"), 3);
  ASSERT_TRUE(wait_relay_texts(2, 2));
  EXPECT_NE(relay_texts(2).at(1).find("snap-2"), std::string::npos);
}

TEST_F(CloudControlTest, SessionCommandWhileNotConnectedConnectsFirstEvenWithReconnectOff) {
  store_user();
  start();
  Console host;
  ASSERT_TRUE(host.open(port_));

  // Never connected: the command opens the relay and follows the join.
  host.request("CLOUD_ACTION", snapshot_request("first"), 1);
  // Two messages are awaited because the join has to come first: the command that caused the
  // connection is held back until the session has been joined, then sent.
  ASSERT_TRUE(wait_relay_texts(1, 2));
  EXPECT_NE(relay_texts(1).at(0).find("KOVIRA_JOIN"), std::string::npos);
  EXPECT_NE(relay_texts(1).at(1).find(R"("cmi":"first")"), std::string::npos);
  EXPECT_FALSE(host.until({"CLOUD_CONNECTION_DUMP"}).empty());
  // A connection opened by a command is announced by the dump alone; up to that dump no status
  // frame was read.
  EXPECT_EQ(host.count("CLOUD_CONNECTION_STATUS"), 0);

  // Reconnecting switched off: a closed relay stays closed and the host is told.
  host.request("SET_SHOULD_CONNECT_CLOUD", "false", 2);
  // The session is still up here. Switching off changes only the waiting and reconnect flags, and
  // the first flag turns false when the relay closes below.
  EXPECT_FALSE(host.until({status(true, false, false)}).empty());
  host.mark();
  ASSERT_TRUE(cloud_->relay(RelayCommand{RelayCommand::Kind::Close, {}}));
  EXPECT_FALSE(host.find({status(false, false, false)}).empty());
  EXPECT_FALSE(host.find({"Failed to reconnect to cloud"}).empty());
  // The end of the session is awaited on the cloud's side before the connections are counted, so
  // the count of 1 is taken after the close has been completed.
  EXPECT_TRUE(cloud_->wait_for([](const stand_in::StandInCloud& c) { return c.relay_connections_ended() == 1; }));
  EXPECT_EQ(cloud_->relay_connections(), 1);

  // A command now is not lost into the ended session: it connects again.
  host.request("CLOUD_ACTION", snapshot_request("second"), 3);
  ASSERT_TRUE(wait_relay_texts(2, 2));
  EXPECT_NE(relay_texts(2).at(1).find(R"("cmi":"second")"), std::string::npos);
  // Only requests 1 and 3 are session commands. Request 2 is left out, since it set a switch and
  // may have a reply.
  EXPECT_EQ(host.count(R"("cmi":"1")") + host.count(R"("cmi":"3")"), 0);
}

TEST_F(CloudControlTest, ConnectsThatCannotJoinAreShownToTheHost) {
  start();
  Console host;
  ASSERT_TRUE(host.open(port_));

  // No stored user: nothing starts, the sender is told and the admins see the status.
  host.mark();
  host.request("CLOUD_CONNECT", R"("TEST")", 1);
  EXPECT_FALSE(host.find({status(false, true, true)}).empty());
  EXPECT_FALSE(host.find({R"("message":"Cloud connect error")", R"("cmi":"1")"}).empty());
  // Without a stored user the connect stops before the token exchange, so the web API gets no
  // request for one.
  EXPECT_EQ(cloud_->requests("vuat").size(), 0u);

  // A user signs in meanwhile, but the web API refuses the token.
  store_user();
  // The scripted 401 serves a single request: the third connect below is accepted without a
  // further script.
  cloud_->script("POST vuat", stand_in::Reply{401, "no"});
  host.mark();
  host.request("CLOUD_CONNECT", R"("TEST")", 2);
  // A refused token still gives one status that says connected, beside the one that says not
  // connected. Each find() searches from the mark, so the order of the two is not checked.
  EXPECT_FALSE(host.find({status(true, true, true)}).empty());
  EXPECT_FALSE(host.find({R"("message":"Not Authorized")"}).empty());
  EXPECT_FALSE(host.find({status(false, true, true)}).empty());
  EXPECT_EQ(cloud_->relay_connections(), 0);

  // The next connect, accepted, joins.
  host.request("CLOUD_CONNECT", R"("TEST")", 3);
  EXPECT_FALSE(host.until({"CLOUD_CONNECTION_DUMP", R"("isCloudConnected":true)"}).empty());
  EXPECT_EQ(cloud_->relay_connections(), 1);
}

TEST_F(CloudControlTest, StartAsksForTheTokenOnceAndPingsTheWebApi) {
  struct Case {
    std::string name;
    bool stored;
    std::string location;
    std::size_t token_requests;
  };
  // The signed-out case has to come first: both cases share one database and one cloud, and a
  // stored user would remain for the next case. The expected token requests are totals over both,
  // 0 and then 1.
  for (const Case& c : std::vector<Case>{{"signed out", false, kNil, 0}, {"signed in", true, kUser, 1}}) {
    SCOPED_TRACE(c.name);
    if (c.stored) store_user();
    // Taken before the start, because the pings of the previous case are still recorded; only a
    // higher number proves that this start sent one.
    const std::size_t pings = cloud_->requests("ping").size();
    start();
    ASSERT_TRUE(cloud_->wait_for(
        [&](const stand_in::StandInCloud& s) { return s.requests("ping").size() > pings; }));
    EXPECT_EQ(cloud_->requests("ping").back().target, "/kvr/" + c.location + "/ping");
    if (c.token_requests > 0) {
      // The ping and the token request may arrive in either order, so the ping seen above does not
      // mean that this one is there.
      ASSERT_TRUE(cloud_->wait_for([](const stand_in::StandInCloud& s) { return !s.requests("vuat").empty(); }));
      const stand_in::Request r = cloud_->requests("vuat").at(0);
      EXPECT_EQ(r.target, "/kvr/" + kUser + "/vuat");
      // Compared as a whole string, so the order of the fields counts as well. At a start there is
      // no earlier token to pass on, hence the null.
      EXPECT_EQ(r.body, R"({"userId":")" + kUser + R"(","accessToken":")" + kAccess +
                            R"(","currentToken":null,"ut":"kvr"})");
      EXPECT_EQ(r.header("authorization").value_or(""), "Token " + kAccess);
      EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    }
    // Stopped before the last count, so a token request sent late in the run would still be
    // included and break the equality.
    stop();
    EXPECT_EQ(cloud_->requests("vuat").size(), c.token_requests);
  }
}

TEST_F(CloudControlTest, SyncUploadsTheLibraryAndAnnouncesItsEnd) {
  store_user();
  with_db([](db::DbPool& p) { db::seed::insert_numbered_songs(p, 250); });
  start();
  Console host;
  ASSERT_TRUE(host.open(port_));

  host.mark();
  host.request("SYNC", "null", 1);
  EXPECT_FALSE(host.find({"SYNC_STARTED", R"("cmi":"1")"}).empty());
  EXPECT_FALSE(host.find({"SYNC_COMPLETE", R"("payload":"250")"}).empty());
  EXPECT_FALSE(host.find({R"("message":"Sync Complete: 250 songs")"}).empty());
  // The number announced to the consoles is checked against what the cloud received, so a sync
  // that reports 250 but uploads fewer fails here.
  EXPECT_EQ(cloud_->synced_song_hashes().size(), 250u);
  EXPECT_EQ(cloud_->requests("cloudsync").at(0).target, "/kvr/" + kUser + "/cloudsync");

  // Ended: the next one may start.
  host.request("SYNC", "null", 2);
  EXPECT_FALSE(host.until({"SYNC_STARTED", R"("cmi":"2")"}).empty());
  // Checked after the second SYNC_STARTED has been read, when a refusal of that request would
  // already be among the frames.
  EXPECT_EQ(host.count("Cloud sync already in progress"), 0);
}

TEST_F(CloudControlTest, SignedInTokenIsStoredAndTheNextStartConnectsWithIt) {
  start();
  // The first request starts the sign-in and redirects to an address that carries a session id and
  // a state. The second plays the returning browser and hands both back with a code.
  auto r = http_get(port_, "/loginservice?w=1&d=1&hn=127.0.0.1");
  const std::string location = r.header("location");
  const std::string wsid = between(location, "/kvr/signin/");
  const std::string state = between(location, "state=");
  ASSERT_FALSE(state.empty()) << location;
  auto back = http_get(port_, "/kvr/signin/" + wsid + "?code=abc&state=" + state);
  ASSERT_EQ(back.header("location"), "/");
  // Ends the first run, so the next one can have the token only from the database.
  stop();

  std::string user;
  with_db([&](db::DbPool& p) {
    auto stored = db::get_kv(p, "zdevuapp");
    ASSERT_TRUE(stored);
    user = between(*stored, R"("id":")", '"');
  });
  ASSERT_EQ(user.size(), 36u);

  start();
  Console host;
  ASSERT_TRUE(host.open(port_));
  host.request("CLOUD_CONNECT", R"("TEST")", 1);
  EXPECT_FALSE(host.until({"CLOUD_CONNECTION_DUMP", R"("isCloudConnected":true)"}).empty());
  EXPECT_NE(cloud_->requests("relay").at(0).target.find(user + "?loc_id=" + user), std::string::npos);
  ASSERT_TRUE(wait_relay_texts(1, 1));
  EXPECT_NE(relay_texts(1).at(0).find(R"("token":"stand-in-access-token")"), std::string::npos);
  // A start and a connect may each exchange the token, so the last exchange is the one examined.
  const auto exchanges = cloud_->requests("vuat");
  ASSERT_FALSE(exchanges.empty());
  EXPECT_NE(exchanges.back().body.find(R"("accessToken":"stand-in-access-token")"), std::string::npos);
}

}  // namespace
}  // namespace kovira::test
