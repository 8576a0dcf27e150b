// The real kovira-server process on a free port with a temporary data folder and
// the stand-in cloud.
#include <gtest/gtest.h>

#include "kovira/db/kv.hpp"
#include "kovira/db/pool.hpp"
#include "kovira/db/request.hpp"
#include "kovira/db/runner.hpp"
#include "kovira/stand_in/pki.hpp"
#include "kovira/stand_in/stand_in.hpp"
#include "console_support.hpp"
#include "server_support.hpp"
#include "song_seed.hpp"

#include <sys/stat.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <iterator>
#include <memory>
#include <set>
#include <sstream>

namespace kovira::test {
namespace {

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = stand_in::make_test_pki(certs_.path.string());
    cloud_ = std::make_unique<stand_in::StandInCloud>(
        stand_in::Options{pki_.cert_file, pki_.key_file});
    port_ = free_port();
  }

  std::vector<std::string> env() const {
    return {"SSL_CERT_FILE=" + pki_.ca_file, "KOVIRA_API_BASE=" + cloud_->api_base(),
            "KOVIRA_SITE_BASE=" + cloud_->site_base(), "KOVIRA_RELAY_BASE=" + cloud_->relay_base(),
            "KOVIRA_LOG=debug"};
  }
  // `first_env` comes before the fixture's settings and so wins over them.
  std::unique_ptr<ServerProcess> start(std::vector<std::string> extra = {},
                                       std::vector<std::string> first_env = {}) {
    std::vector<std::string> args{"--port", std::to_string(port_)};
    for (auto& a : extra) args.push_back(a);
    for (auto& e : env()) first_env.push_back(e);
    auto p = std::make_unique<ServerProcess>(data_.path, args, first_env);
    EXPECT_TRUE(p->started());
    return p;
  }
  fs::path db_file() const { return data_.path / db::db_file_name("zdevdb"); }

  // The web site's sign-in of the host, `code` its code: the address with its state,
  // then the site's redirect back. The parts of the address; empty when it failed.
  struct SignIn {
    std::string wsid, state, nonce;
  };
  SignIn sign_in(const std::string& code) {
    const std::string location = http_get(port_, "/loginservice?w=1&d=1&hn=127.0.0.1").header("location");
    SignIn s{between(location, "/kvr/signin/"), between(location, "state=")};
    s.nonce = s.state.substr(0, s.state.find('.'));
    EXPECT_FALSE(s.wsid.empty()) << location;
    EXPECT_FALSE(s.nonce.empty()) << location;
    EXPECT_EQ(http_get(port_, "/kvr/signin/" + s.wsid + "?code=" + code + "&state=" + s.state)
                  .header("location"),
              "/");
    return s;
  }
  // A database of `n` songs before the server starts, for a library upload.
  void store_songs(int n) {
    auto pool = db::open_db_pool((data_.path / "zdevdb").string());
    ASSERT_TRUE(pool) << pool.error();
    db::run_db_request(*pool, db::DbRequest::Init{(data_.path / "zdevdb").string()});
    db::seed::insert_numbered_songs(*pool, n);
  }
  // The stand-in's web API answers the sign-in of `user` and the relay token.
  void answer_sign_in(const std::string& user, const std::string& site_token, const std::string& relay_token) {
    cloud_->on("POST uatiss", [=](const stand_in::Request&, int) {
      return std::optional(stand_in::Reply{200, R"({"data":{"id":")" + user + R"(","token":")" +
                                                    site_token + R"("}})"});
    });
    cloud_->on("POST vuat", [=](const stand_in::Request&, int) {
      return std::optional(stand_in::Reply{
          200, R"({"token":")" + relay_token + R"(","location_id":")" + user + R"("})"});
    });
  }

  TempDir certs_;
  TempDir data_;
  stand_in::TestPki pki_;
  std::unique_ptr<stand_in::StandInCloud> cloud_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerProcessTest, ServesLogsInAndStopsCleanlyOnSigterm) {
  auto server = start();
  ASSERT_TRUE(server->wait_ready(port_)) << server->stderr_text();

  HttpReply info = http_get(port_, "/getinfo");
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find("\"appPublishVersion\":\"v0\""), std::string::npos) << info.body;

  // The first start's passcode opens a login; its cookie names it afterwards.
  HttpReply refused = http_request(port_, bhttp::verb::post, "/login/room",
                                   R"({"username":"host","password":"wrong"})",
                                   {{"content-type", "application/json"}});
  EXPECT_NE(refused.body.find("Invalid username or password"), std::string::npos) << refused.body;
  HttpReply login = http_request(port_, bhttp::verb::post, "/login/room",
                                 R"({"username":"host","password":"karaoke"})",
                                 {{"content-type", "application/json"}});
  ASSERT_EQ(login.status, 200);
  const std::string cookie = login.header("set-cookie");
  ASSERT_EQ(cookie.rfind("ZUQ_TOKEN=", 0), 0u) << cookie;
  HttpReply check = http_get(port_, "/logincheck/room", {{"cookie", cookie.substr(0, cookie.find(';'))}});
  const std::string token = cookie.substr(10, cookie.find(';') - 10);
  EXPECT_NE(check.body.find(token), std::string::npos) << check.body;


  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->stderr_text();
  // Generous: the goal is an orderly end, not a speed figure.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(integrity_check(db_file()), "ok");
  EXPECT_EQ(read_file(data_.path / "r743f8").size(), 36u);

  // A second start finds its folder as it was left.
  auto again = start();
  ASSERT_TRUE(again->wait_ready(port_)) << again->stderr_text();
  EXPECT_EQ(again->stop(SIGINT), 0) << again->stderr_text();
}

// A page that is sent nothing else hears the heartbeat, by which the player page tells
// a live link from one cut without a FIN.
TEST_F(ServerProcessTest, APageHearsTheHeartbeat) {
  auto server = start();
  ASSERT_TRUE(server->wait_ready(port_)) << server->stderr_text();
  Console page;
  ASSERT_TRUE(page.open(port_));
  EXPECT_TRUE(page.reads("ka"));
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->stderr_text();
}

// Whichever signal ends it (Ctrl+C, a supervisor, the terminal closing), the server
// stops in order: its open pages get a close frame, and it exits with status 0.
TEST_F(ServerProcessTest, StopsInOrderOnEachStopSignal) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    auto server = start();
    ASSERT_TRUE(server->wait_ready(port_)) << server->stderr_text();
    Console page;
    ASSERT_TRUE(page.open(port_));
    page.request("GET_START_DUMP", "null", 1);
    ASSERT_FALSE(page.until({"START_UP_DUMP"}).empty());
    ASSERT_EQ(::kill(server->pid(), sig), 0);
    const std::optional<ws::close_reason> reason = page.close_reason();
    ASSERT_TRUE(reason) << "no close frame";
    EXPECT_EQ(reason->code, ws::close_code::going_away);
    EXPECT_EQ(server->wait(), 0) << server->stderr_text();
  }
}

// With port 0 the system picks the port, and the addresses the server gives out
// name that one: the announced address and the sign-in's callback.
TEST_F(ServerProcessTest, WithPortZeroItsAddressesNameThePortItBound) {
  ServerProcess server(data_.path, {"--port", "0"}, env());
  const std::string listening = "listening on port ";
  std::string log;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log.find(listening) == std::string::npos && !server.exited() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = server.stderr_text() + read_file(data_.path / "server.out");
  }
  const std::string port = between(log, listening, '\n');
  ASSERT_FALSE(port.empty()) << log;
  ASSERT_NE(port, "0");
  const auto number = static_cast<std::uint16_t>(std::stoi(port));
  ASSERT_TRUE(server.wait_ready(number)) << server.stderr_text();
  EXPECT_NE(log.find("starting HTTP server at http://127.0.0.1:" + port + "/"), std::string::npos)
      << log;
  const std::string location =
      http_get(number, "/loginservice?w=1&d=1&hn=127.0.0.1").header("location");
  EXPECT_NE(location.find("cb_url=http://127.0.0.1:" + port + "/kvr/signin/"), std::string::npos)
      << location;
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderr_text();
}

TEST_F(ServerProcessTest, StopsPromptlyWhileTheWebApiLeavesItsRequestsHanging) {
  // A signed-in installation: the start asks for a token and pings, the host starts
  // a library upload; the web API takes every request and never answers.
  {
    auto pool = db::open_db_pool((data_.path / "zdevdb").string());
    ASSERT_TRUE(pool) << pool.error();
    db::run_db_request(*pool, db::DbRequest::Init{(data_.path / "zdevdb").string()});
    ASSERT_TRUE(db::set_kv(*pool, "zdevuapp",
                           R"({"id":"5d3c1b2a-8e7f-4a6b-9c0d-1e2f3a4b5c6d","token":"access-token-1"})"));
  }
  auto hang = [](const stand_in::Request&, int) { return std::optional(stand_in::Reply::hang()); };
  cloud_->on("GET ping", hang);
  cloud_->on("POST vuat", hang);
  cloud_->on("GET cloudsync", hang);
  auto server = start();
  ASSERT_TRUE(server->wait_ready(port_)) << server->stderr_text();
  Console host;
  ASSERT_TRUE(host.open(port_));
  host.request("SYNC", "null", 1);
  EXPECT_FALSE(host.until({"SYNC_STARTED"}).empty());
  ASSERT_TRUE(cloud_->wait_for([](const stand_in::StandInCloud& c) {
    return !c.requests("ping").empty() && !c.requests("vuat").empty() &&
           !c.requests("cloudsync").empty();
  })) << server->stderr_text();

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->stderr_text();
  // Far below the client's stall limit (a minute), far above an orderly stop.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(integrity_check(db_file()), "ok");
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The database holds the cloud token and the passcode: whatever the umask, the
// server leaves the database and the marker to their owner alone, and tightens what
// an earlier build left open, saying so once. Its folder is tightened too when it is
// the program's own (named for it, as run.sh's is); a folder of another name that it
// was started in keeps its mode.
TEST_F(ServerProcessTest, DataIsTheOwnersAloneWhateverTheUmask) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "the program's own folder" : "a folder of another name");
    const fs::path folder = data_.path / (own ? "kovira" : "karaoke night");
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    write_text(folder / "r743f8", "an earlier marker");
    ::chmod((folder / "r743f8").c_str(), 0644);
    std::vector<std::string> args{"--port", std::to_string(port_)};
    const mode_t old_umask = ::umask(0);
    auto server = std::make_unique<ServerProcess>(folder, args, env());
    ::umask(old_umask);
    ASSERT_TRUE(server->wait_ready(port_)) << server->stderr_text();
    Console host;
    ASSERT_TRUE(host.open(port_));
    host.request("UPDATE_LOCAL_PASSCODE", R"("changed1")", 1);
    EXPECT_EQ(server->stop(SIGTERM), 0) << server->stderr_text();

    const fs::path db = folder / db::db_file_name("zdevdb");
    EXPECT_EQ(mode_of(folder), own ? 0700u : 0755u);
    EXPECT_EQ(mode_of(db), 0600u);
    EXPECT_EQ(mode_of(folder / "r743f8"), 0600u);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      const fs::path journal = db.string() + suffix;
      if (fs::exists(journal)) {
        EXPECT_EQ(mode_of(journal), 0600u) << journal;
      }
    }
    const std::string log = server->stderr_text();
    const std::string folder_line = folder.string() + " was open to other users (0755); now 0700";
    EXPECT_EQ(log.find(folder_line) != std::string::npos, own) << log;
    EXPECT_NE(log.find("r743f8 was open to other users (0644); now 0600"), std::string::npos) << log;

    // The next start (its output goes on in the same file) finds nothing to tighten.
    const std::size_t first_run = log.size();
    auto again = std::make_unique<ServerProcess>(folder, args, env());
    ASSERT_TRUE(again->wait_ready(port_)) << again->stderr_text();
    EXPECT_EQ(again->stop(SIGTERM), 0);
    EXPECT_EQ(again->stderr_text().find("was open to other users", first_run), std::string::npos);
    EXPECT_EQ(mode_of(folder), own ? 0700u : 0755u);
  }
}

// No log line, at any level, holds a secret the server handled: the sign-in's
// state, nonce, callback id and code, the tokens of the web site and the web API,
// the local passcode and the local login's token.
TEST_F(ServerProcessTest, ATraceLogOfSignInLoginAndSyncHoldsNoSecret) {
  const std::string site_token = "site-token-6d1f0b93";
  const std::string relay_token = "relay-token-2b8e41c7";
  const std::string passcode = "passcode-9d27c4";
  const std::string code = "code-51e0aa3f";
  const std::string user = "5d3c1b2a-8e7f-4a6b-9c0d-1e2f3a4b5c6d";
  answer_sign_in(user, site_token, relay_token);
  store_songs(3);
  auto server = start({}, {"KOVIRA_LOG=trace"});
  ASSERT_TRUE(server->wait_ready(port_)) << server->stderr_text();
  const SignIn signin = sign_in(code);
  ASSERT_FALSE(signin.wsid.empty());
  const std::string& wsid = signin.wsid;
  const std::string& state = signin.state;
  const std::string& nonce = signin.nonce;

  // A new passcode, and a login with it.
  Console host;
  ASSERT_TRUE(host.open(port_));
  host.request("UPDATE_LOCAL_PASSCODE", "\"" + passcode + "\"", 1);
  host.request("GET_START_DUMP", "null", 1);
  ASSERT_FALSE(host.until({"START_UP_DUMP", R"("localAccessCode":")" + passcode}).empty());
  const HttpReply login = http_request(port_, bhttp::verb::post, "/login/room",
                                       R"({"username":"host","password":")" + passcode + R"("})",
                                       {{"content-type", "application/json"}});
  const std::string cookie = login.header("set-cookie");
  const std::string login_token = between(cookie, "ZUQ_TOKEN=", ';');
  ASSERT_FALSE(login_token.empty()) << login.body;
  EXPECT_EQ(http_get(port_, "/logincheck/room", {{"cookie", "ZUQ_TOKEN=" + login_token}}).status, 200);

  // The relay joined with the token, and a library upload.
  host.request("CLOUD_CONNECT", R"("TEST")", 2);
  EXPECT_FALSE(host.until({"CLOUD_CONNECTION_DUMP", R"("isCloudConnected":true)"}).empty());
  host.request("SYNC", "null", 3);
  EXPECT_FALSE(host.until({"SYNC_COMPLETE"}).empty());
  EXPECT_EQ(server->stop(SIGTERM), 0);

  const std::string log = server->stderr_text() + read_file(data_.path / "server.out");
  ASSERT_NE(log.find("RL: trace"), std::string::npos) << log.substr(0, 300);
  for (const std::string& secret :
       {site_token, relay_token, passcode, code, state, nonce, wsid, login_token}) {
    SCOPED_TRACE(secret);
    const auto at = log.find(secret);
    if (at == std::string::npos) continue;
    const auto from = log.rfind('\n', at) + 1;
    ADD_FAILURE() << "logged: " << log.substr(from, log.find('\n', at) - from);
  }
}

TEST_F(ServerProcessTest, CommandLineAndStartFailuresGiveTheirExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // in standard error
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, ""},
      {{"--no-such-option"}, 2, ""},
      {{"--db-path", "no/such/folder/zdevdb"}, 1, "Failed to create app: failed to open db pool: "},
  };
  for (const Case& c : cases) {
    auto server = start(c.args);
    EXPECT_EQ(server->wait(), c.status) << c.args[0];
    if (!c.text.empty()) {
      EXPECT_NE(server->stderr_text().find(c.text), std::string::npos) << server->stderr_text();
    }
  }
}

TEST_F(ServerProcessTest, PortTakenEndsWithStatusOne) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  auto server = start();
  EXPECT_EQ(server->wait(), 1);
  EXPECT_NE(server->stderr_text().find("cannot listen on"), std::string::npos) << server->stderr_text();
}

// The soft limit of open descriptors of process `pid`.
std::string soft_descriptor_limit(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return {};
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// An IPv4 address of this machine's interfaces other than loopback: to the
// server, a peer there is another machine of the network.
std::string lan_address() {
  ifaddrs* list = nullptr;
  std::string found;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) ||
        !(i->ifa_flags & IFF_UP))
      continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                    sizeof text))
      found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST_F(ServerProcessTest, TakesItsWholeDescriptorAllowanceAndKeepsAReserveForTheHost) {
  const std::string lan = lan_address();
  if (lan.empty()) GTEST_SKIP() << "no address here other than loopback";
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 512) GTEST_SKIP() << "too few descriptors allowed here";
  // Started with a small soft limit, the server raises it to the hard one.
  rlimit low = mine;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto server = start({"--localnet"});
  ::setrlimit(RLIMIT_NOFILE, &mine);
  ASSERT_TRUE(server->wait_ready(port_)) << server->stderr_text();
  EXPECT_EQ(soft_descriptor_limit(server->pid()), std::to_string(mine.rlim_max));

  // A machine with a smaller allowance: another machine's crowd of connections
  // (fewer than its own cap) leaves the descriptors the host needs.
  const rlim_t allowance = open_descriptors(server->pid()) + 40;
  const rlimit tight{allowance, allowance};
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> crowd;
  bool refused = false;
  while (!refused && crowd.size() < 60) {
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->bind({asio::ip::make_address(lan), 0});
    boost::system::error_code ec;
    s->connect({asio::ip::make_address(lan), port_}, ec);
    if (!ec) asio::write(*s, asio::buffer(std::string("GET /__ping HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    if (!ec) bhttp::read(*s, buffer, res, ec);
    if (ec || res.result_int() != 200)
      refused = true;
    else
      crowd.push_back(std::move(s));
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(http_get(port_, "/getinfo").status, 200);
  EXPECT_NE(server->stderr_text().find("closing new connections of other machines"),
            std::string::npos);
  crowd.clear();
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->stderr_text();
}

// The inodes of the sockets that /proc/net/<table> lists (tcp, tcp6, unix).
std::set<std::string> listed_sockets(const std::string& table) {
  std::istringstream in(read_file("/proc/net/" + table));
  std::set<std::string> inodes;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    // The inode is the tenth column of the TCP tables and the seventh of unix's.
    const std::size_t at = table == "unix" ? 6 : 9;
    if (f.size() > at) inodes.insert(f[at]);
  }
  return inodes;
}

// Every descriptor the server opens is close-on-exec: its listeners, the connections
// of a page's WebSocket and of a kept-alive HTTP client, the relay's TLS WebSocket,
// the web API's connections of libcurl, the database's files, Asio's event and
// timer descriptors. A flag set after the making would leave a moment in which a
// process started meanwhile keeps the descriptor. libcurl's AF_UNIX socket pairs,
// which it makes for its wake-ups and its resolver without the flag and offers no
// way to ask for, are the exception.
TEST_F(ServerProcessTest, EveryDescriptorItOpensIsCloseOnExec) {
  answer_sign_in("7a1c2e3f-4b5d-4e6f-8a9b-0c1d2e3f4a5b", "site-token", "relay-token");
  store_songs(3);
  auto server = start();
  ASSERT_TRUE(server->wait_ready(port_)) << server->stderr_text();
  ASSERT_FALSE(sign_in("code").wsid.empty());
  Console host;
  ASSERT_TRUE(host.open(port_));
  host.request("CLOUD_CONNECT", R"("TEST")", 1);
  EXPECT_FALSE(host.until({"CLOUD_CONNECTION_DUMP", R"("isCloudConnected":true)"}).empty());
  host.request("SYNC", "null", 2);
  EXPECT_FALSE(host.until({"SYNC_COMPLETE"}).empty());
  asio::io_context io;
  tcp::socket kept(io);
  kept.connect({asio::ip::make_address("127.0.0.1"), port_});
  asio::write(kept, asio::buffer(std::string("GET /healthcheck HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(kept, buffer, res);
  ASSERT_EQ(res.result_int(), 200u);
  ASSERT_TRUE(res.keep_alive());

  std::set<std::string> tcp = listed_sockets("tcp");
  tcp.merge(listed_sockets("tcp6"));
  const std::set<std::string> unix_sockets = listed_sockets("unix");
  const std::string proc = "/proc/" + std::to_string(server->pid());
  int tcp_seen = 0;
  for (const auto& e : fs::directory_iterator(proc + "/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    if (fd <= 2) continue;
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec) continue;  // closed meanwhile
    std::istringstream info(read_file(proc + "/fdinfo/" + std::to_string(fd)));
    std::string flags;
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("flags:")) flags = line.substr(6);
    if (flags.empty()) continue;
    const std::string inode = target.starts_with("socket:[") ? target.substr(8, target.size() - 9) : "";
    tcp_seen += tcp.contains(inode);
    if (unix_sockets.contains(inode)) continue;
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << "descriptor " << fd << " (" << target << ")";
  }
  // The IPv4 and IPv6 listeners, the page's and the client's connections, the relay.
  EXPECT_GE(tcp_seen, 5);
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->stderr_text();
}

}  // namespace
}  // namespace kovira::test
