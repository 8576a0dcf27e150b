// The pages' WebSocket: who may open it, what reaches the manager's inbox, and the
// replies written back.
#include "fake_manager.hpp"
#include "server_fixture.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kovira::http::testing {
namespace {

namespace websocket = boost::beast::websocket;
using bhttp::verb;

class WsTest : public ServerFixture {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeManager>();
    manager_ = fake_->client();
    // 127.0.0.2 stands for another machine of the network.
    tweak_state_ = [](AppState& s) {
      s.is_host_peer = [](const boost::asio::ip::address& a) {
        return a.to_string() == "127.0.0.1";
      };
    };
  }
  void TearDown() override {
    ServerFixture::TearDown();
    fake_->stop();
  }

  struct Client {
    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
  };

  // Opens a socket to the room's path; the status of a refused upgrade in `refused`.
  std::unique_ptr<Client> open(const std::string& from,
                               std::vector<std::pair<std::string, std::string>> headers,
                               unsigned* refused = nullptr) {
    auto c = std::make_unique<Client>();
    auto& sock = c->ws.next_layer();
    sock.open(tcp::v4());
    sock.bind({boost::asio::ip::make_address(from), 0});
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
    c->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type res;
    boost::beast::error_code ec;
    c->ws.handshake(res, "127.0.0.1", "/ws/5?loc_id=00000000-0000-0000-0000-000000000000&token=t",
                    ec);
    if (refused) *refused = ec ? res.result_int() : 101;
    return ec ? nullptr : std::move(c);
  }

  std::shared_ptr<FakeManager> fake_;
};

TEST_F(WsTest, RemotePeersNeedALoginAndForeignOriginsAreRefused) {
  start();
  unsigned status = 0;
  EXPECT_FALSE(open("127.0.0.2", {}, &status));
  EXPECT_EQ(status, 401u);
  EXPECT_FALSE(open("127.0.0.1", {{"Origin", "http://evil.example"}}, &status));
  EXPECT_EQ(status, 403u);
  EXPECT_FALSE(open("127.0.0.1", {{"Origin", "null"}}, &status));
  EXPECT_EQ(status, 403u);

  init_->update([](AppInitConfig& c) { c.local_access_code = "1234"; });
  const Reply login = call({verb::post,
                            "/login/5",
                            {{"Content-Type", "application/json"}},
                            R"({"username":"tv","password":"1234"})"},
                           "127.0.0.2");
  const std::string cookie =
      login.header("set-cookie").substr(0, login.header("set-cookie").find(';'));
  EXPECT_TRUE(open("127.0.0.2", {{"Cookie", cookie}}, &status));
  EXPECT_EQ(status, 101u);
  auto own = "http://localhost:" + std::to_string(server_->port());
  EXPECT_TRUE(open("127.0.0.1", {{"Origin", own}}, &status));
}

TEST_F(WsTest, RequestsReachTheInboxInOrderAndRepliesComeBack) {
  LogCapture logs({"kovira::ws"});
  start();
  auto c = open("127.0.0.1", {});
  ASSERT_TRUE(c);
  auto hello = fake_->next_session_message();
  ASSERT_TRUE(hello);
  auto* connect = std::get_if<manager::Connect>(&*hello);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->role, manager::UserType::Admin);
  EXPECT_EQ(connect->name, "Guest");

  c->ws.text(true);
  c->ws.write(boost::asio::buffer(std::string("not json")));
  for (int i = 0; i < 3; ++i)
    c->ws.write(boost::asio::buffer(R"({"cmi":"c)" + std::to_string(i) +
                                    R"(","cst":7,"action":{"type":"GET_ALL_SONGS"},"page":null})"));
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto m = fake_->next_session_message();
    ASSERT_TRUE(m);
    auto* rx = std::get_if<manager::manager_message::WsRx>(&*m);
    ASSERT_TRUE(rx);
    EXPECT_EQ(rx->msg.seq, i);
    EXPECT_EQ(rx->msg.cmi, "c" + std::to_string(i));
    EXPECT_EQ(rx->msg.cst, 7u);
    EXPECT_EQ(rx->msg.session_id, connect->session_id);
  }
  const std::string text = logs.text();
  EXPECT_NE(text.find("failed to deserialize ws message"), std::string::npos);
  EXPECT_EQ(text.find("not json"), std::string::npos);

  connect->sender.send_blocking(
      manager::OutFrame{std::make_shared<const std::string>(R"({"mid":0})"), "c0", 0});
  boost::beast::flat_buffer buffer;
  c->ws.read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), R"({"mid":0})");

  // A binary frame ends the connection.
  c->ws.binary(true);
  c->ws.write(boost::asio::buffer(std::string("x")));
  auto bye = fake_->next_session_message();
  ASSERT_TRUE(bye);
  ASSERT_TRUE(std::holds_alternative<manager::Disconnected>(*bye));
  EXPECT_EQ(std::get<manager::Disconnected>(*bye).session_id, connect->session_id);
}

TEST_F(WsTest, OversizedMessagesAndShutdownCloseTheConnection) {
  start();
  auto c = open("127.0.0.1", {});
  ASSERT_TRUE(c);
  ASSERT_TRUE(fake_->next_session_message());
  c->ws.text(true);
  boost::beast::error_code ec;
  c->ws.write(boost::asio::buffer(std::string(2 * 1024 * 1024, 'x')), ec);
  auto bye = fake_->next_session_message();
  ASSERT_TRUE(bye);
  EXPECT_TRUE(std::holds_alternative<manager::Disconnected>(*bye));

  auto d = open("127.0.0.1", {});
  ASSERT_TRUE(d);
  ASSERT_TRUE(fake_->next_session_message());
  server_->stop();
  auto gone = fake_->next_session_message();
  ASSERT_TRUE(gone);
  EXPECT_TRUE(std::holds_alternative<manager::Disconnected>(*gone));
}

}  // namespace
}  // namespace kovira::http::testing
