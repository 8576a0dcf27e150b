// The connect step against the stand-in: the token exchange's outcomes, the
// join ahead of every command, back-pressure on the outgoing queue, and trust.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "cloud_fixture.hpp"
#include "kovira/descriptors.hpp"

namespace kovira::cloud::test {
namespace {

relay::ClientRequest command(int n) {
  return {kUser, kUser, 1700000000, protocol::actions::Staff{protocol::StaffActions(protocol::staff::Volume{static_cast<std::uint8_t>(n)})},
          "cmd-" + std::to_string(n)};
}

TEST_F(CloudTest, TokenExchangeOutcomes) {
  struct Row {
    const char* name;
    Reply reply;
    std::string reports;  // what the manager hears, in order
    int relay_connections;
  };
  const std::vector<Row> rows = {
      {"ok", {200, R"({"token":"t","location_id":"loc"})"}, "1 JOINED_KVR", 1},
      {"unauthorized", {401, "no"}, "1 JOIN_KVR_ERROR Not Authorized", 0},
      {"server error", {500, "boom"}, "1 JOIN_KVR_ERROR Not Connected", 0},
      {"no location", {200, R"({"token":"t"})"}, "1 JOIN_KVR_ERROR Not Connected", 0},
      {"hang", Reply::hang(), "1 JOIN_KVR_ERROR Not Connected", 0},
      {"dropped", Reply::drop(), "1 JOIN_KVR_ERROR Not Connected", 0},
  };
  store_user_token();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    make_manager();
    const int before = cloud_->relay_connections();
    cloud_->script("POST vuat", row.reply);
    auto connected = connect();
    ASSERT_TRUE(connected) << connected.error().debug();
    EXPECT_EQ(next_relay(), row.reports);
    EXPECT_EQ(cloud_->relay_connections() - before, row.relay_connections);
    manager_.reset();
    if (row.relay_connections) {
      EXPECT_EQ(next_relay(), "1 CONNECTION_CLOSED Cloud connection closed");
    }
  }
}

TEST_F(CloudTest, TokenExchangeRequestIsTheRecordWithTheClientHeaders) {

  store_user_token();
  make_manager(kUser, "current-secret");
  ASSERT_TRUE(connect());
  ASSERT_EQ(next_relay(), "1 JOINED_KVR");
  auto vuat = cloud_->requests("vuat");
  ASSERT_EQ(vuat.size(), 1u);
  EXPECT_EQ(vuat[0].target, "/kvr/" + kUser.to_string() + "/vuat");
  EXPECT_EQ(vuat[0].body, R"({"userId":")" + kUser.to_string() +
                              R"(","accessToken":"access-secret-1","currentToken":"current-secret","ut":"kvr"})");
  EXPECT_EQ(vuat[0].header("authorization"), "Token current-secret");
  EXPECT_EQ(vuat[0].header("x-zur-group-id"), "Token current-secret");
  EXPECT_EQ(vuat[0].header("content-type"), "application/json");
  // The relay hears the user only through the join: its handshake is the bare one.
  auto relay = cloud_->requests("relay");
  ASSERT_EQ(relay.size(), 1u);
  EXPECT_EQ(relay[0].target, "/9d0f3b6c2e8a4f1d7b35/" + kUser.to_string() + "?loc_id=" + kUser.to_string());
  std::vector<std::string> names;
  for (const auto& [k, v] : relay[0].headers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version"}));
  const std::string log = logs_.text();
  for (const char* secret : {"access-secret-1", "current-secret", "stand-in-relay-token"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(CloudTest, EmptyTokenSendsNoCurrentToken) {
  store_user_token();
  make_manager(kUser, "");
  ASSERT_TRUE(connect());
  ASSERT_EQ(next_relay(), "1 JOINED_KVR");
  EXPECT_NE(cloud_->requests("vuat").at(0).body.find(R"("currentToken":null)"), std::string::npos);
}

TEST_F(CloudTest, ConnectStepRefusals) {
  make_manager();
  EXPECT_EQ(connect().error(), CloudError(CloudError::Kind::NoToken));
  store_user_token("not-a-uuid");
  EXPECT_EQ(connect().error(), CloudError(CloudError::Kind::NoToken));
  EXPECT_FALSE(manager_->ws_connection);
  EXPECT_TRUE(cloud_->requests("vuat").empty());
}

TEST_F(CloudTest, JoinGoesFirstThenCommandsInOrder) {
  store_user_token();
  make_manager();
  // The exchange is slow, so every command is queued before the relay is open.
  cloud_->script("POST vuat", Reply{200, R"({"token":"t","location_id":"l"})", Reply::Mode::Answer, 300ms});
  ASSERT_TRUE(connect());
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(send_cloud_ws_msg(manager_->ws_connection, command(i)));
  auto texts = [this] {
    std::size_t n = 0;
    for (const auto& f : cloud_->frames()) n += f.kind == stand_in::Frame::Kind::Text;
    return n;
  };
  ASSERT_TRUE(cloud_->wait_for([&](const StandInCloud&) { return texts() >= 6; }));
  std::vector<std::string> cmis;
  for (const auto& f : cloud_->frames()) {
    if (f.kind != stand_in::Frame::Kind::Text) continue;
    auto r = codec::read_json<relay::ClientRequest>(f.data);
    ASSERT_TRUE(r) << f.data;
    cmis.push_back(r->cmi.value_or("-"));
  }
  EXPECT_EQ(cmis, (std::vector<std::string>{"JOIN-1", "cmd-1", "cmd-2", "cmd-3", "cmd-4", "cmd-5"}));
  std::string join;
  for (const auto& f : cloud_->frames())
    if (f.kind == stand_in::Frame::Kind::Text && join.empty()) join = f.data;
  EXPECT_TRUE(join.starts_with(R"({"senderId":")" + kUser.to_string() + R"(","destId":")" +
                               kUser.to_string() + R"(","sentAt":)"))
      << join;
  EXPECT_TRUE(join.ends_with(R"(,"msg":{"kind":"staff","type":"KOVIRA_JOIN","payload":{"userId":")" +
                             kUser.to_string() +
                             R"(","username":"_","token":"access-secret-1","previousToken":null}},"cmi":"JOIN-1"})"))
      << join;
}

TEST_F(CloudTest, FullQueueRefusesWithoutWaitingAndKeepsOrder) {
  store_user_token();
  make_manager();
  cloud_->script("POST vuat", Reply{200, R"({"token":"t","location_id":"l"})", Reply::Mode::Answer, 500ms});
  ASSERT_TRUE(connect());
  // The join holds one of the 32 places.
  for (int i = 1; i <= 31; ++i) ASSERT_TRUE(send_cloud_ws_msg(manager_->ws_connection, command(i))) << i;
  auto full = send_cloud_ws_msg(manager_->ws_connection, command(99));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), CloudError(CloudError::Kind::QueueFull));
  auto texts = [this] {
    std::vector<std::string> out;
    for (const auto& f : cloud_->frames())
      if (f.kind == stand_in::Frame::Kind::Text) out.push_back(f.data);
    return out;
  };
  ASSERT_TRUE(cloud_->wait_for([&](const StandInCloud&) { return texts().size() >= 32; }));
  const auto frames = texts();
  ASSERT_EQ(frames.size(), 32u);
  for (int i = 1; i <= 31; ++i)
    EXPECT_NE(frames[i].find("\"cmd-" + std::to_string(i) + "\""), std::string::npos) << i;
}

TEST_F(CloudTest, SendAndDisconnectWithoutConnection) {
  make_manager();
  std::optional<RelayConnection> none;
  EXPECT_EQ(send_cloud_ws_msg(none, command(1)).error(), CloudError(CloudError::Kind::NotConnected));
  EXPECT_EQ(disconnect_cloud(*manager_).error(), CloudError(CloudError::Kind::NotConnected));
}

TEST_F(CloudTest, FailedExchangeClosesTheQueue) {
  store_user_token();
  make_manager();
  cloud_->script("POST vuat", Reply{401, ""});
  ASSERT_TRUE(connect());
  ASSERT_EQ(next_relay(), "1 JOIN_KVR_ERROR Not Authorized");
  auto sent = send_cloud_ws_msg(manager_->ws_connection, command(1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), CloudError(CloudError::Kind::NotConnected));
}

TEST_F(CloudTest, ConnectWhileConnectedClosesTheOldSessionFirst) {

  store_user_token();
  make_manager();
  // The reports carry the caller's numbers.
  ASSERT_TRUE(connect(3));
  ASSERT_EQ(next_relay(), "3 JOINED_KVR");
  ASSERT_TRUE(connect(7));
  // The old session's end is tagged with its own number.
  std::vector<std::string> seen = {next_relay(), next_relay()};
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"3 CONNECTION_CLOSED Cloud connection closed", "7 JOINED_KVR"}));
  EXPECT_TRUE(cloud_->wait_for([](const StandInCloud& c) { return c.relay_connections_ended() == 1; }));
  EXPECT_NE(logs_.text().find("already connected, NOT PREVENTING RECONNECT"), std::string::npos);
  ASSERT_TRUE(disconnect_cloud(*manager_));
  EXPECT_EQ(next_relay(), "7 CONNECTION_CLOSED Cloud connection closed");
  EXPECT_FALSE(manager_->ws_connection);
}

TEST_F(CloudTest, CertificateFromAnotherAuthorityIsRefused) {
  // The client trusts an authority that did not sign the stand-in's certificate.
  auto other = stand_in::make_test_pki(dir_.sub("other"), "Another CA");
  ::setenv("SSL_CERT_FILE", other.ca_file.c_str(), 1);
  store_user_token();
  make_manager();
  ASSERT_TRUE(connect());
  EXPECT_EQ(next_relay(), "1 JOIN_KVR_ERROR Not Connected");
  EXPECT_TRUE(cloud_->requests().empty());
}

TEST_F(CloudTest, RelayWithAnotherAuthorityIsRefused) {
  // The web API is trusted, the relay (another stand-in) is not.
  auto other = stand_in::make_test_pki(dir_.sub("other"), "Another CA");
  StandInCloud rogue(stand_in::Options{other.cert_file, other.key_file, 0, 100});
  store_user_token();
  make_manager(kUser, kAccessToken, short_options(), {}, rogue.relay_base());
  ASSERT_TRUE(connect());
  std::vector<std::string> seen = {next_relay(), next_relay()};
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"1 CONNECTION_CLOSED Cloud connection closed",
                                            "1 JOIN_KVR_ERROR Disconnected from cloud"}));
  EXPECT_EQ(rogue.relay_connections(), 0);
}

// A named pipe that hands `content` to each reader in turn, and notes, while the
// reader holds its descriptor open waiting for it, whether that descriptor is
// close-on-exec.
class RecordingPipe {
 public:
  RecordingPipe(std::string path, std::string content)
      : path_(std::move(path)), content_(std::move(content)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    writer_ = std::thread([this] { serve(); });
  }
  ~RecordingPipe() {
    done_ = true;
    // A reader of its own lets the writer's waiting open return.
    const int unblock = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_.join();
    if (unblock >= 0) ::close(unblock);
  }
  std::vector<bool> readers() {
    std::lock_guard lock(mutex_);
    return close_on_exec_;
  }

 private:
  void serve() {
    while (true) {
      // Waits for a reader.
      const int out = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (out < 0 || done_) {
        if (out >= 0) ::close(out);
        return;
      }
      // The reader's descriptor is in its table once its open has returned; it then
      // waits for the content.
      std::optional<bool> flag;
      for (const auto until = std::chrono::steady_clock::now() + 10s;
           !flag && std::chrono::steady_clock::now() < until; std::this_thread::yield())
        flag = reader_close_on_exec(out);
      {
        std::lock_guard lock(mutex_);
        close_on_exec_.push_back(flag.value_or(false));
      }
      (void)!::write(out, content_.data(), content_.size());
      ::close(out);
      // The next open would otherwise find this reader again, still reading.
      for (const auto until = std::chrono::steady_clock::now() + 10s;
           reader_close_on_exec(-1) && std::chrono::steady_clock::now() < until;)
        std::this_thread::yield();
    }
  }
  // Whether the descriptor of this process other than `own` that is open on the pipe
  // is close-on-exec; none when there is none yet.
  std::optional<bool> reader_close_on_exec(int own) const {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(e.path().filename().string());
      std::error_code ec;
      if (fd == own || fs::read_symlink(e.path(), ec) != path_) continue;
      const std::optional<std::string> info = read_file("/proc/self/fdinfo/" + std::to_string(fd));
      if (!info) continue;
      const auto at = info->find("flags:");
      if (at == std::string::npos) continue;
      return (std::stoul(info->substr(at + 6), nullptr, 8) & O_CLOEXEC) != 0;
    }
    return std::nullopt;
  }

  std::string path_;
  std::string content_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<bool> close_on_exec_;
  std::thread writer_;
};

// The trust roots are read through close-on-exec descriptors, by the web API's requests
// and by the relay: OpenSSL opens a file it is given by name without the flag, and a
// process that another thread starts meanwhile keeps it.
TEST_F(CloudTest, TrustRootsAreReadThroughCloseOnExecDescriptors) {
  const std::optional<std::string> roots = read_file(pki_.ca_file);
  ASSERT_TRUE(roots);
  RecordingPipe pipe(dir_.file("roots.pem"), *roots);
  ::setenv("SSL_CERT_FILE", dir_.file("roots.pem").c_str(), 1);
  store_user_token();
  make_manager();
  ASSERT_TRUE(connect());
  EXPECT_EQ(next_relay(), "1 JOINED_KVR");
  // The token exchange and the relay's connection read it, each once.
  EXPECT_EQ(pipe.readers(), (std::vector<bool>{true, true}));
}

TEST_F(CloudTest, PlainRelayOnlyToLoopback) {
  store_user_token();
  make_manager(kUser, kAccessToken, short_options(), {}, "ws://192.0.2.1:9/x/");
  ASSERT_TRUE(connect());
  std::vector<std::string> seen = {next_relay(), next_relay()};
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"1 CONNECTION_CLOSED Cloud connection closed",
                                            "1 JOIN_KVR_ERROR Disconnected from cloud"}));
}

}  // namespace
}  // namespace kovira::cloud::test
