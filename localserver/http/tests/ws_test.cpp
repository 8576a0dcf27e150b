// The pages' WebSocket: who may open it, what reaches the manager's inbox, and the
// replies written back.
#include "kovira/codec/codec.hpp"
#include "kovira/pages/response_action.hpp"
#include "server_fixture.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <initializer_list>
#include <list>

namespace kovira::http::testing {
namespace {

namespace websocket = boost::beast::websocket;
using bhttp::verb;

class WsTest : public ServerFixture {
 protected:
  void SetUp() override {
    real_manager_ = true;
    // 127.0.0.2 stands for another machine of the network.
    tweak_state_ = [](AppState& s) {
      s.is_host_peer = [](const boost::asio::ip::address& a) {
        return a.to_string() == "127.0.0.1";
      };
    };
  }

  // Log captures live as long as the fixture: the server's threads go on logging
  // (a connection's end, say) until TearDown has stopped them.
  LogCapture& capture_logs(std::initializer_list<const char*> targets) {
    return captures_.emplace_back(targets);
  }
  std::list<LogCapture> captures_;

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

  static pages::ResponseActionMessage next_reply(Client& c) {
    boost::beast::flat_buffer buffer;
    c.ws.read(buffer);
    const std::string text = boost::beast::buffers_to_string(buffer.data());
    auto r = codec::read_json<pages::ResponseActionMessage>(text);
    EXPECT_TRUE(r) << text;
    return r ? std::move(r).value() : pages::ResponseActionMessage{};
  }
  static void ask(Client& c, const std::string& cmi) {
    c.ws.text(true);
    c.ws.write(boost::asio::buffer(R"({"cmi":")" + cmi +
                                   R"(","cst":7,"action":{"type":"GET_LOCAL_ADDRESS"},"page":null})"));
  }
  // The socket has been closed by the server: the next read fails.
  static bool closed_by_server(Client& c) {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    while (!ec) c.ws.read(buffer, ec);
    return true;
  }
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

TEST_F(WsTest, RequestsAreAnsweredInOrderWithTheirMessageIds) {
  LogCapture& logs = capture_logs({"kovira::ws"});
  start();
  auto c = open("127.0.0.1", {});
  ASSERT_TRUE(c);
  c->ws.text(true);
  c->ws.write(boost::asio::buffer(std::string(R"({"passcode":"secret-1234")")));
  for (int i = 0; i < 3; ++i) ask(*c, "c" + std::to_string(i));
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto reply = next_reply(*c);
    EXPECT_EQ(reply.cmi, "c" + std::to_string(i));
    EXPECT_EQ(reply.mid, i);
    EXPECT_EQ(reply.cst, 7u);
  }
  const std::string text = logs.text();
  EXPECT_NE(text.find("failed to deserialize ws message"), std::string::npos);
  EXPECT_EQ(text.find("secret-1234"), std::string::npos);
  EXPECT_NE(text.find("as Admin"), std::string::npos);

  // A binary frame ends the connection.
  c->ws.binary(true);
  c->ws.write(boost::asio::buffer(std::string("x")));
  EXPECT_TRUE(closed_by_server(*c));
}

TEST_F(WsTest, ANewcomerIsAnnouncedToTheConsolesAlreadyOpen) {
  start();
  auto first = open("127.0.0.1", {});
  ASSERT_TRUE(first);
  // The first connection is registered before the second arrives.
  ask(*first, "ready");
  EXPECT_EQ(next_reply(*first).cmi, "ready");
  auto second = open("127.0.0.1", {});
  ASSERT_TRUE(second);
  const auto news = next_reply(*first);
  auto* flash = std::get_if<pages::response_action::FlashMessage>(&news.action);
  ASSERT_TRUE(flash);
  EXPECT_EQ(flash->value.message, "Guest connected");
  EXPECT_FALSE(news.cmi);
}

TEST_F(WsTest, ASlowReaderGetsEveryReplyInOrder) {
  start();
  auto c = open("127.0.0.1", {});
  ASSERT_TRUE(c);
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i) ask(*c, std::to_string(i));
  // Not reading for a while lets the replies pile up behind the socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(next_reply(*c).cmi, std::to_string(i));
}

TEST_F(WsTest, OversizedMessagesAndShutdownCloseTheConnection) {
  start();
  auto c = open("127.0.0.1", {});
  ASSERT_TRUE(c);
  c->ws.text(true);
  boost::beast::error_code ec;
  c->ws.write(boost::asio::buffer(std::string(1024 * 1024 + 1, 'x')), ec);
  EXPECT_TRUE(closed_by_server(*c));

  auto d = open("127.0.0.1", {});
  ASSERT_TRUE(d);
  ask(*d, "up");
  EXPECT_EQ(next_reply(*d).cmi, "up");
  server_->stop();
  EXPECT_TRUE(closed_by_server(*d));
}

}  // namespace
}  // namespace kovira::http::testing
