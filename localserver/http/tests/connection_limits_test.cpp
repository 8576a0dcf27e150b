// What one peer can hold of the server: connections per address, the descriptors
// kept for the host, the time a request head may take, and the IPv6 loopback port.
#include "server_fixture.hpp"

#include "kovira/test_ports/free_port.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include <poll.h>
#include <sys/resource.h>

#include <array>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovira::http::testing {
namespace {

using bhttp::verb;

// One connection that has been answered once and stays open. All share one
// io_context: each of its own would cost this process descriptors as well.
struct Held {
  Held() : socket(io()) {}
  static boost::asio::io_context& io() {
    static boost::asio::io_context shared;
    return shared;
  }
  tcp::socket socket;
};

// Waits (as a hang guard only) until `socket` has something to read or is closed.
bool readable(tcp::socket& socket, int timeout_ms = 60'000) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// Opens a connection from `from` to `to` and asks for /__ping on it; the
// connection when it was answered (kept open), none when the server closed it or
// this process had no descriptor left for it.
std::unique_ptr<Held> served_connection(unsigned short port, const std::string& from,
                                        const std::string& to = "127.0.0.1") {
  auto h = std::make_unique<Held>();
  const auto target = boost::asio::ip::make_address(to);
  boost::beast::error_code ec;
  h->socket.open(target.is_v6() ? tcp::v6() : tcp::v4(), ec);
  if (!ec) h->socket.bind({boost::asio::ip::make_address(from), 0}, ec);
  if (!ec) h->socket.connect({target, port}, ec);
  if (ec) return nullptr;
  const std::string request = "GET /__ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  boost::asio::write(h->socket, boost::asio::buffer(request), ec);
  if (ec) return nullptr;
  if (!readable(h->socket)) {
    ADD_FAILURE() << "neither answered nor closed";
    return nullptr;
  }
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(h->socket, buffer, res, ec);
  if (ec || res.result_int() != 200) return nullptr;
  return h;
}

class ConnectionLimitTest : public ServerFixture {
 protected:
  void SetUp() override {
    // 127.0.0.2 and 127.0.0.3 stand for other machines of the network.
    limits_.is_host_peer = [](const boost::asio::ip::address& a) {
      return a.to_string() == "127.0.0.1";
    };
  }

  // Lowers the soft limit of descriptors to leave room for `room` more; the limit
  // as it was, to be put back.
  static std::optional<rlimit> leave_room_for(std::size_t room) {
    rlimit old{};
    if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return std::nullopt;
    rlimit low = old;
    low.rlim_cur = descriptor_use().open + room;
    if (low.rlim_cur >= old.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &low) != 0) return std::nullopt;
    return old;
  }

  // Connections from the other machines in turn, opened until one is closed (or
  // `most` are held); those that were served.
  std::vector<std::unique_ptr<Held>> fill_from_other_machines(int most = 100) {
    std::vector<std::unique_ptr<Held>> held;
    for (int i = 0; i < most; ++i) {
      auto c = served_connection(server_->port(), i % 2 ? "127.0.0.2" : "127.0.0.3");
      if (!c) break;
      held.push_back(std::move(c));
    }
    return held;
  }
};

TEST_F(ConnectionLimitTest, AnotherAddressHoldsAtMostItsShareAndTheHostIsServed) {
  start();
  std::vector<std::unique_ptr<Held>> held;
  for (int i = 0; i < 64; ++i) {
    auto c = served_connection(server_->port(), "127.0.0.2");
    ASSERT_TRUE(c) << "connection " << i;
    held.push_back(std::move(c));
  }
  EXPECT_FALSE(served_connection(server_->port(), "127.0.0.2"));
  // Other addresses and the host are not held up by that one.
  EXPECT_TRUE(served_connection(server_->port(), "127.0.0.3"));
  EXPECT_EQ(call({verb::get, "/getinfo"}).status, 200u);

  // A connection that ends gives its place back.
  held.pop_back();
  std::unique_ptr<Held> again;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!again && std::chrono::steady_clock::now() < until) {
    again = served_connection(server_->port(), "127.0.0.2");
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(again);
}

TEST_F(ConnectionLimitTest, DescriptorsKeptInReserveServeTheHost) {
  limits_.machines.connections = 100'000;
  start();
  EXPECT_EQ(call({verb::get, "/getinfo"}).status, 200u);
  // Room for a few dozen more; every connection costs this process two descriptors,
  // the client's and the server's.
  const auto old = leave_room_for(60);
  ASSERT_TRUE(old);

  std::vector<std::unique_ptr<Held>> held = fill_from_other_machines();
  const bool refused = held.size() < 100;
  const unsigned host = call({verb::get, "/getinfo"}).status;
  const std::size_t admitted = held.size();
  held.clear();
  ::setrlimit(RLIMIT_NOFILE, &*old);
  EXPECT_TRUE(refused);
  EXPECT_GT(admitted, 10u);
  EXPECT_EQ(host, 200u);
}

// How a connection's request for a file was answered: the status, and for any
// but 200 (whose body is left unread) whether the server closed the connection.
struct FileAnswer {
  unsigned status = 0;
  bool closed = false;
  std::string error;
};

FileAnswer ask_for_file(Held& h, const std::string& target) {
  FileAnswer answer;
  boost::beast::error_code ec;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  boost::asio::write(h.socket, boost::asio::buffer(request), ec);
  if (!ec && !readable(h.socket)) ec = boost::asio::error::timed_out;
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (!ec) bhttp::read_header(h.socket, buffer, parser, ec);
  if (!ec) answer.status = parser.get().result_int();
  if (!ec && answer.status != 200) bhttp::read(h.socket, buffer, parser, ec);
  if (ec) {
    answer.error = ec.message();
    return answer;
  }
  if (answer.status == 200 || parser.get().keep_alive() || !readable(h.socket)) return answer;
  char byte;
  h.socket.read_some(boost::asio::buffer(&byte, 1), ec);
  answer.closed = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  return answer;
}

// A download that its peer does not read keeps its file open. The files that
// other machines' connections open count against the descriptors kept for the
// host as their connections do: past that, one is refused with 503 and its
// connection closed, and the host is still served.
TEST_F(ConnectionLimitTest, FilesOfOtherMachinesLeaveTheReserveToTheHost) {
  limits_.machines.connections = 100'000;
  // More than the sockets' buffers take in, so that a download not read stays
  // open; sparse, so that it costs no disk.
  const std::string big = dir_.write("big.mp4", "");
  fs::resize_file(big, 256ull << 20);
  start();
  add_song(1, {big});
  // Served once first: the database has its connection before descriptors are short.
  ASSERT_EQ(get("/media/p/1", {{"Range", "bytes=0-0"}}).status, 206u);
  const auto old = leave_room_for(60);
  ASSERT_TRUE(old);

  // Connections of other machines, up to what the reserve lets in.
  std::vector<std::unique_ptr<Held>> held = fill_from_other_machines();
  // Each asks for the file and reads no more than the answer's head. Checked once
  // the limit is back: a failure's message needs descriptors of its own.
  std::vector<FileAnswer> answers;
  for (auto& h : held) answers.push_back(ask_for_file(*h, "/media/p/1"));
  const bool host = served_connection(server_->port(), "127.0.0.1") != nullptr;
  held.clear();
  ::setrlimit(RLIMIT_NOFILE, &*old);
  EXPECT_GT(answers.size(), 10u);
  std::size_t refused = 0;
  for (const auto& a : answers) {
    EXPECT_EQ(a.error, "");
    if (a.status == 200) continue;
    ++refused;
    EXPECT_EQ(a.status, 503u);
    EXPECT_TRUE(a.closed);
  }
  EXPECT_GT(refused, 0u);
  EXPECT_TRUE(host);
}

// The reserve at its bound: a connection of another machine (two descriptors of this
// process, the client's and the server's) that leaves exactly the reserve free is
// served, one that leaves one fewer is closed.
TEST_F(ConnectionLimitTest, AConnectionThatLeavesExactlyTheReserveFreeIsServed) {
  start();
  // The client's loop has its own descriptors: made before any is counted.
  { tcp::socket warm(Held::io()); }
  const std::size_t reserve = limits_.machines.reserved_descriptors;
  for (const auto& [room, served] :
       std::vector<std::pair<std::size_t, bool>>{{reserve + 1, false}, {reserve + 2, true}}) {
    // The room is counted from the descriptors open at one moment, and a descriptor
    // that one of the server's or the database's threads opens or closes for a moment
    // moves it by one: a row holds when one of a few tries, each counted anew, gives
    // its answer. An off-by-one in the rule gives the wrong answer every time.
    std::vector<bool> answers;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto old = leave_room_for(room);
      ASSERT_TRUE(old);
      answers.push_back(served_connection(server_->port(), "127.0.0.2") != nullptr);
      ::setrlimit(RLIMIT_NOFILE, &*old);
      if (answers.back() == served) break;
    }
    EXPECT_EQ(answers.back(), served) << "room for " << room << ", " << answers.size() << " tries";
  }
}

// A crowd of other machines at the reserve, whose connections end and are replaced
// while more are refused, is warned of once; the descriptors refused to it are not
// counted after it has gone, so another machine is served again, and a later crowd
// is warned of again.
TEST_F(ConnectionLimitTest, AShortageIsWarnedOfOnceAndEndsWithTheCrowd) {
  limits_.machines.connections = 100'000;
  start();
  LogCapture logs({"kovira::http"});
  const auto warnings = [&] {
    const std::string text = logs.text();
    std::size_t n = 0;
    for (auto at = text.find("closing new connections of other machines"); at != std::string::npos;
         at = text.find("closing new connections of other machines", at + 1))
      ++n;
    return n;
  };
  const auto served_within_a_minute = [&](const std::string& from) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      if (auto c = served_connection(server_->port(), from)) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::unique_ptr<Held>();
  };
  // Room for far fewer than the refusals below, were each to stay counted. (This
  // process holds the client's descriptors as well: the server counts them only as
  // it lists its table, which it does on each count this close to the reserve.)
  const auto old = leave_room_for(60);
  ASSERT_TRUE(old);
  struct Episode {
    std::size_t crowd = 0;
    std::size_t replaced = 0;
    std::size_t refused = 0;
    bool served_after = false;
    std::size_t warnings = 0;
  };
  std::vector<Episode> episodes(2);
  for (Episode& e : episodes) {
    std::vector<std::unique_ptr<Held>> held = fill_from_other_machines(1000);
    e.crowd = held.size();
    for (int i = 0; i < 20 && !held.empty(); ++i) {
      held.erase(held.begin());
      auto c = served_within_a_minute(i % 2 ? "127.0.0.2" : "127.0.0.3");
      if (!c) break;
      held.push_back(std::move(c));
      ++e.replaced;
      if (!served_connection(server_->port(), "127.0.0.3")) ++e.refused;
    }
    for (int i = 0; i < 100; ++i)
      if (!served_connection(server_->port(), "127.0.0.2")) ++e.refused;
    held.clear();
    e.served_after = served_within_a_minute("127.0.0.3") != nullptr;
    e.warnings = warnings();
  }
  ::setrlimit(RLIMIT_NOFILE, &*old);
  for (std::size_t i = 0; i < episodes.size(); ++i) {
    SCOPED_TRACE("crowd " + std::to_string(i + 1));
    const Episode& e = episodes[i];
    EXPECT_GT(e.crowd, 10u);
    EXPECT_EQ(e.replaced, 20u);
    EXPECT_EQ(e.refused, 120u);
    EXPECT_TRUE(e.served_after);
    EXPECT_EQ(e.warnings, i + 1);
  }
}

TEST(PeerConnectionsUnit, AnIpv6PeerIsItsNetworkAndAnIpv4PeerItsAddress) {
  using boost::asio::ip::make_address;
  struct Case {
    std::vector<std::string> holding;  // one connection each
    std::string next;
    bool refused;
  };
  for (const auto& c : std::vector<Case>{
           {{"2001:db8:1:2::5", "2001:db8:1:2::6"}, "2001:db8:1:2::5", true},
           {{"2001:db8:1:2::5", "2001:db8:1:2::6"}, "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
           {{"2001:db8:1:2::5", "2001:db8:1:2::6"}, "2001:db8:1:3::5", false},
           {{"10.0.0.1", "10.0.0.1"}, "::ffff:10.0.0.1", true},
           {{"10.0.0.1", "10.0.0.1"}, "10.0.0.2", false},
       }) {
    SCOPED_TRACE(c.next);
    auto peers = std::make_shared<PeerConnections>(2);
    std::vector<std::shared_ptr<void>> places;
    for (const auto& a : c.holding) {
      auto place = peers->take(make_address(a));
      ASSERT_TRUE(place) << a;
      places.push_back(std::move(*place));
    }
    EXPECT_EQ(!peers->take(make_address(c.next)), c.refused);
    // A connection that ends gives its place back.
    places.pop_back();
    EXPECT_TRUE(peers->take(make_address(c.next)));
  }
}

// Every limit per machine counts an IPv4 address in any of its forms as one machine,
// the addresses of one IPv6 /64 as one, and two /64s as two: once one address has
// taken its machine's whole limit, another is held back exactly when it is of the
// same machine. A body no larger than a small one is never held back.
TEST(MachineLimitsUnit, EveryLimitCountsOneMachineOnce) {
  using boost::asio::ip::address;
  using boost::asio::ip::make_address;
  MachineLimits limits;
  limits.bodies = 2 * limits.small_body;
  struct Limit {
    const char* name;
    // Takes the whole limit of `a`'s machine; what holds it.
    std::function<std::optional<std::shared_ptr<void>>(const address& a)> fill;
    // Whether `b` is held back (or shares what `a` took).
    std::function<bool(const address& b)> held_back;
  };
  const auto limits_of_all = [&]() -> std::vector<Limit> {
    auto connections = std::make_shared<PeerConnections>(1);
    auto bodies = std::make_shared<BodyBudget>(limits);
    auto shares = std::make_shared<PeerShares>(limits);
    auto first_share = std::make_shared<std::shared_ptr<manager::PeerShare>>();
    auto requests = std::make_shared<PeerRequests>(limits);
    auto first_requests = std::make_shared<std::shared_ptr<MachineRequests>>();
    const auto now = LoginThrottle::Clock::now();
    auto throttle = std::make_shared<LoginThrottle>([now] { return now; });
    return {
        {"connections",
         [=](const address& a) { return connections->take(a); },
         [=](const address& b) { return !connections->take(b); }},
        {"bodies",
         [=](const address& a) -> std::optional<std::shared_ptr<void>> {
           if (!bodies->take(a, limits.bodies)) return std::nullopt;
           return std::shared_ptr<void>(nullptr, [=](void*) { bodies->give_back(a, limits.bodies); });
         },
         [=](const address& b) {
           EXPECT_TRUE(bodies->take(b, limits.small_body));
           const bool refused = !bodies->take(b, limits.small_body + 1);
           if (!refused) bodies->give_back(b, limits.small_body + 1);
           return refused;
         }},
        {"reply shares",
         [=](const address& a) -> std::optional<std::shared_ptr<void>> {
           *first_share = shares->share_of(a, false);
           return *first_share;
         },
         [=](const address& b) { return shares->share_of(b, false) == *first_share; }},
        {"requests",
         [=](const address& a) -> std::optional<std::shared_ptr<void>> {
           *first_requests = requests->of(a, false);
           return *first_requests;
         },
         [=](const address& b) { return requests->of(b, false) == *first_requests; }},
        {"login turns",
         [=](const address& a) -> std::optional<std::shared_ptr<void>> {
           throttle->refused(a);
           return throttle;
         },
         [=](const address& b) {
           return throttle->enter(b).turn() != LoginThrottle::Clock::duration::zero();
         }},
    };
  };
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const Case& c : std::vector<Case>{
           {"10.0.0.1", "10.0.0.1", true},
           {"10.0.0.1", "::ffff:10.0.0.1", true},
           {"10.0.0.1", "10.0.0.2", false},
           {"2001:db8:1:2::5", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
           {"2001:db8:1:2::5", "2001:db8:1:3::5", false},
       }) {
    for (const Limit& l : limits_of_all()) {
      SCOPED_TRACE(std::string(l.name) + ": " + c.a + " then " + c.b);
      const std::optional<std::shared_ptr<void>> held = l.fill(make_address(c.a));
      ASSERT_TRUE(held);
      EXPECT_EQ(l.held_back(make_address(c.b)), c.same);
    }
  }
}

TEST_F(ConnectionLimitTest, AHeadThatDoesNotArriveInTimeClosesTheConnection) {
  limits_.head_timeout = std::chrono::seconds(1);
  limits_.read_timeout = std::chrono::seconds(300);
  start();
  boost::asio::io_context io;
  boost::beast::error_code ec;

  // Half a head, then nothing: closed, although the whole request may take longer.
  tcp::socket slow(io);
  slow.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  boost::asio::write(slow, boost::asio::buffer(std::string("GET /__ping HTTP/1.1\r\nHost: x\r\n")));
  ASSERT_TRUE(readable(slow));
  char byte;
  slow.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset)
      << ec.message();

  // A complete head gives its body the longer time.
  tcp::socket posting(io);
  posting.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  boost::asio::write(posting, boost::asio::buffer(std::string(
                                  "POST /login/5 HTTP/1.1\r\nHost: localhost\r\n"
                                  "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  boost::asio::write(posting, boost::asio::buffer(std::string("{}")));
  ASSERT_TRUE(readable(posting));
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(posting, buffer, res, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 422u);
}

// The bodies of other machines' requests hold at most their bound in all: one that
// would go past it is answered 503 and closed, the host's own are never refused, and
// the room a served body gives back is there for the next.
TEST_F(ConnectionLimitTest, BodiesOfOtherMachinesHoldAtMostTheirBoundInAll) {
  limits_.machines.bodies_in_all = 64 * 1024;
  start();
  boost::asio::io_context io;
  const std::string body(40'000, 'x');
  const std::string head = "POST /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  const auto posting = [&](const std::string& from) {
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->bind({boost::asio::ip::make_address(from), 0});
    s->connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
    boost::asio::write(*s, boost::asio::buffer(head));
    return s;
  };
  const auto status_of = [](tcp::socket& s) {
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    boost::beast::error_code ec;
    bhttp::read(s, buffer, res, ec);
    return ec ? 0u : res.result_int();
  };

  // Two heads from two other machines: the second that the server reads does not fit
  // beside the first, whose body is still to come.
  std::vector<std::unique_ptr<tcp::socket>> both;
  both.push_back(posting("127.0.0.2"));
  both.push_back(posting("127.0.0.3"));
  pollfd p[2] = {{both[0]->native_handle(), POLLIN, 0}, {both[1]->native_handle(), POLLIN, 0}};
  ASSERT_EQ(::poll(p, 2, 60'000), 1);
  const std::size_t refused = (p[0].revents & POLLIN) ? 0 : 1;
  tcp::socket& waiting = *both[1 - refused];
  EXPECT_EQ(status_of(*both[refused]), 503u);
  char byte;
  boost::beast::error_code ec;
  both[refused]->read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset)
      << ec.message();

  // The host's body fits whatever the others hold.
  EXPECT_EQ(call({verb::post, "/nothing", {}, body}).status, 404u);

  // The waiting body, once sent, is served; its room then takes another machine's.
  boost::asio::write(waiting, boost::asio::buffer(body));
  EXPECT_EQ(status_of(waiting), 404u);
  auto next = posting("127.0.0.3");
  boost::asio::write(*next, boost::asio::buffer(body));
  EXPECT_EQ(status_of(*next), 404u);
}

// A request from `from` that has sent its head and all but the last byte of a body of
// `size` bytes (at least a few hundred KiB). Its send buffer is small and the server
// reads no body before it has a place among the bodies held: the write ends only
// once the server holds the body's place (`sent`), and fails when the server refuses
// the body and closes.
struct UnfinishedBody {
  std::unique_ptr<Held> held = std::make_unique<Held>();
  bool sent = false;
};

UnfinishedBody unfinished_body(unsigned short port, const std::string& from,
                               const std::string& target, std::size_t size) {
  UnfinishedBody b;
  tcp::socket& s = b.held->socket;
  boost::beast::error_code ec;
  s.open(tcp::v4(), ec);
  if (!ec) s.set_option(boost::asio::socket_base::send_buffer_size(16 * 1024), ec);
  if (!ec) s.bind({boost::asio::ip::make_address(from), 0}, ec);
  if (!ec) s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  const std::string head = "POST " + target +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(size) + "\r\n\r\n";
  const std::string body(size - 1, ' ');
  if (!ec)
    boost::asio::write(s, std::array{boost::asio::buffer(head), boost::asio::buffer(body)}, ec);
  b.sent = !ec;
  return b;
}

// Sends the last byte of an unfinished body; the answer's status, 0 when there was none.
unsigned finish(UnfinishedBody& b) {
  if (!b.sent) return 0;
  boost::beast::error_code ec;
  boost::asio::write(b.held->socket, boost::asio::buffer(std::string(" ")), ec);
  if (!ec && !readable(b.held->socket)) return 0;
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  if (!ec) bhttp::read(b.held->socket, buffer, res, ec);
  return ec ? 0u : res.result_int();
}

// A body that brings what is held exactly to a bound is served beside the one that
// was there; one byte more is refused. The bounds are the one of all other
// machines and the share of one of them.
TEST_F(ConnectionLimitTest, BodiesThatFillABoundExactlyAreServed) {
  start();
  // Large enough that the sockets' buffers do not take in a whole body unread.
  constexpr std::size_t kBody = 1 << 20;
  struct Case {
    const char* name;
    std::size_t in_all;
    std::size_t per_peer;
    const char* second_from;
    std::size_t second;
    bool served;
  };
  for (const Case& c : std::vector<Case>{
           {"two machines fill the bound of all", 2 * kBody, 4 * kBody, "127.0.0.3", kBody, true},
           {"two machines pass it by a byte", 2 * kBody, 4 * kBody, "127.0.0.3", kBody + 1, false},
           {"one machine fills its share", 4 * kBody, 2 * kBody, "127.0.0.2", kBody, true},
           {"one machine passes it by a byte", 4 * kBody, 2 * kBody, "127.0.0.2", kBody + 1, false},
       }) {
    SCOPED_TRACE(c.name);
    ServerLimits limits = limits_;
    limits.body_limit = 2 * kBody;
    limits.read_timeout = std::chrono::minutes(5);
    limits.machines.bodies_in_all = c.in_all;
    limits.machines.bodies = c.per_peer;
    auto bound =
        Server::bind(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}, router_, limits);
    ASSERT_TRUE(bound) << bound.error();
    const auto server = std::move(bound).value();
    server->start();
    UnfinishedBody first = unfinished_body(server->port(), "127.0.0.2", "/nothing", kBody);
    ASSERT_TRUE(first.sent);
    UnfinishedBody second = unfinished_body(server->port(), c.second_from, "/nothing", c.second);
    EXPECT_EQ(second.sent, c.served);
    EXPECT_EQ(finish(second), c.served ? 404u : 0u);
    EXPECT_EQ(finish(first), 404u);
    server->stop();
  }
}

// Machines that hold unfinished bodies as many and as large as they are let (one
// machine: the whole bound of all other machines, were it let; four: each its share,
// which fill the bound of all; forty: far more than it holds) leave another device its
// login and its media information, whose bodies are small.
TEST_F(ConnectionLimitTest, OtherMachinesBodiesLeaveADeviceItsLoginAndMedia) {
  limits_.read_timeout = std::chrono::minutes(5);
  start();
  init_->update([](AppInitConfig& c) {
    c.user_prefs.require_local_login = true;
    c.local_access_code = "1234";
  });
  const std::size_t whole = limits_.machines.bodies_in_all / limits_.body_limit;
  const std::size_t share = limits_.machines.bodies / limits_.body_limit;
  for (const int machines : {1, 4, 40}) {
    SCOPED_TRACE(machines);
    // A server of its own, whose bodies' bounds hold nothing of the rounds before.
    auto bound =
        Server::bind(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}, router_, limits_);
    ASSERT_TRUE(bound) << bound.error();
    const auto server = std::move(bound).value();
    server->start();
    std::vector<UnfinishedBody> flood;
    for (int m = 0; m < machines; ++m) {
      const std::string from = "127.0.1." + std::to_string(m + 1);
      for (std::size_t i = 0; i <= (machines == 1 ? whole : share); ++i) {
        UnfinishedBody b = unfinished_body(server->port(), from, "/mediainfo/p", limits_.body_limit);
        if (b.sent) flood.push_back(std::move(b));
      }
    }
    EXPECT_EQ(flood.size(), machines == 1 ? share : whole);

    const Reply login =
        send_request(server->port(),
                     {verb::post, "/login/5", {{"Content-Type", "application/json"}},
                      R"({"username":"tv","password":"1234"})"},
                     "127.0.0.3");
    EXPECT_EQ(login.status, 200u);
    EXPECT_TRUE(login.has("set-cookie")) << login.body;
    const Reply info =
        send_request(server->port(),
                     {verb::post, "/mediainfo/p", {{"Content-Type", "application/json"}},
                      R"({"playlistId":"l","playlistSongId":"ps","songIndex":"0",)"
                      R"("songId":"1","playerId":"p","requestId":"r"})"},
                     "127.0.0.3");
    EXPECT_EQ(info.status, 200u);
    EXPECT_NE(info.body.find(R"("kind")"), std::string::npos) << info.body;
    server->stop();
  }
}

class Ipv6LoopbackTest : public ServerFixture {
 protected:
  void SetUp() override {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  }
  std::shared_ptr<Server> bind_on(const std::string& address, unsigned short port = 0) {
    auto s = Server::bind(io_, {boost::asio::ip::make_address(address), port}, router_);
    EXPECT_TRUE(s) << s.error();
    return s ? std::move(s).value() : nullptr;
  }
  // Whether another program could listen on [::1] at `port`.
  static bool ipv6_port_free(unsigned short port) {
    boost::asio::io_context io;
    tcp::acceptor a(io);
    boost::beast::error_code ec;
    a.open(tcp::v6());
    a.set_option(boost::asio::ip::v6_only(true));
    a.set_option(boost::asio::socket_base::reuse_address(true));
    a.bind({boost::asio::ip::address_v6::loopback(), port}, ec);
    if (!ec) a.listen(16, ec);
    return !ec;
  }
};

TEST_F(Ipv6LoopbackTest, LoopbackAndEveryAddressHoldThePortOnIpv6LoopbackToo) {
  start();
  // The fixture's server listens on 127.0.0.1.
  EXPECT_TRUE(server_->on_ipv6_loopback());
  EXPECT_FALSE(ipv6_port_free(server_->port()));
  EXPECT_TRUE(served_connection(server_->port(), "::1", "::1"));

  auto any = bind_on("0.0.0.0");
  ASSERT_TRUE(any);
  any->start();
  EXPECT_TRUE(any->on_ipv6_loopback());
  EXPECT_FALSE(ipv6_port_free(any->port()));
  EXPECT_TRUE(served_connection(any->port(), "::1", "::1"));
  any->stop();

  // Given a listener of its own, the server holds [::1] as well.
  tcp::acceptor listener(io_);
  listener.open(tcp::v4());
  listener.set_option(boost::asio::socket_base::reuse_address(true));
  listener.bind({boost::asio::ip::address_v4::any(), 0});
  listener.listen();
  auto adopted = Server::adopt(io_, std::move(listener), router_);
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_TRUE((*adopted)->on_ipv6_loopback());
  EXPECT_FALSE(ipv6_port_free((*adopted)->port()));
}

TEST_F(Ipv6LoopbackTest, APortHeldOnIpv6LoopbackByAnotherProgramFailsTheStart) {
  start();
  // A port that nothing holds on IPv4, which "another program" takes on [::1].
  boost::asio::io_context io;
  tcp::acceptor other(io);
  unsigned short port = 0;
  for (int attempt = 0; attempt < 20 && !other.is_open(); ++attempt) {
    port = test_ports::free_port();
    boost::beast::error_code ec;
    other.open(tcp::v6());
    other.set_option(boost::asio::ip::v6_only(true));
    other.bind({boost::asio::ip::address_v6::loopback(), port}, ec);
    if (!ec) other.listen(16, ec);
    if (ec) other.close();
  }
  ASSERT_TRUE(other.is_open());
  auto s = Server::bind(io_, {boost::asio::ip::make_address("127.0.0.1"), port}, router_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("[::1]:" + std::to_string(port)), std::string::npos) << s.error();
}

}  // namespace
}  // namespace kovira::http::testing
