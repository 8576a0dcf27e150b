// Local login, logout, login check, the throttle and the Origin rule.
#include "server_fixture.hpp"

#include "kovira/codec/codec.hpp"
#include "kovira/pages/login.hpp"
#include "kovira/uuid.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <list>
#include <tuple>

namespace kovira::http::testing {
namespace {

using bhttp::verb;
constexpr const char* kRefusal =
    R"({"error":"Invalid username or password","message":"Invalid username or password"})";

class LoginTest : public ServerFixture {
 protected:
  void set_login_rule(bool required, std::optional<std::string> passcode) {
    init_->update([&](AppInitConfig& c) {
      c.user_prefs.require_local_login = required;
      c.local_access_code = passcode;
    });
  }

  Reply login(const std::string& user, const std::string& password,
              const std::string& from = "127.0.0.1",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return call({verb::post, "/login/5", std::move(headers),
                 R"({"username":")" + user + R"(","password":")" + password + R"("})"},
                from);
  }

  static pages::UserLogin read_login(const Reply& r) {
    auto l = codec::read_json<pages::UserLogin>(r.body);
    EXPECT_TRUE(l) << r.body;
    return l ? *l : pages::UserLogin{};
  }

  std::string cookie(const pages::UserLogin& l) { return "ZUQ_TOKEN=" + l.token; }
};

// This machine's host name, as the network knows it.
std::string machine_name() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// An address of this machine's interfaces other than loopback, of the family asked
// for; empty when it has none.
std::string machine_address(int family) {
  ifaddrs* list = nullptr;
  std::string found;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != family || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
                          : &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    if (family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(static_cast<const in6_addr*>(raw))) continue;
    if (::inet_ntop(family, raw, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST_F(LoginTest, SwitchOffLogsAnyoneInWithAOneDayLogin) {
  start();
  set_login_rule(false, "1234");
  for (const auto& [user, pass] :
       std::vector<std::pair<std::string, std::string>>{{"", ""}, {"host", "x"}}) {
    const Reply r = login(user, pass);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    const pages::UserLogin l = read_login(r);
    EXPECT_EQ(l.username, user);
    EXPECT_EQ(l.user_type, pages::UserType::Admin);
    EXPECT_EQ(l.ws_token, l.token);
    EXPECT_NE(l.id, l.token);
    EXPECT_TRUE(parse_uuid(l.id) && parse_uuid(l.token));
    EXPECT_EQ(l.exp, now_.load() + 86'400);
    EXPECT_EQ(r.header("set-cookie"),
              "ZUQ_TOKEN=" + l.token + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_NE(r.body.find(R"("userType":"admin")"), std::string::npos);
  }
  EXPECT_EQ(state_->logins.size(), 2u);
}

TEST_F(LoginTest, PasscodeIsComparedExactly) {
  start();
  struct Case {
    std::optional<std::string> passcode;
    std::string password;
    bool accepted;
  };
  int peer = 10;
  for (const auto& c : std::vector<Case>{{"1234", "1234", true},
                                         {"abc", "ABC", false},
                                         {"abc", "abc ", false},
                                         {std::nullopt, "anything", true},
                                         {"", "", true},
                                         {"", "x", false}}) {
    SCOPED_TRACE(c.password);
    set_login_rule(true, c.passcode);
    const std::size_t before = state_->logins.size();
    const Reply r = login("any name", c.password, "127.0.0." + std::to_string(peer++));
    EXPECT_EQ(r.status, 200u);
    if (c.accepted) {
      EXPECT_EQ(read_login(r).username, "any name");
      EXPECT_EQ(state_->logins.size(), before + 1);
    } else {
      EXPECT_EQ(r.body, kRefusal);
      EXPECT_FALSE(r.has("set-cookie"));
      EXPECT_EQ(state_->logins.size(), before);
    }
  }
}

TEST_F(LoginTest, RefusedAttemptsAreSpacedOutUntilOneSucceeds) {
  start();
  set_login_rule(true, "1234");
  using clock = std::chrono::steady_clock;
  EXPECT_EQ(login("h", "bad").body, kRefusal);
  const auto t0 = clock::now();
  EXPECT_EQ(login("h", "bad").body, kRefusal);
  EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(900));
  // Another peer is not held up, and a success clears the wait. Asked of the
  // throttle itself: how long a call takes says more of the machine's load.
  const auto wait_of = [&](const char* peer) {
    return state_->login_throttle.enter(boost::asio::ip::make_address(peer)).turn();
  };
  EXPECT_EQ(wait_of("127.0.0.9"), LoginThrottle::Clock::duration::zero());
  EXPECT_EQ(read_login(login("h", "1234", "127.0.0.9")).username, "h");
  EXPECT_EQ(read_login(login("h", "1234")).username, "h");
  EXPECT_EQ(wait_of("127.0.0.1"), LoginThrottle::Clock::duration::zero());
  EXPECT_EQ(read_login(login("h", "1234")).username, "h");
}

// Only ::1 is on loopback, so the device that keeps failing is another address of
// its network that the test plays through the throttle itself.
TEST_F(LoginTest, ADeviceThatKeepsFailingKeepsNoOtherDeviceOfItsNetworkOut) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  start();
  set_login_rule(true, "1234");
  using Clock = LoginThrottle::Clock;
  const auto other = boost::asio::ip::make_address("::2");
  ASSERT_EQ(LoginThrottle::key(other), LoginThrottle::key(boost::asio::ip::make_address("::1")));
  state_->login_throttle.refused(other);
  // Enough waiting attempts to fill every turn within the longest wait.
  std::list<LoginThrottle::Attempt> waiting;
  for (int i = 0; i < 40; ++i) {
    waiting.push_back(state_->login_throttle.enter(other));
    const auto wait = waiting.back().turn();
    ASSERT_TRUE(wait && *wait > Clock::duration::zero());
  }
  EXPECT_EQ(read_login(login("h", "1234", "::1")).username, "h");
  // Another network is not held back; the failing address's is, still.
  EXPECT_EQ(read_login(login("h", "1234", "127.0.0.1")).username, "h");
  const auto next = state_->login_throttle.enter(other).turn();
  EXPECT_TRUE(!next || *next > Clock::duration::zero());
}

TEST_F(LoginTest, UnreadableBodiesAreRefusedAndStoreNothing) {
  start();
  struct Case {
    std::string type, body;
    unsigned status;
  };
  for (const auto& c :
       std::vector<Case>{{"text/plain", R"({"username":"a","password":"b"})", 415},
                         {"application/json", "{not json", 400},
                         {"application/json", R"({"username":"a"})", 422},
                         {"application/json", R"({"username":"a","password":5})", 422}}) {
    const Reply r = call({verb::post, "/login/5", {{"Content-Type", c.type}}, c.body});
    EXPECT_EQ(r.status, c.status) << c.body;
  }
  EXPECT_EQ(call({verb::post, "/login/5", {{"Content-Type", "text/plain"}}, "{}"}).body,
            "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(state_->logins.size(), 0u);
}

TEST_F(LoginTest, LogoutRemovesTheLoginAndExpiresTheCookie) {
  start();
  set_login_rule(false, std::nullopt);
  const pages::UserLogin a = read_login(login("h", ""));
  const pages::UserLogin b = read_login(login("h", ""));
  EXPECT_NE(a.token, b.token);

  const Reply check = get("/logincheck/5", {{"Cookie", cookie(a)}});
  const pages::UserLogin record = read_login(check);
  EXPECT_EQ(record.username, "5");
  EXPECT_EQ(record.token, a.token);
  EXPECT_NE(record.id, a.id);
  EXPECT_NE(record.ws_token, a.ws_token);
  EXPECT_NE(record.id, *record.ws_token);
  EXPECT_EQ(state_->logins.size(), 2u);

  const Reply out = call({verb::head, "/login/5", {{"Cookie", cookie(a)}}});
  EXPECT_EQ(out.status, 200u);
  EXPECT_TRUE(out.body.empty());
  const std::string removal = out.header("set-cookie");
  EXPECT_EQ(removal.rfind("ZUQ_TOKEN=;", 0), 0u) << removal;
  EXPECT_NE(removal.find("Path=/"), std::string::npos);
  EXPECT_NE(removal.find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(state_->logins.size(), 1u);
  EXPECT_TRUE(get("/logincheck/5", {{"Cookie", cookie(a)}}).body.empty());
  EXPECT_EQ(read_login(get("/logincheck/5", {{"Cookie", cookie(b)}})).token, b.token);

  const Reply bare = get("/login/5");
  EXPECT_EQ(bare.status, 200u);
  EXPECT_TRUE(bare.body.empty());
  EXPECT_FALSE(bare.has("set-cookie"));
  EXPECT_EQ(state_->logins.size(), 1u);
}

TEST_F(LoginTest, LoginCheckFindsOnlyValidLogins) {
  start();
  set_login_rule(false, std::nullopt);
  const pages::UserLogin a = read_login(login("h", ""));
  std::string upper = a.token;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& c : {std::string(), std::string("ZUQ_TOKEN=-"), "ZUQ_TOKEN=" + upper}) {
    const Reply r = c.empty() ? get("/logincheck/5") : get("/logincheck/5", {{"Cookie", c}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.body.empty()) << c;
  }
  now_ += 86'400;
  EXPECT_FALSE(get("/logincheck/5", {{"Cookie", cookie(a)}}).body.empty());
  now_ += 1;
  EXPECT_TRUE(get("/logincheck/5", {{"Cookie", cookie(a)}}).body.empty());
  EXPECT_EQ(state_->logins.size(), 0u);
}

TEST_F(LoginTest, ForeignOriginsAreRefused) {
  start();
  set_login_rule(false, std::nullopt);
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string origin;
    unsigned status;
  };
  for (const auto& c : std::vector<Case>{{"http://evil.example", 403},
                                         {"null", 403},
                                         {"http://localhost:1", 403},
                                         {"https://localhost:" + port, 403},
                                         {"http://localhost:" + port, 200},
                                         {"http://127.0.0.1:" + port, 200},
                                         {"http://[::1]:" + port, 200},
                                         {"http://[::1]:1", 403},
                                         {"http://[2001:db8::1]:" + port, 403},
                                         {"http://" + machine_name() + ":" + port, 200},
                                         {"http://" + machine_name() + ".local:" + port, 200},
                                         {"http://" + machine_name() + ".evil.example:" + port, 403},
                                         {"http://" + machine_name() + ".local:1", 403}}) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(login("h", "", "127.0.0.1", {{"Origin", c.origin}}).status, c.status);
    EXPECT_EQ(get("/login/5", {{"Origin", c.origin}}).status, c.status);
  }
}

TEST_F(LoginTest, OwnAddressesOfBothFamiliesAreOwnOrigins) {
  start();
  set_login_rule(false, std::nullopt);
  const std::string port = std::to_string(server_->port());
  for (const std::string& origin :
       {machine_address(AF_INET), "[" + machine_address(AF_INET6) + "]"}) {
    if (origin.empty() || origin == "[]") continue;
    SCOPED_TRACE(origin);
    EXPECT_EQ(login("h", "", "127.0.0.1", {{"Origin", "http://" + origin + ":" + port}}).status,
              200u);
  }
}

// A page of a foreign name that the name's owner has pointed at this machine (DNS
// rebinding) cannot act: the routes that act refuse a Host that is none of the
// server's names; the others answer any Host.
TEST_F(LoginTest, RoutesThatActRefuseForeignHostNames) {
  RouterOptions o;
  o.cors.allowed_origins = {"http://tv.example:8080", "kovira://app.example"};
  start(std::move(o));
  set_login_rule(false, std::nullopt);
  const std::string name = machine_name();
  std::string upper = name;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string host;
    bool own;
  };
  const std::vector<Case> hosts{
      {"localhost", true},
      {"LocalHost:1", true},
      {"localhost.", true},
      {"127.0.0.1:9", true},
      {"127.0.0.2", true},
      {"[::1]:5", true},
      {"[::1]", true},
      {name, true},
      {upper + ".LOCAL.:22280", true},
      {"tv.example", true},
      {"app.example:1", true},
      {"evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {name + ".evil.example", false},
      {"tv.example.evil", false},
      {"[2001:db8::1]:5", false},
      {"[::1", false},
      {"", false},
  };
  const std::vector<Call> acting{
      {verb::post, "/login/5", {{"Content-Type", "application/json"}},
       R"({"username":"h","password":""})"},
      {verb::get, "/login/5"},
      {verb::get, "/loginservice"},
      {verb::get, "/accountservice"},
  };
  const std::vector<Call> open{{verb::get, "/getinfo"},
                               {verb::get, "/"},
                               {verb::get, "/logincheck/5"},
                               {verb::get, "/media/p/1"},
                               {verb::post, "/mediainfo/p", {{"Content-Type", "application/json"}},
                                R"({"song_id":1})"}};
  for (const auto& h : hosts) {
    SCOPED_TRACE("Host: " + h.host);
    for (Call c : acting) {
      SCOPED_TRACE(c.target);
      c.headers.emplace_back("Host", h.host);
      const Reply r = call(c);
      if (h.own) {
        EXPECT_NE(r.status, 403u) << r.body;
      } else {
        EXPECT_EQ(r.status, 403u);
        EXPECT_EQ(r.body, "Forbidden host");
      }
    }
    for (Call c : open) {
      SCOPED_TRACE(c.target);
      c.headers.emplace_back("Host", h.host);
      EXPECT_NE(call(c).body, "Forbidden host");
    }
  }
  // One login for each of the server's own names.
  EXPECT_EQ(state_->logins.size(), 11u);
}

TEST(LoginThrottleUnit, AnIpv6PeerIsItsNetworkAndAnIpv4PeerItsAddress) {
  using boost::asio::ip::make_address;
  const auto waits = [](LoginThrottle& throttle, const std::string& peer) {
    return throttle.enter(make_address(peer)).turn() > LoginThrottle::Clock::duration::zero();
  };
  struct Case {
    std::string refused, next;
    bool waits;
    // Whether the success of `next` clears the refusal: only an address's own
    // success does, since a network stays held back while any of its addresses is.
    bool cleared;
  };
  for (const auto& c : std::vector<Case>{
           {"2001:db8:1:2::5", "2001:db8:1:2::5", true, true},
           {"2001:db8:1:2::5", "2001:db8:1:2:ffff:ffff:ffff:ffff", true, false},
           {"2001:db8:1:2::5", "2001:db8:1:3::5", false, false},
           {"10.0.0.1", "::ffff:10.0.0.1", true, true},
           {"10.0.0.1", "10.0.0.2", false, false},
       }) {
    SCOPED_TRACE(c.refused + " then " + c.next);
    LoginThrottle throttle;
    throttle.refused(make_address(c.refused));
    EXPECT_EQ(waits(throttle, c.next), c.waits);
    throttle.accepted(make_address(c.next));
    EXPECT_EQ(waits(throttle, c.refused), !c.cleared);
    EXPECT_EQ(waits(throttle, c.next), c.waits && !c.cleared);
  }
}

// One device of a network that keeps trying, without waiting for its answers, has
// one try compared per turn: the others are answered uncompared once the next turn
// would come later than the longest wait, and put no later turn off; another device
// of the same network has its attempt compared within the longest wait.
TEST(LoginThrottleUnit, TriesRefusedUncomparedPutNoLaterTurnOff) {
  using boost::asio::ip::make_address;
  using Clock = LoginThrottle::Clock;
  Clock::time_point now{};
  LoginThrottle throttle([&now] { return now; });
  const auto device = make_address("2001:db8:1:2::5");
  const auto neighbour = make_address("2001:db8:1:2::77");
  // Refused until the wait is the longest.
  for (int i = 0; i < 8; ++i) {
    auto attempt = throttle.enter(device);
    const auto wait = attempt.turn();
    ASSERT_TRUE(wait);
    now += *wait;
    if (*wait > Clock::duration::zero()) {
      ASSERT_EQ(attempt.turn(), Clock::duration::zero());
    }
    throttle.refused(device);
  }
  std::list<LoginThrottle::Attempt> tries;
  for (int i = 0; i < 100; ++i) {
    tries.push_back(throttle.enter(device));
    EXPECT_EQ(tries.back().turn(), Clock::duration(LoginThrottle::kMaxDelay));
  }
  now += LoginThrottle::kMaxDelay;
  int compared = 0, uncompared = 0;
  for (auto& t : tries) {
    const auto answer = t.turn();
    compared += answer == Clock::duration::zero();
    uncompared += !answer;
  }
  EXPECT_EQ(compared, 1);
  EXPECT_EQ(uncompared, 99);
  throttle.refused(device);
  const auto wait = throttle.enter(neighbour).turn();
  ASSERT_TRUE(wait);
  EXPECT_LE(*wait, LoginThrottle::kMaxDelay);
}

// Devices trying to log in against one throttle on a clock of the test's own, each
// attempt asking for its turn again when its last answer said to, as the login
// route does. At one moment the devices listed first ask first, and a device that
// keeps attempts waiting starts a new one as soon as one is answered.
class Crowd {
 public:
  using Clock = LoginThrottle::Clock;
  struct Device {
    std::string address;
    bool knows_passcode = false;
    int keeps_waiting = 0;  // attempts it keeps waiting at once
  };
  struct Compared {
    Clock::time_point at, started;
    std::size_t device;
  };

  explicit Crowd(std::vector<Device> devices) : devices_(std::move(devices)) {}

  Clock::time_point now() const { return now_; }
  LoginThrottle& throttle() { return throttle_; }
  const std::vector<Compared>& compared() const { return compared_; }
  int uncompared(std::size_t device) const { return uncompared_[device]; }

  void start(std::size_t device) {
    tries_.push_back({device, throttle_.enter(address(device)), now_, now_});
  }

  void run_for(Clock::duration span) {
    ASSERT_GE(span, Clock::duration::zero());
    const auto end = now_ + span;
    while (true) {
      for (std::size_t d = 0; d < devices_.size(); ++d) {
        int have = 0;
        for (const Try& t : tries_) have += t.device == d;
        for (; have < devices_[d].keeps_waiting; ++have) start(d);
      }
      auto next = std::min_element(tries_.begin(), tries_.end(), [](const Try& a, const Try& b) {
        return std::tie(a.ask_at, a.device) < std::tie(b.ask_at, b.device);
      });
      if (next == tries_.end() || next->ask_at > end) break;
      now_ = next->ask_at;
      const auto answer = next->attempt.turn();
      if (answer && *answer > Clock::duration::zero()) {
        next->ask_at = now_ + *answer;
        continue;
      }
      if (!answer) {
        ++uncompared_[next->device];
      } else {
        compared_.push_back({now_, next->started, next->device});
        if (devices_[next->device].knows_passcode)
          throttle_.accepted(address(next->device));
        else
          throttle_.refused(address(next->device));
      }
      tries_.erase(next);
    }
    now_ = end;
  }

 private:
  struct Try {
    std::size_t device;
    LoginThrottle::Attempt attempt;
    Clock::time_point started, ask_at;
  };
  boost::asio::ip::address address(std::size_t d) const {
    return boost::asio::ip::make_address(devices_[d].address);
  }

  std::vector<Device> devices_;
  Clock::time_point now_{};
  LoginThrottle throttle_{[this] { return now_; }};
  std::list<Try> tries_;
  std::vector<Compared> compared_;
  std::vector<int> uncompared_ = std::vector<int>(devices_.size());
};

// One device polls wrong passcodes from 30 connections back to back; another device
// of its /64, whether it has never been refused or was refused long before, has its
// attempt compared within a minute, wherever between two turns it comes. A device
// of another /64 is not held back at all.
TEST(LoginThrottleUnit, ADeviceThatKeepsFailingKeepsNoOtherDeviceOfItsNetworkOut) {
  using Clock = LoginThrottle::Clock;
  using std::chrono::milliseconds;
  for (const bool refused_before : {false, true}) {
    for (const milliseconds offset : {milliseconds(0), milliseconds(1), milliseconds(7'000),
                                      milliseconds(29'999), milliseconds(30'000)}) {
      SCOPED_TRACE(std::string(refused_before ? "refused before, " : "never refused, ") +
                   std::to_string(offset.count()) + " ms after a turn");
      Crowd crowd({{"2001:db8:1:2::5", false, 30}, {"2001:db8:1:2::77", true}});
      if (refused_before)
        crowd.throttle().refused(boost::asio::ip::make_address("2001:db8:1:2::77"));
      crowd.run_for(std::chrono::minutes(5));
      // The last compared try was refused: the next turn comes the longest wait after it.
      ASSERT_FALSE(crowd.compared().empty());
      const auto arrival = crowd.compared().back().at + LoginThrottle::kMaxDelay + offset;
      ASSERT_GT(arrival, crowd.now());
      crowd.run_for(arrival - crowd.now());
      crowd.start(1);
      crowd.run_for(std::chrono::minutes(2));
      int turns = 0;
      for (const auto& c : crowd.compared()) {
        if (c.device != 1) continue;
        ++turns;
        EXPECT_LE(c.at - c.started, std::chrono::seconds(60));
      }
      EXPECT_EQ(turns, 1);
      EXPECT_EQ(crowd.uncompared(1), 0);
      EXPECT_EQ(crowd.throttle().enter(boost::asio::ip::make_address("2001:db8:1:3::5")).turn(),
                Clock::duration::zero());
    }
  }
}

// Two devices of one /64 that keep failing, while a third signs in every 45 s: every
// sign-in is compared, the two take turns, and the network's compared tries are
// never closer together than one device's would be: the wait doubles with each
// refusal up to the longest, and a success of another address does not clear it.
TEST(LoginThrottleUnit, TheComparedTriesOfANetworkStaySpacedOutAsForOneDevice) {
  using Clock = LoginThrottle::Clock;
  Crowd crowd(
      {{"2001:db8:1:2::5", false, 30}, {"2001:db8:1:2::6", false, 30}, {"2001:db8:1:2::77", true}});
  int signins = 0;
  for (int i = 0; i < 14; ++i) {
    crowd.run_for(std::chrono::seconds(45));
    crowd.start(2);
    ++signins;
  }
  crowd.run_for(std::chrono::seconds(60));
  const auto& compared = crowd.compared();
  int refusals = 0, by_device[3] = {};
  for (std::size_t i = 0; i < compared.size(); ++i) {
    ++by_device[compared[i].device];
    if (i > 0) {
      const Clock::duration least =
          refusals == 0 ? Clock::duration::zero()
                        : std::min<Clock::duration>(
                              LoginThrottle::kFirstDelay * (1 << std::min(refusals - 1, 5)),
                              LoginThrottle::kMaxDelay);
      EXPECT_GE(compared[i].at - compared[i - 1].at, least) << "compared try " << i;
    }
    refusals += compared[i].device != 2;
  }
  EXPECT_EQ(by_device[2], signins);
  EXPECT_EQ(crowd.uncompared(2), 0);
  EXPECT_LE(std::abs(by_device[0] - by_device[1]), 1);
  EXPECT_GT(by_device[0], 5);
}

}  // namespace
}  // namespace kovira::http::testing
