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
// the next address is an honest device that logs in 4 s into the attack and asks for
// the library once, reading it whole; its listing must come within 30 s. Goals: the RSS never passes 1 GiB, is within 64 MiB of idle 30 s after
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

#include "lan_client.hpp"
#include "listing_bench.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kovira::bench;
using Clock = std::chrono::steady_clock;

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

struct Sample {
  double seconds;  // since the first request
  double rss_mib;
};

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
  // The honest device comes 4 s into the attack, once the attackers' listings hold
  // the room, and waits for its listing until the end of the run.
  std::atomic<bool> honest_ok{false};
  std::atomic<double> honest_ms{0};
  std::thread honest_thread;
  if (addresses > 0) {
    honest_thread = std::thread([&] {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(4));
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
  int stalled = 0, gave_way = 0;
  {
    std::ifstream log(folder / "server.log");
    std::string line;
    while (std::getline(log, line)) {
      if (line.find("stopped reading its replies") != std::string::npos) ++stalled;
      if (line.find(" gives way") != std::string::npos) ++gave_way;
    }
  }

  Sample peak{0, 0};
  for (const Sample& x : samples)
    if (x.seconds <= end_at && x.rss_mib > peak.rss_mib) peak = x;
  std::printf("attack: %d of %d sessions open, %d requests sent; the server dropped %d session(s) "
              "as stalled and %d that gave way to a machine waiting for room; it %s after\n",
              static_cast<int>(open.size()), sessions * machines, sent, stalled, gave_way,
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
  if (addresses > 0)
    std::printf("goal: the honest device's listing within 30 s: %s\n",
                honest_ok && honest_ms.load() <= 30'000 ? "met" : "NOT met");
  cleanup();
  return failed || quiet.failed || loaded.failed || !answers || (addresses > 0 && !honest_ok) ? 1
                                                                                             : 0;
}
