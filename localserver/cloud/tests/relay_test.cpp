// The relay connection against the stand-in: how each kind of frame is handled,
// how sessions end, and what the manager hears of it.
#include "cloud_fixture.hpp"

namespace kovira::cloud::test {
namespace {

using stand_in::RelayCommand;
using K = RelayCommand::Kind;

const std::string kOkReply =
    R"({"mid":"67e55044-10b1-426f-9247-bb680e5fe0c8","dst":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
    R"("action":{"kind":"staff","type":"OK"},"wantsAck":false})";

class RelayTest : public CloudTest {
 protected:
  void open() {
    store_user_token();
    make_manager();
    ASSERT_TRUE(connect());
    ASSERT_EQ(next_relay(), "1 JOINED_KVR");
  }
  std::size_t frames_of(stand_in::Frame::Kind k) {
    std::size_t n = 0;
    for (const auto& f : cloud_->frames()) n += f.kind == k;
    return n;
  }
};

TEST_F(RelayTest, FramesFromTheRelay) {
  struct Row {
    const char* name;
    std::vector<RelayCommand> commands;
    // Reports the manager gets, then whether the session is still open.
    std::vector<std::string> reports;
    bool still_open;
  };
  const std::vector<Row> rows = {
      // The reply carries neither cst nor cmi.
      {"reply", {{K::Text, kOkReply}}, {R"(1 staff {"kind":"staff","type":"OK"})"}, true},
      {"ka", {{K::Text, "ka"}}, {}, true},
      {"KA is no heartbeat and no reply", {{K::Text, "KA"}, {K::Text, "ka "}}, {}, true},
      {"reply without wantsAck", {{K::Text, R"({"mid":"67e55044-10b1-426f-9247-bb680e5fe0c8","dst":"67e55044-10b1-426f-9247-bb680e5fe0c8","action":{"kind":"staff","type":"OK"}})"}}, {}, true},
      {"not json", {{K::Text, "{oops"}}, {}, true},
      {"binary", {{K::Binary, std::string("\x01\x02", 2)}}, {}, true},
      {"ping", {{K::Ping, ""}}, {}, true},
      {"close", {{K::Close, ""}}, {"1 CONNECTION_CLOSED Cloud connection closed"}, false},
      {"dropped", {{K::Drop, ""}}, {"*", "*"}, false},
      {"malformed frame", {{K::Malformed, ""}},
       {"1 JOIN_KVR_ERROR Disconnected from cloud", "1 CONNECTION_CLOSED Cloud connection closed"}, false},
      // Stopped inside a frame: no pong can follow, so the silence limit ends it.
      {"half a frame, then nothing", {{K::HalfFrame, ""}}, {"1 CONNECTION_CLOSED Cloud connection closed"}, false},
      {"message past the client's limit", {{K::Text, std::string(17u << 20, 'x')}},
       {"1 JOIN_KVR_ERROR Disconnected from cloud", "1 CONNECTION_CLOSED Cloud connection closed"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    open();
    for (const auto& c : row.commands) ASSERT_TRUE(cloud_->relay(c));
    // A reply after the frames shows they were all read.
    if (row.still_open) {
      ASSERT_TRUE(cloud_->relay({K::Text, kOkReply}));
    }
    std::vector<std::string> got;
    for (std::size_t i = 0; i < row.reports.size(); ++i) got.push_back(next_relay());
    std::vector<std::string> want = row.reports;
    if (want.size() == 2 && want[0] == "*") {
      // A dropped TCP connection is either an end of stream or a read error.
      EXPECT_TRUE(std::find(got.begin(), got.end(), "1 CONNECTION_CLOSED Cloud connection closed") != got.end());
    } else {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    }
    if (row.still_open) {
      EXPECT_EQ(next_relay(), R"(1 staff {"kind":"staff","type":"OK"})");
      EXPECT_EQ(cloud_->relay_connections_ended(), 0);
    }
    manager_.reset();
    // Drain what the end of the connection reported.
    while (next(300ms)) {
    }
    cloud_ = std::make_unique<StandInCloud>(stand_in::Options{pki_.cert_file, pki_.key_file, 0, 100});
  }
}

TEST_F(RelayTest, PingAnsweredWithPong) {
  open();
  ASSERT_TRUE(cloud_->relay({K::Ping, ""}));
  EXPECT_TRUE(cloud_->wait_for([this](const StandInCloud&) { return frames_of(stand_in::Frame::Kind::Pong) >= 1; }));
}

TEST_F(RelayTest, ClientPingsOnItsInterval) {
  open();
  // The stand-in answers each ping; the session stays open past the silence limit.
  EXPECT_TRUE(cloud_->wait_for([this](const StandInCloud&) { return frames_of(stand_in::Frame::Kind::Ping) >= 12; }));
  EXPECT_EQ(cloud_->relay_connections_ended(), 0);
  EXPECT_FALSE(next(50ms));
}

TEST_F(RelayTest, SilentRelayEndsTheSessionAsClosed) {
  open();
  ASSERT_TRUE(cloud_->relay({K::Silence, ""}));
  // No pong, no frame: after the silence limit the session ends as an ordinary close.
  EXPECT_EQ(next_relay(), "1 CONNECTION_CLOSED Cloud connection closed");
  EXPECT_FALSE(next(100ms));
}

TEST_F(RelayTest, RefusedUpgrade) {
  store_user_token();
  make_manager();
  cloud_->refuse_relay(true);
  ASSERT_TRUE(connect());
  std::vector<std::string> got = {next_relay(), next_relay()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"1 CONNECTION_CLOSED Cloud connection closed",
                                           "1 JOIN_KVR_ERROR Disconnected from cloud"}));
  EXPECT_EQ(send_cloud_ws_msg(manager_->ws_connection, {}).error(),
            CloudError(CloudError::Kind::NotConnected));
}

TEST_F(RelayTest, RequestsAfterTheEndAreReportedNotWritten) {
  open();
  ASSERT_TRUE(cloud_->relay({K::Close, ""}));
  ASSERT_EQ(next_relay(), "1 CONNECTION_CLOSED Cloud connection closed");
  const auto before = cloud_->frames().size();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(send_cloud_ws_msg(manager_->ws_connection, relay::ClientRequest{}));
    EXPECT_EQ(next_relay(), "1 JOIN_KVR_ERROR connection failed");
  }
  EXPECT_EQ(cloud_->frames().size(), before);
}

// A request goes to the relay with its text's UTF-8 bytes as they are (the replies to
// the local pages escape them).
TEST_F(RelayTest, RequestsKeepTheirUtf8) {
  open();
  relay::ClientRequest request;
  request.cmi = "Beyonc\xC3\xA9 \xE6\x9D\xB1 \xF0\x9D\x84\x9E";
  while (!send_cloud_ws_msg(manager_->ws_connection, request)) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(cloud_->wait_for([&](const StandInCloud& c) {
    for (const auto& f : c.frames())
      if (f.kind == stand_in::Frame::Kind::Text &&
          f.data.find("\"cmi\":\"" + *request.cmi + "\"") != std::string::npos)
        return true;
    return false;
  }));
}

TEST_F(RelayTest, RepliesInOrderOfTheRelay) {
  std::vector<std::string> replies;
  for (int i = 0; i < 40; ++i) {
    std::string r = kOkReply;
    r.replace(r.find("\"wantsAck\""), 0, "\"cmi\":\"r" + std::to_string(i) + "\",");
    replies.push_back(r);
  }
  cloud_->reply_to_requests(replies);
  open();
  for (int i = 0; i < 40; ++i) {
    while (!send_cloud_ws_msg(manager_->ws_connection, relay::ClientRequest{})) {
      std::this_thread::sleep_for(1ms);
    }
  }
  for (int i = 0; i < 40; ++i) {
    auto m = next();
    ASSERT_TRUE(m);
    auto* c = std::get_if<cloud_update::CloudConnectMsg>(&*m);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->response.cmi, "r" + std::to_string(i));
  }
}

}  // namespace
}  // namespace kovira::cloud::test
