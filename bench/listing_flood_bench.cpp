// One machine on the host's network asks for the whole library again and again and reads
// none of it: the real kovira-server listens on every address (--localnet) with a
// 100,000-song database, and the attacker connects from this machine's own address on
// the network (not loopback), so that the server takes it for another machine. It logs
// in with the passcode as a LAN device does, opens 16 WebSocket sessions, sends 4
// GET_ALL_SONGS on each at once and reads nothing; after 20 s it closes every socket.
//
// The server's resident memory is sampled every 100 ms from the first request until 30 s
// after the close; the peak and the value 30 s after the close are printed against the
// server's idle memory. Meanwhile the host's own console (loopback) asks for the whole
// library again and again, and its time is printed against the same on the idle server
// before the attack. Beside each of the host's listings, alternated with it, the floor:
// `sqlite3 -json` of the same SELECT on the same file.
//
//   kovira_bench_listing_flood [path/to/kovira-server] [--sessions N] [--requests N]
//                              [--hold SECONDS] [--after SECONDS] [--runs N] [--songs N]
//                              [--from ADDRESS] [--addresses N] [--read KIB] [--timeline]
//
// --from: the attacker's address (by default the first IPv4 address of this machine
// that is not loopback); --runs: the host's listings on the idle server; --timeline:
// every sample. --addresses N: the attacker is N machines, the N addresses from --from
// on (each must be this machine's: `ip addr add ADDRESS/24 dev IFACE`), each logged in
// with 3 sessions (--sessions) asking one GET_ALL_SONGS each (--requests) and reading
// 256 KiB a second of each (--read; 0, the default of one machine, reads nothing);
// the next address is an honest device that logs in during the attack and asks for
// the library once, reading it whole. Goals: the RSS never passes 1 GiB, is within 64 MiB of idle 30 s after
// the close, and every listing of the host during the attack takes at most twice its
// median on the idle server.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "listing_bench.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kovira::bench;
using Clock = std::chrono::steady_clock;

constexpr const char* kPasscode = "karaoke";  // a first start's passcode

// The first IPv4 address of an interface that is up and not loopback, as text.
std::optional<std::string> network_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// A blocking TCP connection from `from` to `from`:`port`, as another machine on the
// network connects to the host's address; -1 on failure.
int connect_from(const std::string& from, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, from.c_str(), &a.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in local = a;
  local.sin_port = 0;
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the end of a response's head; the head, empty on failure.
std::string read_head(int fd) {
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

// The IPv4 address `n` after `from`, as text; empty when `from` is not one.
std::string address_after(const std::string& from, std::uint32_t n) {
  in_addr a{};
  if (::inet_pton(AF_INET, from.c_str(), &a) != 1) return {};
  a.s_addr = htonl(ntohl(a.s_addr) + n);
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &a, text, sizeof text) ? text : std::string();
}

// Logs in from `from` with the passcode; the cookie ("ZUQ_TOKEN=..."), empty on failure.
std::string log_in(const std::string& from, std::uint16_t port) {
  const int fd = connect_from(from, port);
  if (fd < 0) return {};
  const std::string body = std::string(R"({"username":"phone","password":")") + kPasscode + "\"}";
  const std::string req = "POST /login/room HTTP/1.1\r\nHost: " + from + ":" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::string head = send_all(fd, req) ? read_head(fd) : std::string();
  ::close(fd);
  const auto at = head.find("ZUQ_TOKEN=");
  if (at == std::string::npos) return {};
  return head.substr(at, head.find_first_of(";\r", at) - at);
}

// A WebSocket session of the attacker, upgraded with the login's cookie; -1 on failure.
int open_session(const std::string& from, std::uint16_t port, const std::string& cookie) {
  const int fd = connect_from(from, port);
  if (fd < 0) return -1;
  const std::string req = "GET /ws/flood HTTP/1.1\r\nHost: " + from + ":" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\nCookie: " +
                          cookie + "\r\n\r\n";
  const std::string head = send_all(fd, req) ? read_head(fd) : std::string();
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One masked client text frame (a zero mask leaves the text as it is).
std::string client_frame(const std::string& text) {
  std::string frame{static_cast<char>(0x81)};
  if (text.size() < 126) {
    frame += static_cast<char>(0x80 | text.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(text.size() >> 8);
    frame += static_cast<char>(text.size() & 0xff);
  }
  frame.append(4, '\0');
  return frame + text;
}

std::string list_request(const std::string& cmi) {
  return R"({"cmi":")" + cmi +
         R"(","cst":0,"action":{"type":"GET_ALL_SONGS","payload":null},"page":null})";
}

// Reads one session's replies at `rate` bytes a second, in tenths, until `stop`.
void read_slowly(int fd, std::size_t rate, const std::atomic<bool>& stop) {
  std::vector<char> buf(std::max<std::size_t>(rate / 10, 1));
  auto next = Clock::now();
  while (!stop.load()) {
    std::size_t left = buf.size();
    while (left > 0) {
      const ssize_t n = ::recv(fd, buf.data(), left, MSG_DONTWAIT);
      if (n <= 0) break;
      left -= static_cast<std::size_t>(n);
    }
    next += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(next);
  }
}

// Reads frames until the last one of the reply whose message id is `cmi`; whether it
// came (the socket's receive timeout ends a wait that is too long).
bool read_reply(int fd, const std::string& cmi) {
  const auto take = [&](std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  const std::string mark = R"("cmi":")" + cmi + "\"";
  bool in_reply = false;
  std::string head, payload;
  while (take(head, 2)) {
    const bool fin = static_cast<unsigned char>(head[0]) & 0x80;
    std::size_t length = static_cast<unsigned char>(head[1]) & 0x7f;
    if (length >= 126) {
      std::string ext;
      if (!take(ext, length == 126 ? 2 : 8)) return false;
      length = 0;
      for (const char c : ext) length = (length << 8) | static_cast<unsigned char>(c);
    }
    if (!take(payload, length)) return false;
    if (!in_reply) in_reply = payload.substr(0, 64).find(mark) != std::string::npos;
    if (in_reply && fin) return true;
  }
  return false;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string uptime_text() {
  std::string out;
  if (FILE* p = ::popen("uptime", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p)) out += line;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

struct Sample {
  double seconds;  // since the first request
  double rss_mib;
};

// The host's listings, each beside the floor, alternated; while `go` says so (at least
// one). Milliseconds of each, and the reply's size.
struct Timings {
  std::vector<double> server_ms, floor_ms;
  std::size_t reply = 0;
  bool failed = false;
};

template <class Go>
Timings time_host(ListingConsole& c, const fs::path& db, const std::string& sql, Go go) {
  Timings t;
  do {
    auto t0 = Clock::now();
    const std::size_t reply = c.ask("GET_ALL_SONGS", "null");
    t.server_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    const std::size_t floor = run_sqlite3(db, sql);
    t.floor_ms.push_back(ms_since(t0));
    if (!reply || !floor) {
      t.failed = true;
      break;
    }
    t.reply = reply;
  } while (go());
  return t;
}

void print_timings(const char* what, const Timings& t) {
  const double ms = median(t.server_ms), fl = median(t.floor_ms);
  std::printf("  %-28s %3zu listing(s) of %.1f MB: median %8.1f ms (max %8.1f), sqlite3 -json "
              "%7.1f ms, ratio %5.2f%s\n",
              what, t.server_ms.size(), static_cast<double>(t.reply) / 1e6, ms,
              t.server_ms.empty() ? 0 : *std::max_element(t.server_ms.begin(), t.server_ms.end()),
              fl, fl > 0 ? ms / fl : 0, t.failed ? " (FAILED)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = KOVIRA_SERVER_PATH;
  int sessions = 0, requests = 0, hold = 20, after = 30, runs = 5, addresses = 0, read_kib = -1;
  std::size_t songs = 100'000;
  std::optional<std::string> from;
  bool timeline = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--sessions" && more) sessions = std::max(1, std::atoi(argv[++i]));
    else if (a == "--requests" && more) requests = std::max(1, std::atoi(argv[++i]));
    else if (a == "--hold" && more) hold = std::max(1, std::atoi(argv[++i]));
    else if (a == "--after" && more) after = std::max(1, std::atoi(argv[++i]));
    else if (a == "--runs" && more) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--songs" && more) songs = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    else if (a == "--from" && more) from = argv[++i];
    else if (a == "--addresses" && more) addresses = std::max(1, std::atoi(argv[++i]));
    else if (a == "--read" && more) read_kib = std::max(0, std::atoi(argv[++i]));
    else if (a == "--timeline") timeline = true;
    else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    } else program = a;
  }
  if (!from) from = network_address();
  if (!from) {
    std::fprintf(stderr,
                 "this machine has no IPv4 address but loopback: the attacker needs one for the "
                 "server to take it for another machine (name one with --from ADDRESS)\n");
    return 2;
  }
  // One machine: 16 sessions x 4 listings, reading nothing; many: 3 x 1 each, read.
  if (sessions == 0) sessions = addresses ? 3 : 16;
  if (requests == 0) requests = addresses ? 1 : 4;
  if (read_kib < 0) read_kib = addresses ? 256 : 0;
  const int machines = std::max(addresses, 1);
  std::vector<std::string> attackers;
  // With many, the address after the attacker's is the honest device's.
  for (int m = 0; m < machines + (addresses > 0 ? 1 : 0); ++m) {
    const std::string a = address_after(*from, static_cast<std::uint32_t>(m));
    const int fd = a.empty() ? -1 : connect_from(a, 9);
    // Refused at port 9 is fine: the address is this machine's. Not one of it fails the bind.
    if (fd >= 0) ::close(fd);
    if (a.empty() || (fd < 0 && errno == EADDRNOTAVAIL)) {
      std::fprintf(stderr, "%s is not an address of this machine: add it (ip addr add %s/24 dev "
                   "IFACE) or name another first one with --from\n",
                   a.c_str(), a.c_str());
      return 2;
    }
    attackers.push_back(a);
  }
  std::string honest;
  if (addresses > 0) {
    honest = attackers.back();
    attackers.pop_back();
  }
  // Absolute: the server is started in its data folder.
  program = fs::absolute(program).string();
  if (!fs::exists(program)) {
    std::fprintf(stderr, "no server program at %s\n", program.c_str());
    return 1;
  }
  const fs::path folder = fs::temp_directory_path() / ("kovira-flood-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
  if (!fill_library(program, folder, songs)) {
    std::fprintf(stderr, "could not store the %zu songs (see %s)\n", songs,
                 (folder / "server.log").c_str());
    return 1;
  }
  const fs::path db = folder / "zdevdb-4";
  const std::string sql = shell_sql(kovira::db::DbRequest{kovira::db::DbRequest::GetAllSongs{}});

  const Server s = spawn_server(program, folder, {"--localnet"});
  ListingConsole host;
  if (s.pid == 0 || !host.open(s.port)) {
    std::fprintf(stderr, "the server did not start (see %s)\n", (folder / "server.log").c_str());
    cleanup();
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle = rss_mib(s.pid);
  std::printf("listing flood: %zu songs; the attacker at %d address(es) from %s, each %d sessions x "
              "%d GET_ALL_SONGS, reading %d KiB/s of each, closed after %d s; memory until %d s "
              "after the close\n",
              songs, machines, from->c_str(), sessions, requests, read_kib, hold, after);
  std::printf("uptime: %s\n", uptime_text().c_str());

  // The host on the idle server; one untimed round of each warms the caches.
  int failed = 0;
  if (host.ask("GET_ALL_SONGS", "null") == 0 || run_sqlite3(db, sql) == 0) {
    std::fprintf(stderr, "the host's listing failed on the idle server\n");
    stop_server(s);
    cleanup();
    return 1;
  }
  int left = runs;
  const Timings quiet = time_host(host, db, sql, [&] { return --left > 0; });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle_listed = rss_mib(s.pid);

  std::vector<int> open;
  for (const std::string& at : attackers) {
    const std::string cookie = log_in(at, s.port);
    if (cookie.empty()) {
      std::fprintf(stderr, "the attacker could not log in from %s (see %s)\n", at.c_str(),
                   (folder / "server.log").c_str());
      stop_server(s);
      cleanup();
      return 1;
    }
    for (int i = 0; i < sessions; ++i) {
      const int fd = open_session(at, s.port, cookie);
      if (fd < 0) {
        std::fprintf(stderr, "session %d of the attacker at %s was refused\n", i + 1, at.c_str());
        ++failed;
        continue;
      }
      open.push_back(fd);
    }
  }

  // The samples, from the first request on.
  std::vector<Sample> samples;
  std::mutex samples_mutex;
  std::atomic<bool> sampling{true};
  const auto t0 = Clock::now();
  std::thread sampler([&] {
    auto next = t0;
    while (sampling.load()) {
      const double r = rss_mib(s.pid);
      {
        std::lock_guard lock(samples_mutex);
        samples.push_back({std::chrono::duration<double>(Clock::now() - t0).count(), r});
      }
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
  });
  int sent = 0;
  for (std::size_t i = 0; i < open.size(); ++i)
    for (int r = 0; r < requests; ++r)
      if (send_all(open[i], client_frame(list_request("f" + std::to_string(i) + "-" + std::to_string(r)))))
        ++sent;
  std::atomic<bool> stop_reading{false};
  std::vector<std::thread> readers;
  if (read_kib > 0)
    for (const int fd : open)
      readers.emplace_back(read_slowly, fd, static_cast<std::size_t>(read_kib) * 1024,
                           std::cref(stop_reading));
  // The host asks until the close; a listing that has not come by then is waited for.
  const auto close_at = t0 + std::chrono::seconds(hold);
  // The honest device comes a second into the attack and waits for its listing until
  // the end of the run.
  std::atomic<bool> honest_ok{false};
  std::atomic<double> honest_ms{0};
  std::thread honest_thread;
  if (addresses > 0) {
    honest_thread = std::thread([&] {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(1));
      const auto asked = Clock::now();
      const std::string cookie = log_in(honest, s.port);
      const int fd = cookie.empty() ? -1 : open_session(honest, s.port, cookie);
      if (fd < 0) return;
      timeval wait{hold + after, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      if (send_all(fd, client_frame(list_request("honest"))) && read_reply(fd, "honest")) {
        honest_ms = ms_since(asked);
        honest_ok = true;
      }
      ::close(fd);
    });
  }
  Timings loaded;
  std::atomic<bool> host_done{false};
  std::thread host_thread([&] {
    loaded = time_host(host, db, sql, [&] { return Clock::now() < close_at; });
    host_done = true;
  });
  std::this_thread::sleep_until(close_at);
  const double closed_at = std::chrono::duration<double>(Clock::now() - t0).count();
  stop_reading = true;
  for (auto& t : readers) t.join();
  for (const int fd : open) ::close(fd);
  std::this_thread::sleep_until(Clock::now() + std::chrono::seconds(after));
  const double end_rss = rss_mib(s.pid);
  const double end_at = std::chrono::duration<double>(Clock::now() - t0).count();
  sampling = false;
  sampler.join();
  // A host listing that has not come two minutes later is not coming: the server's stop
  // ends the wait.
  const auto give_up = Clock::now() + std::chrono::seconds(120);
  while (!host_done.load() && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A listing on the server the attacker has left, as a check that it still answers.
  const bool answers = host_done.load() && host.ask("GET_ALL_SONGS", "null") > 0;
  if (honest_thread.joinable()) honest_thread.join();
  stop_server(s);
  host_thread.join();
  int stalled = 0;
  {
    std::ifstream log(folder / "server.log");
    std::string line;
    while (std::getline(log, line))
      if (line.find("stopped reading its replies") != std::string::npos) ++stalled;
  }

  Sample peak{0, 0};
  for (const Sample& x : samples)
    if (x.seconds <= end_at && x.rss_mib > peak.rss_mib) peak = x;
  std::printf("attack: %d of %d sessions open, %d requests sent; the server dropped %d session(s) "
              "as stalled; it %s after\n",
              static_cast<int>(open.size()), sessions * machines, sent, stalled,
              answers ? "still answers the host" : "DID NOT answer the host");
  if (addresses > 0)
    std::printf("honest device at %s: %s\n", honest.c_str(),
                honest_ok ? ("its listing came in " + std::to_string(honest_ms.load() / 1000) + " s").c_str()
                          : "its listing DID NOT come");
  if (timeline) {
    for (const Sample& x : samples)
      if (x.seconds <= end_at) std::printf("  %6.1f s %8.1f MiB\n", x.seconds, x.rss_mib);
  } else {
    std::printf("  RSS every 5 s (MiB):");
    double mark = 0;
    for (const Sample& x : samples)
      if (x.seconds >= mark && x.seconds <= end_at) {
        std::printf(" %.0f", x.rss_mib);
        mark += 5;
      }
    std::printf("\n");
  }
  std::printf("memory: idle %.0f MiB (after the host's idle listings %.0f), peak %.0f MiB at %.1f s "
              "(close at %.1f s), %.0f MiB %.0f s after the close (%+.0f MiB against idle)\n",
              idle, idle_listed, peak.rss_mib, peak.seconds, closed_at, end_rss, end_at - closed_at,
              end_rss - idle);
  std::printf("host's GET_ALL_SONGS (loopback), each beside sqlite3 -json of its SELECT:\n");
  print_timings("on the idle server", quiet);
  print_timings("during the attack", loaded);
  // Every listing of the host counts: the slowest during the attack against the idle median.
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  const auto slowest = [](const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  };
  const double slower = ratio(slowest(loaded.server_ms), median(quiet.server_ms));
  std::printf("  during the attack / idle: slowest %.2f, median %.2f (the floor's: %.2f, %.2f)\n",
              slower, ratio(median(loaded.server_ms), median(quiet.server_ms)),
              ratio(slowest(loaded.floor_ms), median(quiet.floor_ms)),
              ratio(median(loaded.floor_ms), median(quiet.floor_ms)));
  std::printf("uptime: %s\n", uptime_text().c_str());
  const bool peak_ok = peak.rss_mib > 0 && peak.rss_mib <= 1024;
  const bool end_ok = end_rss > 0 && end_rss - idle <= 64;
  const bool host_ok = !loaded.failed && slower > 0 && slower <= 2;
  std::printf("goals: peak at most 1024 MiB: %s; within 64 MiB of idle %d s after the close: %s; "
              "every listing of the host at most 2x idle: %s\n",
              peak_ok ? "met" : "NOT met", after, end_ok ? "met" : "NOT met",
              host_ok ? "met" : "NOT met");
  cleanup();
  return failed || quiet.failed || loaded.failed || !answers || (addresses > 0 && !honest_ok) ? 1
                                                                                             : 0;
}
