// The pages' WebSocket: who may open it, what reaches the manager's inbox, and the
// replies written back.
#include "kovira/codec/codec.hpp"
#include "kovira/pages/response_action.hpp"
#include "server_fixture.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <list>
#include <optional>
#include <set>
#include <thread>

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

// The program sends every page "ka" at its heartbeat's pace: a page that nothing else
// is sent to hears from the server all the same, and the replies keep their frames.
TEST_F(WsTest, AnIdlePageIsSentTheHeartbeat) {
  tweak_state_ = [host_peer = tweak_state_](AppState& s) {
    host_peer(s);
    s.page_heartbeat = std::chrono::milliseconds(20);
  };
  start();
  auto c = open("127.0.0.1", {});
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    boost::beast::flat_buffer buffer;
    c->ws.read(buffer);
    EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "ka");
  }
  EXPECT_TRUE(answers(*c, "after"));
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

// A page's socket read frame by frame, to see how a message is framed. Its receive
// buffer is small unless it asks for the system's own, so that a large reply stays
// half-written while the page does not read.
class RawPage {
 public:
  struct Frame {
    bool fin = false;
    unsigned opcode = 0;
    std::string payload;
  };
  enum class Buffer { small, system };

  // `from`: the loopback address the page's machine has.
  explicit RawPage(unsigned short port, Buffer buffer = Buffer::small,
                   const std::string& from = "127.0.0.1") {
    socket_.open(tcp::v4());
    if (buffer == Buffer::small)
      socket_.set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
    socket_.bind({boost::asio::ip::make_address(from), 0});
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(socket_, boost::asio::buffer(std::string(
                                    "GET /ws/5 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
    const std::size_t head =
        boost::asio::read_until(socket_, boost::asio::dynamic_buffer(in_), "\r\n\r\n");
    EXPECT_EQ(in_.substr(0, 12), "HTTP/1.1 101");
    in_.erase(0, head);
  }

  // Sends a text frame, masked as a client's must be (a zero mask keeps the text).
  void send(const std::string& text) {
    std::string frame{static_cast<char>(0x81)};
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xff);
    }
    frame.append(4, '\0');
    boost::asio::write(socket_, boost::asio::buffer(frame + text));
  }

  // Takes at most `n` bytes that are there now, without waiting; none once the server
  // has closed the socket.
  std::optional<std::size_t> take_ready(std::size_t n) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return 0;
    std::string buf(n, '\0');
    boost::system::error_code ec;
    const std::size_t got = socket_.read_some(boost::asio::buffer(buf), ec);
    if (ec || got == 0) return std::nullopt;
    in_.append(buf, 0, got);
    return got;
  }

  // Ends a read that waits on another thread, and every later one.
  void cut() { ::shutdown(socket_.native_handle(), SHUT_RDWR); }

  // The next frame; none when the server closed the socket (or, failing the test, when
  // nothing came within the wait).
  std::optional<Frame> next() {
    if (!fill(2)) return std::nullopt;
    Frame f;
    f.fin = static_cast<unsigned char>(in_[0]) & 0x80;
    f.opcode = static_cast<unsigned char>(in_[0]) & 0x0f;
    std::size_t length = static_cast<unsigned char>(in_[1]) & 0x7f;
    std::size_t head = 2;
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra) {
      if (!fill(2 + extra)) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i)
        length = (length << 8) | static_cast<unsigned char>(in_[2 + i]);
      head += extra;
    }
    if (!fill(head + length)) return std::nullopt;
    f.payload = in_.substr(head, length);
    in_.erase(0, head + length);
    return f;
  }

  // Takes at most `n` more bytes off the socket, kept for the frames to come; how many,
  // none when the server closed it.
  std::size_t take(std::size_t n) {
    std::string buf(n, '\0');
    if (!readable()) return 0;
    boost::system::error_code ec;
    const std::size_t got = socket_.read_some(boost::asio::buffer(buf), ec);
    if (ec) return 0;
    in_.append(buf, 0, got);
    return got;
  }

 private:
  // Generous: a loaded machine writes a reply many times slower than an idle one.
  static constexpr std::chrono::seconds kReadWait{60};

  // Whether the socket has bytes (or its end) to read within the wait; nothing within
  // it fails the test, so that a server that neither writes nor closes cannot hang it.
  bool readable() {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kReadWait.count() * 1000));
    if (ready > 0) return true;
    ADD_FAILURE() << "nothing to read within " << kReadWait.count() << " s";
    return false;
  }

  bool fill(std::size_t n) {
    while (in_.size() < n) {
      char buf[64 * 1024];
      if (!readable()) return false;
      boost::system::error_code ec;
      const std::size_t got = socket_.read_some(boost::asio::buffer(buf), ec);
      if (ec) return false;
      in_.append(buf, got);
    }
    return true;
  }

  boost::asio::io_context io_;
  tcp::socket socket_{io_};
  std::string in_;
};

constexpr std::size_t kLargeLibrary = 15'000;

// Fills the library with songs enough for a reply of some megabytes, larger than
// the sockets' buffers.
void fill_library(AppState& state, std::size_t songs = kLargeLibrary) {
  auto conn = state.db_pool.get();
  ASSERT_TRUE(conn);
  const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           std::to_string(songs) + ") ";
  (*conn)->execute(rows +
                   "INSERT INTO _songs(id, artist_name, title, title_norm) SELECT i, "
                   "'Artist ' || (i % 300), 'Title of song ' || i, 'title of song ' || i FROM n");
  (*conn)->execute(rows +
                   "INSERT INTO _song_medias(id, path, filename, hash, duration, media_type, "
                   "song_id, sidecar_path, sidecar_media_type) SELECT i, "
                   "'/home/host/Karaoke/Disc ' || i || '/Artist - Title of song ' || i || '.mp3', "
                   "'Artist - Title of song ' || i || '.mp3', 'hash-' || i, 200, 'mp3', i, "
                   "'/home/host/Karaoke/Disc ' || i || '/Artist - Title of song ' || i || '.cdg', "
                   "'cdg' FROM n");
}

const std::string kListRequest =
    R"({"cmi":"big","cst":0,"action":{"type":"GET_ALL_SONGS","payload":null},"page":null})";

// The first frame of the reply to the listing, skipping broadcasts before it.
std::optional<RawPage::Frame> first_frame_of_listing(RawPage& page) {
  while (auto f = page.next()) {
    if (f->payload.substr(0, 64).find(R"("cmi":"big")") != std::string::npos) return f;
    if (!f->fin) return std::nullopt;
  }
  return std::nullopt;
}

// The whole text of the reply to the listing, skipping broadcasts before it; none when
// the socket ends first.
std::optional<std::string> whole_listing(RawPage& page) {
  auto f = first_frame_of_listing(page);
  if (!f) return std::nullopt;
  std::string text = f->payload;
  while (!f->fin) {
    f = page.next();
    if (!f) return std::nullopt;
    text += f->payload;
  }
  return text;
}

// A page that has asked for the whole library and taken the first frame of the
// reply, which cannot be its last while the page reads no more.
std::unique_ptr<RawPage> amid_large_reply(unsigned short port,
                                          RawPage::Buffer buffer = RawPage::Buffer::small) {
  auto page = std::make_unique<RawPage>(port, buffer);
  page->send(kListRequest);
  auto first = first_frame_of_listing(*page);
  if (!first || first->fin) {
    ADD_FAILURE() << "the large reply did not begin";
    return nullptr;
  }
  return page;
}

TEST_F(WsTest, ALargeReplyIsOneMessageInLargeFramesAndOthersAreAnsweredMeanwhile) {
  start();
  fill_library(*state_);
  RawPage big(server_->port());
  big.send(kListRequest);
  auto first = first_frame_of_listing(big);
  ASSERT_TRUE(first);
  // Its writing has begun and cannot end while this page does not read.
  ASSERT_FALSE(first->fin);
  EXPECT_EQ(first->opcode, 1u);

  auto other = open("127.0.0.1", {});
  ASSERT_TRUE(other);
  ask(*other, "meanwhile");
  EXPECT_EQ(next_reply(*other).cmi, "meanwhile");

  std::string message = first->payload;
  std::size_t smallest = first->payload.size();
  while (true) {
    auto f = big.next();
    ASSERT_TRUE(f);
    // Continuations of the one text message, nothing in between.
    ASSERT_EQ(f->opcode, 0u);
    message += f->payload;
    if (f->fin) break;
    smallest = std::min(smallest, f->payload.size());
  }
  EXPECT_GE(smallest, 64u * 1024);
  auto reply = codec::read_json<pages::ResponseActionMessage>(message);
  ASSERT_TRUE(reply) << reply.error().message;
  auto* q = std::get_if<pages::response_action::QueryResult>(&reply->action);
  ASSERT_TRUE(q);
  auto* songs = std::get_if<query_result::StoredSongs>(&q->value);
  ASSERT_TRUE(songs);
  ASSERT_EQ(songs->value.size(), kLargeLibrary);
  for (std::size_t i = 0; i < kLargeLibrary; ++i) {
    ASSERT_EQ(songs->value[i].id, i + 1);
    ASSERT_EQ(songs->value[i].title, "Title of song " + std::to_string(i + 1));
  }
}

TEST_F(WsTest, APageThatStopsReadingDuringALargeReplyIsDropped) {
  stall_limit_ = std::chrono::milliseconds(300);
  LogCapture& logs = capture_logs({"kovira::manager"});
  start();
  fill_library(*state_);
  RawPage big(server_->port());
  big.send(kListRequest);
  ASSERT_TRUE(first_frame_of_listing(big));
  // The page asks on but reads nothing: its replies pile up behind the listing.
  for (int i = 0; i < 40; ++i)
    big.send(R"({"cmi":")" + std::to_string(i) +
             R"(","cst":7,"action":{"type":"GET_LOCAL_ADDRESS"},"page":null})");
  auto other = open("127.0.0.1", {});
  ASSERT_TRUE(other);
  ask(*other, "meanwhile");
  EXPECT_EQ(next_reply(*other).cmi, "meanwhile");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (logs.text().find("stopped reading its replies") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Dropped: reading on meets the end of the socket before the end of the replies.
  int replies = 0;
  while (auto f = big.next()) replies += f->fin;
  EXPECT_LT(replies, 41);
  ask(*other, "after");
  EXPECT_EQ(next_reply(*other).cmi, "after");
}

// The heartbeat waits in no queue: a page whose large reply cannot end while it
// reads nothing, with more replies waiting behind it than its queue holds, is sent
// "ka" as soon as that reply ends, ahead of the others, and once only, however many
// heartbeats came due meanwhile.
TEST_F(WsTest, TheHeartbeatGoesAheadOfTheRepliesWaitingOnceTheMessageBeingWrittenEnds) {
  static constexpr auto kEvery = std::chrono::milliseconds(500);
  tweak_state_ = [host_peer = tweak_state_](AppState& s) {
    host_peer(s);
    s.page_heartbeat = kEvery;
  };
  start();
  fill_library(*state_);
  auto big = amid_large_reply(server_->port());
  ASSERT_TRUE(big);
  constexpr int kAsked = static_cast<int>(manager::kOutboundCapacity) + 8;
  for (int i = 0; i < kAsked; ++i)
    big->send(R"({"cmi":")" + std::to_string(i) +
              R"(","cst":7,"action":{"type":"GET_LOCAL_ADDRESS"},"page":null})");
  // The reply being written cannot end before the page reads on: heartbeats come due
  // meanwhile.
  std::this_thread::sleep_for(3 * kEvery);
  while (true) {
    auto f = big->next();
    ASSERT_TRUE(f);
    if (f->fin) break;
  }
  auto f = big->next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "ka");
  for (int i = 0; i < kAsked; ++i) {
    do {
      f = big->next();
      ASSERT_TRUE(f);
    } while (i > 0 && f->payload == "ka");
    EXPECT_NE(f->payload.find(R"("cmi":")" + std::to_string(i) + '"'), std::string::npos)
        << f->payload;
  }
}

// A page that takes the start of one large reply and then reads nothing is dropped,
// although its queue holds nothing else: by the stall limit, or by the bound on the
// bytes that wait for it, which counts what is left of the reply being written.
struct StopCase {
  const char* name;
  std::chrono::milliseconds stall_limit;
  std::size_t waiting_bytes_limit;
  // Small requests sent once the large reply has begun.
  int asked_after;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class WsStopTest : public WsTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(WsStopTest, APageThatStopsReadingAfterOneLargeReplyIsDropped) {
  const StopCase& c = GetParam();
  stall_limit_ = c.stall_limit;
  waiting_bytes_limit_ = c.waiting_bytes_limit;
  LogCapture& logs = capture_logs({"kovira::manager"});
  start();
  fill_library(*state_);
  // Opened first, so that the page's queue holds nothing but what it asks for.
  auto other = open("127.0.0.1", {});
  ASSERT_TRUE(other);
  ASSERT_TRUE(answers(*other, "ready"));
  auto big = amid_large_reply(server_->port());
  ASSERT_TRUE(big);
  for (int i = 0; i < c.asked_after; ++i)
    big->send(R"({"cmi":")" + std::to_string(i) +
             R"(","cst":7,"action":{"type":"GET_LOCAL_ADDRESS"},"page":null})");
  EXPECT_TRUE(answers(*other, "meanwhile"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (logs.text().find("stopped reading its replies") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(logs.text().find("stopped reading its replies"), std::string::npos);
  // Dropped: what the socket holds still comes, then its end, before the reply's.
  bool ended = false;
  while (auto f = big->next()) ended = ended || f->fin;
  EXPECT_FALSE(ended);
  EXPECT_TRUE(answers(*other, "after"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WsStopTest,
    ::testing::Values(StopCase{"by_the_stall_limit", std::chrono::milliseconds(300),
                               manager::kWaitingBytesLimit, 0},
                      // The reply is megabytes larger than the sockets' buffers hold.
                      StopCase{"by_the_bytes_left_to_write", std::chrono::minutes(5), 64 * 1024,
                               1}),
    [](const auto& info) { return std::string(info.param.name); });

// A page that reads a large reply slowly, pausing far longer in all than the stall
// limit but never near it at once, gets the whole reply and stays.
TEST_F(WsTest, APageThatReadsALargeReplySlowlyIsNotCut) {
  stall_limit_ = std::chrono::seconds(2);
  LogCapture& logs = capture_logs({"kovira::manager"});
  start();
  fill_library(*state_);
  auto big = amid_large_reply(server_->port());
  ASSERT_TRUE(big);
  std::size_t bytes = 0;
  const auto began = std::chrono::steady_clock::now();
  bool ended = false;
  while (!ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto f = big->next();
    ASSERT_TRUE(f) << "cut after " << bytes << " bytes";
    bytes += f->payload.size();
    ended = f->fin;
  }
  EXPECT_GT(std::chrono::steady_clock::now() - began, 2 * stall_limit_);
  EXPECT_EQ(logs.text().find("stopped reading its replies"), std::string::npos);
  big->send(R"({"cmi":"then","cst":7,"action":{"type":"GET_LOCAL_ADDRESS"},"page":null})");
  std::optional<RawPage::Frame> f;
  while ((f = big->next()) && f->payload.find(R"("cmi":"then")") == std::string::npos) {
  }
  EXPECT_TRUE(f);
}

// A page that reads a large reply steadily, from a receive buffer of the system's own
// size. The server's send buffer then grows to megabytes, and the system wakes a
// writer only once about a third of it has gone: at this pace the socket takes no
// new byte of the reply for several stall limits, while the page drains what it
// holds. The page is kept and gets the whole reply.
TEST_F(WsTest, APageThatDrainsTheSendBufferSlowlyIsKept) {
  stall_limit_ = std::chrono::seconds(2);
  LogCapture& logs = capture_logs({"kovira::manager"});
  start();
  // A reply of about 10 MB, more than twice what the two sockets' buffers hold.
  fill_library(*state_);
  auto big = amid_large_reply(server_->port(), RawPage::Buffer::system);
  ASSERT_TRUE(big);
  // 32 KiB every 125 ms, for three stall limits; then the rest at once.
  const auto slow_until = std::chrono::steady_clock::now() + 3 * stall_limit_;
  while (std::chrono::steady_clock::now() < slow_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(125));
    ASSERT_TRUE(big->take(32 * 1024)) << "cut while reading slowly";
  }
  std::size_t bytes = 0;
  bool ended = false;
  while (!ended) {
    auto f = big->next();
    ASSERT_TRUE(f) << "cut after " << bytes << " bytes of the rest";
    bytes += f->payload.size();
    ended = f->fin;
  }
  EXPECT_EQ(logs.text().find("stopped reading its replies"), std::string::npos);
  big->send(R"({"cmi":"then","cst":7,"action":{"type":"GET_LOCAL_ADDRESS"},"page":null})");
  std::optional<RawPage::Frame> f;
  while ((f = big->next()) && f->payload.find(R"("cmi":"then")") == std::string::npos) {
  }
  EXPECT_TRUE(f);
}

// Pages of another machine that read their listings at 64 KiB a second (one at 16 KiB),
// from receive buffers of the system's own size. The system lets such a buffer grow and
// opens the page's window again only once a good part of it is free, so that the
// server sees nothing taken for seconds at a time (on loopback, 4-6 s for the pages
// that read 128 KiB every 2 s). With the server's own stall limit they are kept and get
// their listings, while a page of theirs that reads nothing is dropped.
TEST_F(WsTest, PagesThatReadSlowlyFromLargeBuffersAreKeptAndOneThatReadsNothingIsNot) {
  stall_limit_ = manager::kStallLimit;
  LogCapture& logs = capture_logs({"kovira::manager"});
  start();
  init_->update([](AppInitConfig& c) { c.user_prefs.require_local_login = false; });
  fill_library(*state_);
  const std::string machine = "127.0.0.2";
  RawPage idle(server_->port(), RawPage::Buffer::system, machine);
  idle.send(kListRequest);

  struct Reader {
    // `bytes` every `every`.
    std::size_t bytes;
    std::chrono::seconds every;
    std::unique_ptr<RawPage> page;
    std::optional<std::string> listing;
  };
  std::vector<Reader> readers;
  for (int i = 0; i < 4; ++i) readers.push_back({128 * 1024, std::chrono::seconds(2)});
  readers.push_back({16 * 1024, std::chrono::seconds(1)});
  std::atomic<bool> slow{true};
  std::vector<std::thread> threads;
  for (auto& r : readers) {
    r.page = std::make_unique<RawPage>(server_->port(), RawPage::Buffer::system, machine);
    r.page->send(kListRequest);
    threads.emplace_back([&r, &slow] {
      // Paced by its own clock.
      auto next = std::chrono::steady_clock::now();
      while (slow) {
        next += r.every;
        std::this_thread::sleep_until(next);
        for (std::size_t left = r.bytes; left > 0;) {
          const std::size_t got = r.page->take(left);
          if (got == 0) return;
          left -= got;
        }
      }
      r.listing = whole_listing(*r.page);
    });
  }
  // The slow reading lasts until the idle page has been dropped, and for at least
  // 30 s, some steps of the pages' windows; the rest is read at once.
  const auto began = std::chrono::steady_clock::now();
  const auto stalled = [&] {
    return logs.text().find("stopped reading its replies") != std::string::npos;
  };
  while ((!stalled() || std::chrono::steady_clock::now() - began < std::chrono::seconds(30)) &&
         std::chrono::steady_clock::now() - began < std::chrono::minutes(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  slow = false;
  EXPECT_FALSE(whole_listing(idle)) << "the page that reads nothing got its listing";
  for (auto& t : threads) t.join();

  std::optional<std::string> listing;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(readers[i].listing);
    if (listing) {
      EXPECT_EQ(*readers[i].listing, *listing);
    }
    listing = readers[i].listing;
  }
  const std::string text = logs.text();
  const auto first = text.find("stopped reading its replies");
  EXPECT_EQ(text.find("stopped reading its replies", first + 1), std::string::npos);
  // Every listing written or dropped: the machine's share holds nothing.
  const auto share = state_->reply_shares.share_of(boost::asio::ip::make_address(machine), false);
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (share->held() > 0 && std::chrono::steady_clock::now() < gone_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(share->held(), 0u);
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

// Other machines' listings are built in turns over all of them; the host's own page,
// which its connection names as the host's, never waits for one. Here the one turn is
// held, as by another machine's listing under way: the host's listing is made
// meanwhile, and answers the other machine's, which then leaves the line.
TEST_F(WsTest, TheHostsListingIsAnsweredWhileAnotherMachinesWaitsItsTurn) {
  limits_.machines.listings_built_at_once = 1;
  start();
  const std::shared_ptr<runtime::Turns> other_listings_ =
      state_->reply_shares.share_of(boost::asio::ip::make_address("127.0.0.2"), false)
          ->group()
          ->builds();
  init_->update([](AppInitConfig& c) { c.user_prefs.require_local_login = false; });
  fill_library(*state_);
  static const char building = 0;
  boost::asio::io_context io;
  auto taken = boost::asio::co_spawn(io, runtime::Turns::take(other_listings_, &building, 0),
                                     boost::asio::use_future);
  io.run();
  std::optional<runtime::TurnHeld> held = taken.get();
  ASSERT_TRUE(held);

  RawPage other(server_->port(), RawPage::Buffer::small, "127.0.0.2");
  other.send(kListRequest);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (other_listings_->waiting() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(other_listings_->waiting(), 1u);
  RawPage host(server_->port(), RawPage::Buffer::small, "127.0.0.1");
  host.send(kListRequest);
  const std::optional<std::string> mine = whole_listing(host);
  ASSERT_TRUE(mine);
  const std::optional<std::string> theirs = whole_listing(other);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*theirs, *mine);
  EXPECT_EQ(other_listings_->waiting(), 0u);
  EXPECT_EQ(other_listings_->held(), 1u);
  held.reset();
}

// The replies of `cmis` on `page`, skipping broadcasts; false when the socket ended
// first.
bool replies_of(RawPage& page, std::set<std::string> cmis) {
  while (!cmis.empty()) {
    const auto f = page.next();
    if (!f) return false;
    const auto at = f->payload.find(R"("cmi":")");
    if (at == std::string::npos) continue;
    const auto end = f->payload.find('"', at + 7);
    cmis.erase(f->payload.substr(at + 7, end - at - 7));
  }
  return true;
}

std::string title_edit(const std::string& cmi, int song) {
  return R"({"cmi":")" + cmi + R"(","cst":0,"action":{"type":"UPDATE_STORED_SONG","payload":{"id":)" +
         std::to_string(song) + R"(,"title":")" + cmi + R"("}},"page":null})";
}

// One machine's page sends more edits than its machine may have asked and not been
// answered, without waiting, while the writers' line is held (the test holds the write
// turn, as a long write would): the server reads its messages only as far as its bound
// and one more, which waits for a place. The host's edit, sent after them, is applied
// right after the one under way, before every other of the machine's; then every edit
// is answered and applied, in the order each came.
TEST_F(WsTest, AMachinesRequestsStayWithinItsBoundAndTheHostsWriteGoesFirst) {
  limits_.machines.requests = 2;
  start();
  init_->update([](AppInitConfig& c) { c.user_prefs.require_local_login = false; });
  fill_library(*state_, 10);
  {
    auto conn = state_->db_pool.get();
    ASSERT_TRUE(conn);
    (*conn)->execute("CREATE TABLE edit_log(title TEXT)");
    (*conn)->execute(
        "CREATE TRIGGER edit_logged AFTER UPDATE OF title ON _songs "
        "BEGIN INSERT INTO edit_log(title) VALUES (NEW.title); END");
  }
  const runtime::Blocking blocking = blocking_.handle();
  std::optional<db::PooledConnection> turn_held;
  {
    auto conn = state_->db_pool.get(db::PoolUse::write);
    ASSERT_TRUE(conn);
    turn_held.emplace(std::move(*conn));
  }
  RawPage other(server_->port(), RawPage::Buffer::small, "127.0.0.2");
  std::set<std::string> theirs;
  for (int i = 1; i <= 6; ++i) {
    other.send(title_edit("m" + std::to_string(i), i));
    theirs.insert("m" + std::to_string(i));
  }
  const auto machine = state_->requests.of(boost::asio::ip::make_address("127.0.0.2"), false);
  const auto eventually = [](const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ready();
  };
  // The first edit waits for the write turn, the second in the line, the third has been
  // read and waits for a place.
  ASSERT_TRUE(eventually([&] { return machine->waiting() == 1 && blocking.writes_waiting() == 1; }));
  RawPage host(server_->port(), RawPage::Buffer::small, "127.0.0.1");
  host.send(title_edit("host", 9));
  ASSERT_TRUE(eventually([&] { return blocking.writes_waiting() == 2; }));
  EXPECT_EQ(machine->held(), 2u);
  EXPECT_EQ(machine->waiting(), 1u);
  EXPECT_GT(state_->requests.held_in_all(), 0u);

  turn_held.reset();
  EXPECT_TRUE(replies_of(host, {"host"}));
  EXPECT_TRUE(replies_of(other, theirs));
  EXPECT_TRUE(eventually([&] { return machine->held() == 0 && machine->waiting() == 0; }));
  EXPECT_EQ(state_->requests.held_in_all(), 0u);
  auto conn = state_->db_pool.get();
  ASSERT_TRUE(conn);
  std::vector<std::string> applied;
  auto rows = (*conn)->prepare("SELECT title FROM edit_log ORDER BY rowid");
  while (rows.step()) applied.push_back(rows.column_text(0));
  EXPECT_EQ(applied, (std::vector<std::string>{"m1", "host", "m2", "m3", "m4", "m5", "m6"}));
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

// Pages of other machines (127.0.0.2 on) that ask for the whole library.
class WsShareTest : public WsTest {
 protected:
  void SetUp() override {
    WsTest::SetUp();
    // The bound is then three times the largest listing the machine has been sent.
    limits_.machines.reply_floor = 1;
  }
  static constexpr int kPages = 10;
  const boost::asio::ip::address machine_ = boost::asio::ip::make_address("127.0.0.2");

  // Starts the server with a library and the machine's pages, each of which has asked
  // for it and reads nothing; true once their listing is held.
  bool start_with_pages_holding() {
    start();
    init_->update([](AppInitConfig& c) { c.user_prefs.require_local_login = false; });
    fill_library(*state_);
    for (int i = 0; i < kPages; ++i) {
      pages_.push_back(
          std::make_unique<RawPage>(server_->port(), RawPage::Buffer::small, machine_.to_string()));
      pages_.back()->send(kListRequest);
    }
    share_ = state_->reply_shares.share_of(machine_, false);
    return eventually([&] { return share_->listings() > 0 && share_->waiting() == 0; });
  }
  // Starts the server with a library whose listing is several times what a socket's
  // send buffer takes in (4 MiB at most), so that what the sockets have taken of the
  // listings given does not make room for another; the listing, as the host gets it.
  std::optional<std::string> start_with_large_library() {
    start();
    init_->update([](AppInitConfig& c) { c.user_prefs.require_local_login = false; });
    fill_library(*state_, 60'000);
    RawPage host(server_->port());
    host.send(kListRequest);
    return whole_listing(host);
  }
  // `per` pages on each of `machines` other machines (`first` on, 127.0.0.<first + 2>)
  // ask for `request`.
  void ask_from(int machines, int per, const std::string& request = kListRequest, int first = 0) {
    for (int m = first; m < first + machines; ++m) {
      for (int i = 0; i < per; ++i) {
        pages_.push_back(std::make_unique<RawPage>(server_->port(), RawPage::Buffer::small,
                                                   "127.0.0." + std::to_string(m + 2)));
        pages_.back()->send(request);
      }
    }
  }
  // Starts the server again with the limits set since, then asks as ask_from does.
  void restart_and_ask_from(int machines, int per, const std::string& request = kListRequest) {
    restart();
    init_->update([](AppInitConfig& c) { c.user_prefs.require_local_login = false; });
    ask_from(machines, per, request);
  }
  // Renames the first song, as the host's edit does: the listings made before show a
  // state of the library that has passed.
  void rename_first_song(const std::string& title) {
    auto conn = state_->db_pool.get(db::PoolUse::write);
    ASSERT_TRUE(conn);
    SongStoredUpdate u;
    u.id = 1;
    u.title = title;
    ASSERT_TRUE(db::execute_db_request(**conn, db::DbRequest::UpdateStoredSong{u}));
  }
  std::vector<std::unique_ptr<RawPage>> pages_;
  std::shared_ptr<manager::PeerShare> share_;
  // Every page reads at last, all at once; what each got. A page whose listing never
  // comes is cut, so that the test ends.
  std::vector<std::optional<std::string>> every_page_reads() {
    std::atomic<std::size_t> done{0};
    std::vector<std::optional<std::string>> got(pages_.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < pages_.size(); ++i) {
      readers.emplace_back([&, i] {
        got[i] = whole_listing(*pages_[i]);
        ++done;
      });
    }
    if (!eventually([&] { return done == pages_.size(); }))
      for (auto& p : pages_) p->cut();
    for (auto& t : readers) t.join();
    return got;
  }
  // Every page gets the whole `listing`.
  void expect_every_page_gets(const std::string& listing) {
    const auto got = every_page_reads();
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(got[i]);
      EXPECT_EQ(*got[i], listing);
    }
  }
  static bool eventually(const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

// The machine's pages read nothing: they hold one listing between them, counted once
// in the machine's share, while the host's page and another machine's get the same
// text. Once the pages read, each gets its whole listing.
TEST_F(WsShareTest, OneMachinesPagesHoldOneListingBetweenThemWhileOthersAreAnswered) {
  ASSERT_TRUE(start_with_pages_holding());

  std::optional<std::string> listing;
  for (const char* from : {"127.0.0.1", "127.0.0.3"}) {
    SCOPED_TRACE(from);
    RawPage page(server_->port(), RawPage::Buffer::small, from);
    page.send(kListRequest);
    auto text = whole_listing(page);
    ASSERT_TRUE(text);
    if (listing) {
      EXPECT_EQ(*text, *listing);
    }
    listing = std::move(text);
  }
  EXPECT_EQ(share_->waiting(), 0u);
  EXPECT_EQ(share_->listings(), 1u);
  EXPECT_LT(share_->held(), 2 * listing->size());

  // Read at last, all at once: each page gets the whole listing.
  expect_every_page_gets(*listing);
}

// Pages of the machine that close while their listing is being written take it with
// them: nothing of the machine's share stays held.
TEST_F(WsShareTest, PagesThatCloseLeaveNothingOfTheirMachinesShareHeld) {
  ASSERT_TRUE(start_with_pages_holding());
  EXPECT_EQ(share_->listings(), 1u);
  pages_.clear();
  EXPECT_TRUE(eventually([&] {
    return share_->waiting() == 0 && share_->listings() == 0 && share_->held() == 0;
  })) << share_->waiting() << " waiting, " << share_->listings() << " listings, " << share_->held()
      << " bytes held";
  // The machine is served again.
  RawPage page(server_->port(), RawPage::Buffer::small, machine_.to_string());
  page.send(kListRequest);
  EXPECT_TRUE(whole_listing(page));
}

// Three other machines' pages, two on each, ask for the whole library and read
// nothing, the library changing between one machine's asks and the next's: all of
// them together hold the listings of the states that fit their bound in all (two),
// and the third machine's listing waits for room; nobody gives way here. The host's
// listing of that state, made meanwhile, answers it: a listing made already waits
// for no room. Once they read, every page gets the listing of the state it asked in.
TEST_F(WsShareTest, ListingsOfPassedStatesStayWithinTheBoundInAll) {
  const std::optional<std::string> listing = start_with_large_library();
  ASSERT_TRUE(listing);
  limits_.machines.replies_in_all = listing->size() * 9 / 4;
  limits_.machines.give_way_after = std::chrono::hours(1);
  restart();
  init_->update([](AppInitConfig& c) { c.user_prefs.require_local_login = false; });
  const auto group = state_->reply_shares.share_of(machine_, false)->group();
  const auto host_listing = [&] {
    RawPage host(server_->port());
    host.send(kListRequest);
    return whole_listing(host);
  };
  std::vector<std::optional<std::string>> states;
  for (int m = 0; m < 3; ++m) {
    if (m > 0) rename_first_song("State " + std::to_string(m));
    ask_from(1, 2, kListRequest, m);
    // The state's listing is made once the host has its own.
    if (m < 2) states.push_back(host_listing());
  }
  ASSERT_TRUE(eventually([&] { return group->waiting() == 1 && group->listings() == 2; }))
      << group->waiting() << " waiting, " << group->listings() << " listings";
  EXPECT_LE(group->counted(), group->bound());
  states.push_back(host_listing());
  EXPECT_TRUE(eventually([&] { return group->waiting() == 0; })) << group->waiting();

  const auto got = every_page_reads();
  ASSERT_EQ(got.size(), 6u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i]);
    ASSERT_TRUE(states[i / 2]);
    EXPECT_EQ(*got[i], *states[i / 2]);
    for (std::size_t state = 1; state < 3; ++state)
      EXPECT_EQ(got[i]->find("State " + std::to_string(state)) != std::string::npos,
                state == i / 2);
  }
}

// The one MachineLimits: what is set on the server's limits is what the reply shares
// hold to, and their build turns too.
TEST_F(WsShareTest, TheServersMachineLimitsAreTheReplySharesLimits) {
  limits_.machines.replies_in_all = 12345;
  limits_.machines.listings_built_at_once = 3;
  start();
  const auto group = state_->reply_shares.share_of(machine_, false)->group();
  EXPECT_EQ(group->bound(), 12345u);
  ASSERT_TRUE(group->builds());
  EXPECT_EQ(group->builds()->at_once(), 3u);
  EXPECT_EQ(group->limits().give_way_after, limits_.machines.give_way_after);
  // The host's pages are a group of their own, with neither.
  const auto host = state_->reply_shares.share_of(boost::asio::ip::make_address("127.0.0.1"), true);
  EXPECT_EQ(host->group()->bound(), manager::ShareGroup::kUnbounded);
  EXPECT_FALSE(host->group()->builds());
}

// Other machines' pages read their listings slowly, at `read` bytes a second each, with
// test-sized limits: room in all for `room` listings, a reader judged after 2 s and
// let finish within 5 s.
class WsGiveWayTest : public WsShareTest {
 protected:
  void set_limits(std::size_t listing, double room) {
    limits_.machines.replies_in_all = static_cast<std::size_t>(static_cast<double>(listing) * room);
    limits_.machines.give_way_after = std::chrono::seconds(2);
    limits_.machines.give_way_beyond = std::chrono::seconds(5);
  }
  // Reads every page at `read` bytes a second from now on, until the test stops it.
  void read_slowly(std::size_t read = 16 * 1024) {
    group_ = state_->reply_shares.share_of(machine_, false)->group();
    reader_ = std::thread([this, read] {
      std::vector<bool> closed;
      while (!stop_) {
        std::size_t n = 0;
        {
          std::lock_guard lock(pages_mutex_);
          closed.resize(pages_.size());
          n = pages_.size();
          for (std::size_t i = 0; i < n; ++i) {
            if (!closed[i] && !pages_[i]->take_ready(read)) {
              closed[i] = true;
              ++closed_;
            }
          }
        }
        const std::size_t counted = group_->counted();
        worst_ = std::max(worst_.load(), counted > group_->bound() ? counted : 0);
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    });
  }
  void stop_reading() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  void TearDown() override {
    stop_reading();
    WsShareTest::TearDown();
  }
  // A device of another machine that asks for `request` after them: its whole reply.
  std::optional<std::string> device_asks(const std::string& request = kListRequest) {
    RawPage device(server_->port(), RawPage::Buffer::system, "127.0.0.250");
    device.send(request);
    return whole_listing(device);
  }
  std::shared_ptr<manager::ShareGroup> group_;
  std::mutex pages_mutex_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  // The most the group counted past its bound, as the reader saw.
  std::atomic<std::size_t> worst_{0};
};

// Slow readers of other machines hold the listing of a state that has passed, and
// room in all is left for no other: a device that asks after a change of the library
// gets the listing of the new state, as the slow readers give theirs up, and the room
// in all is never passed.
TEST_F(WsGiveWayTest, ReadersOfAPassedStateGiveWayToADevicesNewListing) {
  LogCapture& logs = capture_logs({"kovira::manager", "kovira::manager::utils"});
  const std::optional<std::string> listing = start_with_large_library();
  ASSERT_TRUE(listing);
  set_limits(listing->size(), 1.5);
  restart_and_ask_from(3, 2);
  read_slowly();
  // Their listing has been read (the second built, after the one before the restart):
  // the rename comes after it.
  const auto built = [&] {
    const std::string text = logs.text();
    std::size_t n = 0;
    for (auto at = text.find("listing built"); at != std::string::npos;
         at = text.find("listing built", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return built() == 2 && group_->listings() == 1; }))
      << group_->listings();
  rename_first_song("Renamed for the device");
  const std::optional<std::string> mine = device_asks();
  ASSERT_TRUE(mine);
  EXPECT_NE(mine->find("Renamed for the device"), std::string::npos);
  EXPECT_NE(logs.text().find("gives way"), std::string::npos);
  EXPECT_EQ(worst_.load(), 0u);
}

// What other machines ask besides a device, with test-sized limits: the device gets
// its listing all the same, and nobody gives way.
struct BesideCase {
  const char* name;
  int machines;
  int per;
  // What the other machines ask for.
  std::string request;
  // Whether the server has made a listing before they ask.
  bool listed_before;
};
void PrintTo(const BesideCase& c, std::ostream* os) { *os << c.name; }

class WsBesideTest : public WsGiveWayTest, public ::testing::WithParamInterface<BesideCase> {};

TEST_P(WsBesideTest, ADeviceGetsItsListingBesideOtherMachinesSlowReaders) {
  const BesideCase& c = GetParam();
  LogCapture& logs = capture_logs({"kovira::manager"});
  if (c.listed_before) {
    const std::optional<std::string> listing = start_with_large_library();
    ASSERT_TRUE(listing);
    set_limits(listing->size(), 1.5);
    restart();
  } else {
    // Room in all for less than one listing, and no listing's size known yet.
    set_limits(1024 * 1024, 1);
    start();
    fill_library(*state_, 60'000);
  }
  init_->update([](AppInitConfig& cfg) { cfg.user_prefs.require_local_login = false; });
  {
    std::lock_guard lock(pages_mutex_);
    ask_from(c.machines, c.per, c.request);
  }
  read_slowly();
  const auto& group = group_;
  ASSERT_TRUE(eventually([&] { return group->listings() > 0 && group->waiting() == 0; }))
      << group->listings() << " listings, " << group->waiting() << " waiting";
  const std::optional<std::string> mine = device_asks();
  ASSERT_TRUE(mine);
  EXPECT_NE(mine->find("/Artist - Title of song 60000.mp3"), std::string::npos);
  EXPECT_EQ(closed_.load(), 0);
  EXPECT_EQ(logs.text().find("gives way"), std::string::npos);
}

const std::string kTitleOrderRequest =
    R"({"cmi":"big","cst":0,"action":{"type":"GET_ALL_SONGS_ORDER_BY_TITLE","payload":null},"page":null})";

INSTANTIATE_TEST_SUITE_P(
    Cases, WsBesideTest,
    ::testing::Values(
        BesideCase{"eight machines on a server that has made no listing", 8, 3, kListRequest, false},
        BesideCase{"a kind no other page asks for", 3, 1, kTitleOrderRequest, true},
        BesideCase{"forty machines", 40, 3, kListRequest, true}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Ten other machines ask for the whole library again and again, each closing its page
// a second after it asked and asking anew, beside a slow reader of the same listing
// (a TV on a slow link): the slow reader is never dropped however long it reads, and
// gets its whole listing.
TEST_F(WsGiveWayTest, CyclingAskersNeverDropASlowReader) {
  LogCapture& logs = capture_logs({"kovira::manager"});
  const std::optional<std::string> listing = start_with_large_library();
  ASSERT_TRUE(listing);
  set_limits(listing->size(), 1.5);
  restart();
  init_->update([](AppInitConfig& c) { c.user_prefs.require_local_login = false; });
  {
    std::lock_guard lock(pages_mutex_);
    pages_.push_back(std::make_unique<RawPage>(server_->port(), RawPage::Buffer::small,
                                               "127.0.0.200"));
    pages_.back()->send(kListRequest);
  }
  read_slowly(64 * 1024);
  // Past the time after which a reader is judged and the time it would be let take.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    std::vector<std::unique_ptr<RawPage>> round;
    for (int m = 0; m < 10; ++m) {
      round.push_back(std::make_unique<RawPage>(server_->port(), RawPage::Buffer::small,
                                                "127.0.0." + std::to_string(m + 2)));
      round.back()->send(kListRequest);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  stop_reading();
  EXPECT_EQ(closed_.load(), 0);
  EXPECT_EQ(logs.text().find("gives way"), std::string::npos);
  expect_every_page_gets(*listing);
}

// Slow readers with room for all of them: nobody waits for room, and each keeps its
// listing however long it reads, and gets all of it.
TEST_F(WsGiveWayTest, SlowReadersKeepTheirListingsWhileNobodyWaitsForRoom) {
  LogCapture& logs = capture_logs({"kovira::manager"});
  const std::optional<std::string> listing = start_with_large_library();
  ASSERT_TRUE(listing);
  set_limits(listing->size(), 3.5);
  restart_and_ask_from(3, 1);
  read_slowly();
  ASSERT_TRUE(eventually([&] { return group_->listings() == 1; })) << group_->listings();
  // Past the time after which a reader is judged and the time it would be let take.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  stop_reading();
  EXPECT_EQ(closed_.load(), 0);
  EXPECT_EQ(logs.text().find("gives way"), std::string::npos);
  expect_every_page_gets(*listing);
}

}  // namespace
}  // namespace kovira::http::testing
