// The pages' WebSocket: who may open it, what reaches the manager's inbox, and the
// replies written back.
#include "kovira/codec/codec.hpp"
#include "kovira/pages/response_action.hpp"
#include "server_fixture.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <initializer_list>
#include <list>
#include <optional>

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

  static protocol::ResponseActionMessage next_reply(Client& c) {
    boost::beast::flat_buffer buffer;
    c.ws.read(buffer);
    const std::string text = boost::beast::buffers_to_string(buffer.data());
    auto r = codec::read_json<protocol::ResponseActionMessage>(text);
    EXPECT_TRUE(r) << text;
    return r ? std::move(r).value() : protocol::ResponseActionMessage{};
  }
  static void ask(Client& c, const std::string& cmi) {
    c.ws.text(true);
    c.ws.write(boost::asio::buffer(R"({"cmi":")" + cmi +
                                   R"(","cst":7,"action":{"type":"GET_LOCAL_ADDRESS"},"page":null})"));
  }
  // Reads one frame; none when nothing came within the hang guard.
  static std::optional<boost::beast::error_code> read_frame(Client& c,
                                                            boost::beast::flat_buffer& buffer) {
    std::optional<boost::beast::error_code> result;
    c.ws.async_read(buffer, [&](boost::beast::error_code ec, std::size_t) { result = ec; });
    c.io.restart();
    c.io.run_for(std::chrono::seconds(60));
    if (result) return result;
    c.ws.next_layer().cancel();
    c.io.restart();
    c.io.run();
    return std::nullopt;
  }
  // Whether the socket answers a request (other messages before the answer are
  // skipped); false when it has been closed.
  static bool answers(Client& c, const std::string& cmi) {
    boost::beast::error_code ec;
    c.ws.text(true);
    c.ws.write(boost::asio::buffer(R"({"cmi":")" + cmi +
                                   R"(","cst":7,"action":{"type":"GET_LOCAL_ADDRESS"},"page":null})"),
               ec);
    if (ec) return false;
    while (true) {
      boost::beast::flat_buffer buffer;
      const auto read = read_frame(c, buffer);
      if (!read) {
        ADD_FAILURE() << "no answer and not closed";
        return false;
      }
      if (*read) return false;
      if (boost::beast::buffers_to_string(buffer.data()).find(R"("cmi":")" + cmi + "\"") !=
          std::string::npos)
        return true;
    }
  }
  // Whether the server closes the socket (within the hang guard).
  static bool closed_in_time(Client& c) {
    while (true) {
      boost::beast::flat_buffer buffer;
      const auto read = read_frame(c, buffer);
      if (!read) return false;
      if (*read) return true;
    }
  }
  std::string login_cookie(const std::string& from) {
    const Reply login = call({verb::post,
                              "/login/5",
                              {{"Content-Type", "application/json"}},
                              R"({"username":"tv","password":"1234"})"},
                             from);
    return login.header("set-cookie").substr(0, login.header("set-cookie").find(';'));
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

TEST_F(WsTest, RemotePeersNeedNoLoginWhileTheHostDoesNotAskForOne) {
  LogCapture& logs = capture_logs({"kovira::ws"});
  start();
  init_->update([](AppInitConfig& c) { c.user_prefs.require_local_login = false; });
  unsigned status = 0;
  auto c = open("127.0.0.2", {}, &status);
  ASSERT_TRUE(c);
  EXPECT_EQ(status, 101u);
  ask(*c, "open");
  EXPECT_EQ(next_reply(*c).cmi, "open");
  EXPECT_NE(logs.text().find("WS JOIN user_id: ANON"), std::string::npos);
  // Switched on again: the next page of that machine is asked to log in.
  init_->update([](AppInitConfig& c) { c.user_prefs.require_local_login = true; });
  EXPECT_FALSE(open("127.0.0.2", {}, &status));
  EXPECT_EQ(status, 401u);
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
  auto* flash = std::get_if<protocol::response_action::FlashMessage>(&news.action);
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

TEST_F(WsTest, ASocketALoginLetInLastsAsLongAsTheLogin) {
  start();
  init_->update([](AppInitConfig& c) {
    c.user_prefs.require_local_login = true;
    c.local_access_code = "1234";
  });
  const std::string first = login_cookie("127.0.0.2");
  const std::string second = login_cookie("127.0.0.2");
  auto a = open("127.0.0.2", {{"Cookie", first}});
  auto b = open("127.0.0.2", {{"Cookie", second}});
  // The host's own socket needs no login, whatever cookie it carries.
  auto host = open("127.0.0.1", {{"Cookie", first}});
  ASSERT_TRUE(a && b && host);

  // A new passcode leaves the logins made before it.
  host->ws.text(true);
  host->ws.write(boost::asio::buffer(
      std::string(R"({"cmi":"p","cst":1,"action":{"type":"UPDATE_LOCAL_PASSCODE","payload":"9876"}})")));
  EXPECT_TRUE(answers(*host, "after-passcode"));
  EXPECT_EQ(init_->get().local_access_code, "9876");
  EXPECT_TRUE(answers(*a, "a1"));
  EXPECT_TRUE(answers(*b, "b1"));

  // The logout of the first login closes its socket, and only that one.
  EXPECT_EQ(call({verb::get, "/login/5", {{"Cookie", first}}}, "127.0.0.2").status, 200u);
  EXPECT_TRUE(closed_in_time(*a));
  EXPECT_TRUE(answers(*b, "b2"));
  EXPECT_TRUE(answers(*host, "host2"));
  unsigned status = 0;
  EXPECT_FALSE(open("127.0.0.2", {{"Cookie", first}}, &status));
  EXPECT_EQ(status, 401u);

  // The second login's end closes its sockets without anything else asking for it:
  // one opened when a second of its day was left hears of it once that has passed.
  now_ += 86'399;
  auto late = open("127.0.0.2", {{"Cookie", second}});
  ASSERT_TRUE(late);
  now_ += 2;
  EXPECT_TRUE(closed_in_time(*late));
  EXPECT_TRUE(closed_in_time(*b));
  EXPECT_TRUE(answers(*host, "host3"));
  EXPECT_EQ(state_->logins.size(), 0u);
}

TEST_F(WsTest, AForeignHostNameIsRefusedTheUpgrade) {
  start();
  unsigned status = 0;
  EXPECT_FALSE(open("127.0.0.1", {{"Host", "rebound.example"}}, &status));
  EXPECT_EQ(status, 403u);
  EXPECT_TRUE(open("127.0.0.1", {{"Host", "localhost:1"}}, &status));
  EXPECT_EQ(status, 101u);
}

TEST_F(WsTest, RoomIdsAreLoggedWithTheirControlCharactersEscaped) {
  LogCapture& logs = capture_logs({"kovira::ws", "kovira::local_login"});
  start();
  EXPECT_EQ(call({verb::post,
                  "/login/5%0aWARN%20forged%0d",
                  {{"Content-Type", "application/json"}},
                  R"({"username":"h","password":""})"})
                .status,
            200u);
  EXPECT_EQ(get("/login/5%0aforged-logout").status, 200u);
  auto c = std::make_unique<Client>();
  c->ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  c->ws.handshake("127.0.0.1",
                  "/ws/5%0aforged-room?loc_id=00000000-0000-0000-0000-000000000000&token=t");
  EXPECT_TRUE(answers(*c, "x"));
  const std::string text = logs.text();
  for (const char* forged : {"\nWARN forged", "\nforged-logout", "\nforged-room", "\r"})
    EXPECT_EQ(text.find(forged), std::string::npos) << forged;
  for (const char* kept : {"5\\nWARN forged\\r", "5\\nforged-logout", "5\\nforged-room"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept;
}

}  // namespace
}  // namespace kovira::http::testing
