// Other machines' pages that open and sit: --addresses N machines of the network (86;
// the N addresses from --from on, each this machine's, as for kovira_bench_listing_flood)
// log in and each open --sessions S WebSocket sessions (59, under the 64 a machine may
// hold) as fast as the server takes them, and hold them, reading all that comes, for
// --hold seconds (40) after the last has opened. Every connect tells every host console
// "Guest connected". Meanwhile the host's console on loopback asks GET_LOCAL_ADDRESS
// every 100 ms.
//
// Prints the host's answers (median and slowest, over the whole run), the heartbeats
// each page was sent per 5 s while all were held (between its first and its last then:
// the fewest, the tenth percentile and the median; and the longest gap), the notices the pages were written, and the server's CPU while the
// sessions sit idle (from 5 s after the last opened to the end of the hold), each beside
// the floor: the same machines, sessions and console against a one-thread Beast echo
// server listening on every address, which sends nothing unasked; the two alternate
// run by run (--runs, 1 each). Goals: the host's median <= 0.1 s and slowest <= 1 s;
// every page >= 0.9 heartbeats per 5 s; the CPU while idle <= 25 % of a core.
//
//   kovira_bench_held_sessions [server] [--from ADDRESS] [--addresses N] [--sessions N]
//                              [--hold SECONDS] [--songs N] [--runs N]
//
// It runs in a network namespace as the listing flood does:
// bench/listing_flood_lan.sh build/bench/bench/kovira_bench_held_sessions --addresses 86
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lan_client.hpp"
#include "listing_bench.hpp"
#include "ws_load.hpp"

namespace {

using namespace kovira::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kAskEvery = std::chrono::milliseconds(100);
constexpr auto kHeartbeatEvery = std::chrono::seconds(5);
constexpr auto kSettle = std::chrono::seconds(5);
constexpr int kReaders = 4;

// One held session: its socket and what its reader has seen.
struct Held {
  int fd = -1;
  std::string in;
  // The heartbeats while all sessions were held: how many, the first's and the last's
  // arrival, and the longest time between two.
  std::size_t heartbeats_held = 0;
  Clock::time_point first_heartbeat{}, last_heartbeat{};
  Clock::duration longest_gap{};
  std::size_t messages = 0;  // all but the heartbeats
  bool ended = false;
};

// Takes every whole frame off the front of `h.in`.
void take_frames(Held& h, bool held_now, Clock::time_point now) {
  std::size_t at = 0;
  while (h.in.size() - at >= 2) {
    std::size_t length = static_cast<unsigned char>(h.in[at + 1]) & 0x7f;
    std::size_t head = 2;
    if (length >= 126) {
      const std::size_t extra = length == 126 ? 2 : 8;
      if (h.in.size() - at < 2 + extra) break;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i)
        length = (length << 8) | static_cast<unsigned char>(h.in[at + 2 + i]);
      head += extra;
    }
    if (h.in.size() - at < head + length) break;
    const bool fin = static_cast<unsigned char>(h.in[at]) & 0x80;
    if (std::string_view(h.in).substr(at + head, length) == "ka") {
      if (held_now) {
        if (h.heartbeats_held++ == 0) h.first_heartbeat = now;
        else h.longest_gap = std::max(h.longest_gap, now - h.last_heartbeat);
        h.last_heartbeat = now;
      }
    } else if (fin) {
      ++h.messages;
    }
    at += head + length;
  }
  h.in.erase(0, at);
}

struct Figures {
  std::size_t opened = 0, failed = 0, ended = 0;
  double open_seconds = 0;
  std::vector<double> host_ms;
  std::size_t host_unanswered = 0;
  // Per page, sorted: between its first and its last heartbeat while held, the
  // heartbeats it was sent per 5 s (none when fewer than two came).
  std::vector<double> heartbeats_per_5s;
  double longest_gap_s = 0;  // between two heartbeats of a page
  std::size_t messages = 0;
  double idle_cpu = 0;  // of one core, while the sessions sat idle
};

// The held sessions against the server at `port` (process `pid`): each of `machines`
// (their cookies beside them) opens `per_machine` sessions; all are held `hold` after
// the last has opened; the console asks meanwhile.
Figures hold_sessions(pid_t pid, std::uint16_t port, const std::vector<std::string>& machines,
                      const std::vector<std::string>& cookies, int per_machine,
                      std::chrono::seconds hold) {
  Figures f;
  std::vector<Held> held(machines.size() * static_cast<std::size_t>(per_machine));
  std::atomic<bool> stop{false};
  // Since when all sessions are held (0: not yet), and until when.
  std::atomic<Clock::rep> held_from{0}, held_to{0};
  const auto held_now = [&](Clock::time_point t) {
    const Clock::rep from = held_from.load(), to = held_to.load();
    return from != 0 && t.time_since_epoch().count() >= from &&
           (to == 0 || t.time_since_epoch().count() < to);
  };

  int epolls[kReaders];
  for (int& e : epolls) e = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      epoll_event events[256];
      char buf[64 * 1024];
      while (!stop.load()) {
        const int n = ::epoll_wait(epolls[r], events, 256, 100);
        const auto now = Clock::now();
        for (int i = 0; i < n; ++i) {
          Held& h = *static_cast<Held*>(events[i].data.ptr);
          while (true) {
            const ssize_t got = ::recv(h.fd, buf, sizeof buf, 0);
            if (got > 0) {
              h.in.append(buf, static_cast<std::size_t>(got));
              continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
              h.ended = true;
              ::epoll_ctl(epolls[r], EPOLL_CTL_DEL, h.fd, nullptr);
            }
            break;
          }
          take_frames(h, held_now(now), now);
        }
      }
    });
  }

  // The host's console, on loopback, from the first session's opening to the end.
  std::thread host([&] {
    Console c;
    if (!c.open(port)) return;
    auto next = Clock::now();
    for (int n = 0; !stop.load(); ++n) {
      const std::string cmi = "host-" + std::to_string(n);
      const auto t0 = Clock::now();
      if (!c.send(request_text(cmi)) ||
          !c.wait_for("\"cmi\":\"" + cmi + "\"", t0 + std::chrono::seconds(120))) {
        ++f.host_unanswered;
        return;
      }
      f.host_ms.push_back(ms_since(t0));
      next += kAskEvery;
      std::this_thread::sleep_until(std::max(next, Clock::now()));
    }
  });

  const auto t0 = Clock::now();
  std::atomic<std::size_t> opened{0}, failed{0};
  std::vector<std::thread> openers;
  for (std::size_t m = 0; m < machines.size(); ++m) {
    openers.emplace_back([&, m] {
      for (int s = 0; s < per_machine; ++s) {
        Held& h = held[m * static_cast<std::size_t>(per_machine) + static_cast<std::size_t>(s)];
        h.fd = open_session(machines[m], port, cookies[m]);
        if (h.fd < 0) {
          ++failed;
          continue;
        }
        ::fcntl(h.fd, F_SETFL, ::fcntl(h.fd, F_GETFL) | O_NONBLOCK);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = &h;
        ::epoll_ctl(epolls[m % kReaders], EPOLL_CTL_ADD, h.fd, &e);
        ++opened;
      }
    });
  }
  for (auto& t : openers) t.join();
  const auto all_open = Clock::now();
  held_from = all_open.time_since_epoch().count();
  f.open_seconds = std::chrono::duration<double>(all_open - t0).count();

  std::this_thread::sleep_until(all_open + kSettle);
  const double cpu0 = cpu_seconds(pid);
  const auto idle_from = Clock::now();
  std::this_thread::sleep_until(all_open + hold);
  const double cpu1 = cpu_seconds(pid);
  const auto end = Clock::now();
  held_to = end.time_since_epoch().count();
  f.idle_cpu = (cpu1 - cpu0) / std::chrono::duration<double>(end - idle_from).count();

  stop = true;
  host.join();
  for (auto& t : readers) t.join();
  for (int e : epolls) ::close(e);
  f.opened = opened;
  f.failed = failed;
  for (Held& h : held) {
    if (h.fd < 0) continue;
    f.ended += h.ended;
    f.messages += h.messages;
    const double periods =
        std::chrono::duration<double>(h.last_heartbeat - h.first_heartbeat) / kHeartbeatEvery;
    f.heartbeats_per_5s.push_back(
        h.heartbeats_held >= 2 && periods > 0 ? double(h.heartbeats_held - 1) / periods : 0.0);
    f.longest_gap_s = std::max(f.longest_gap_s, std::chrono::duration<double>(h.longest_gap).count());
    ::close(h.fd);
  }
  std::sort(f.heartbeats_per_5s.begin(), f.heartbeats_per_5s.end());
  return f;
}

double at_fraction(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * double(sorted.size())))];
}

void print_figures(const char* who, const Figures& f, bool heartbeats) {
  std::vector<double> host = f.host_ms;
  std::sort(host.begin(), host.end());
  std::printf("%s: %zu sessions opened in %.1f s (%zu failed, %zu ended by the server)\n", who,
              f.opened, f.open_seconds, f.failed, f.ended);
  std::printf("  the host's GET_LOCAL_ADDRESS: %zu answered, median %.1f ms, p99 %.1f ms, slowest "
              "%.1f ms%s\n",
              host.size(), median(host), at_fraction(host, 0.99), host.empty() ? 0 : host.back(),
              f.host_unanswered ? ", one left unanswered" : "");
  std::printf("  CPU while the sessions sat idle: %.1f %% of a core\n", 100 * f.idle_cpu);
  if (heartbeats)
    std::printf("  heartbeats per page per 5 s while held: fewest %.2f, p10 %.2f, median %.2f; "
                "the longest gap %.1f s; messages written to the pages: %zu (%.1f a page)\n",
                at_fraction(f.heartbeats_per_5s, 0), at_fraction(f.heartbeats_per_5s, 0.1),
                median(f.heartbeats_per_5s), f.longest_gap_s, f.messages,
                f.opened ? double(f.messages) / double(f.opened) : 0.0);
}

void raise_own_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--echo") == 0)
    return run_echo(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3]);
  std::string program = KOVIRA_SERVER_PATH;
  std::optional<std::string> from;
  int addresses = 86, sessions = 59, hold = 40, runs = 1;
  std::size_t songs = 100'000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--from" && more) from = argv[++i];
    else if (a == "--addresses" && more) addresses = std::max(1, std::atoi(argv[++i]));
    else if (a == "--sessions" && more) sessions = std::clamp(std::atoi(argv[++i]), 1, 63);
    else if (a == "--hold" && more) hold = std::max(10, std::atoi(argv[++i]));
    else if (a == "--songs" && more) songs = static_cast<std::size_t>(std::max(0, std::atoi(argv[++i])));
    else if (a == "--runs" && more) runs = std::max(1, std::atoi(argv[++i]));
    else program = a;
  }
  if (!from) from = network_address();
  if (!from) {
    std::fprintf(stderr, "this machine has no IPv4 address but loopback (name one with --from)\n");
    return 2;
  }
  const std::vector<std::string> machines = machine_addresses(*from, addresses);
  if (machines.empty()) return 2;
  program = fs::absolute(program).string();
  if (!fs::exists(program)) {
    std::fprintf(stderr, "no server program at %s\n", program.c_str());
    return 1;
  }
  raise_own_descriptor_limit();
  const fs::path folder = fs::temp_directory_path() / ("kovira-held-" + std::to_string(::getpid()));
  const fs::path data = folder / "data";
  fs::create_directories(data);
  const auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
  if (!fill_library(program, data, songs)) {
    std::fprintf(stderr, "could not store the %zu songs (see %s)\n", songs, (data / "server.log").c_str());
    cleanup();
    return 1;
  }
  const Server s = spawn_server(program, data, {"--localnet"});
  const std::string self = fs::canonical("/proc/self/exe").string();
  const Server echo = spawn_echo(self, "0.0.0.0");
  const auto stop_both = [&] {
    stop_server(s);
    stop_server(echo);
    cleanup();
  };
  {
    Console a, b;
    if (s.pid == 0 || echo.pid == 0 || !a.open(s.port) || !b.open(echo.port)) {
      std::fprintf(stderr, "a server did not start (see %s)\n", (data / "server.log").c_str());
      stop_both();
      return 1;
    }
  }
  std::vector<std::string> cookies;
  for (const std::string& at : machines) {
    cookies.push_back(log_in(at, s.port));
    if (cookies.back().empty()) {
      std::fprintf(stderr, "the machine at %s could not log in (see %s)\n", at.c_str(),
                   (data / "server.log").c_str());
      stop_both();
      return 1;
    }
  }
  const std::vector<std::string> no_cookies(machines.size());
  std::printf("held sessions: %zu songs; %d machines from %s x %d sessions, held %d s after the "
              "last opened; the host asks GET_LOCAL_ADDRESS every %lld ms\nuptime: %s\n",
              songs, addresses, from->c_str(), sessions, hold,
              static_cast<long long>(kAskEvery.count()), uptime_text().c_str());
  std::vector<Figures> ours, floors;
  for (int r = 0; r < runs; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool floor_now = (turn == 0) == (r % 2 == 1);
      if (floor_now)
        floors.push_back(hold_sessions(echo.pid, echo.port, machines, no_cookies, sessions,
                                       std::chrono::seconds(hold)));
      else
        ours.push_back(hold_sessions(s.pid, s.port, machines, cookies, sessions,
                                     std::chrono::seconds(hold)));
      print_figures(floor_now ? "floor (a one-thread Beast echo server)" : "kovira-server",
                    floor_now ? floors.back() : ours.back(), !floor_now);
      // The closed sessions' ends reach the server before the next run opens others.
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
  }
  stop_both();

  const auto host_median = [](const Figures& f) { return median(f.host_ms); };
  const auto host_max = [](const Figures& f) {
    return f.host_ms.empty() ? 0.0 : *std::max_element(f.host_ms.begin(), f.host_ms.end());
  };
  bool met = true;
  std::printf("summary over %d run(s):\n", runs);
  for (std::size_t r = 0; r < ours.size(); ++r) {
    const Figures& k = ours[r];
    const Figures& e = floors[r];
    const double fewest = at_fraction(k.heartbeats_per_5s, 0);
    std::printf("  run %zu: host median %.1f ms (%.2fx the floor's %.1f ms), slowest %.1f ms "
                "(%.2fx the floor's %.1f ms); heartbeats per page per 5 s fewest %.2f; idle CPU "
                "%.1f %% of a core (the floor %.1f %%)\n",
                r + 1, host_median(k), host_median(e) > 0 ? host_median(k) / host_median(e) : 0,
                host_median(e), host_max(k), host_max(e) > 0 ? host_max(k) / host_max(e) : 0,
                host_max(e), fewest, 100 * k.idle_cpu, 100 * e.idle_cpu);
    met = met && host_median(k) <= 100 && host_max(k) <= 1000 && fewest >= 0.9 &&
          k.idle_cpu <= 0.25 && k.failed == 0 && k.host_unanswered == 0;
  }
  std::printf("goals (host median <= 100 ms, slowest <= 1 s, every page >= 0.9 heartbeats per "
              "5 s, idle CPU <= 25 %% of a core): %s\n",
              met ? "met" : "NOT met");
  return met ? 0 : 3;
}
