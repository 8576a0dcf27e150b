// The server's memory over a long run under a host's whole load: the real kovira-server
// on a fresh data folder, many console sessions sending GET_LOCAL_ADDRESS at a steady
// rate, a generated folder scanned, cleared and scanned again, and rounds of connections
// that open at once and are then reset (plain connects, request heads left unfinished,
// WebSocket upgrades). Beside it, at the same time and from the same client, the floor:
// a one-thread Beast echo server (this program started with --echo) that meets the same
// sessions and the same rounds of resets (it has no scan). Every sample prints each
// one's resident memory, the server's anonymous part, threads and descriptors, and the
// requests answered since the last sample; the end prints how much each grew in the
// second half of the run against the first. Then the load stops and its sessions close,
// and a minute later the server's memory is printed against what it held idle, before
// the load.
//
//   kovira_bench_soak [path/to/kovira-server] [--minutes N] [--every SECONDS]
//                     [--sessions N] [--rate REQUESTS_PER_SECOND] [--churn N]
//                     [--churn-every SECONDS] [--resets KINDS] [--files PAIRS] [--downloads N]
//                     [--listings SECONDS] [--settle SECONDS]
//
// Defaults: 60 minutes, a sample every 30 s, 200 sessions at 1,000 requests/s in all,
// 1,024 connections reset every 10 s (--resets: any of silent,head,upgrade, all three in
// turn by default), a folder of 4,000 MP3+CD+G pairs and 100 zips
// (--files 0: no scan), no downloads, no listings (--listings: a console asks for the
// whole library every so many seconds and reads it), 60 s after the close. Goals: the
// server's memory levels off, that is it grows in the second half by at most 5 % of what
// it held at half time, as the floor's does; and a minute after the sessions close it is
// within 64 MiB of idle.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ws_load.hpp"

namespace {

using namespace kovira::bench;

// ---------------------------------------------------------------------------
// Readings

struct Memory {
  double rss_mib = 0;
  double anon_mib = 0;
  int threads = 0;
  int descriptors = 0;
};

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const auto kib = [&](std::size_t skip) { return std::strtod(line.c_str() + skip, nullptr) / 1024.0; };
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_mib = kib(6);
    else if (line.rfind("RssAnon:", 0) == 0) m.anon_mib = kib(8);
    else if (line.rfind("Threads:", 0) == 0) m.threads = std::atoi(line.c_str() + 8);
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++m.descriptors;
  return m;
}

// ---------------------------------------------------------------------------
// The sessions: each sends a request every period and awaits its reply (broadcasts
// that come between are read and passed over); a dropped session opens again.

struct Counters {
  std::atomic<std::uint64_t> replies{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint64_t> opened{0};
};

asio::awaitable<void> steady_session(std::uint16_t port, int index, int sessions,
                                     Clock::duration period, const std::atomic<bool>& stop,
                                     Counters& counters) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = Clock::now() + period * index / std::max(1, sessions);
  std::uint64_t n = 0;
  while (!stop.load()) {
    websocket::stream<beast::tcp_stream> ws(ex);
    if (!co_await open_ws(ws, port)) {
      ++counters.failures;
      continue;
    }
    ++counters.opened;
    beast::flat_buffer buffer;
    bool ok = true;
    while (ok && !stop.load()) {
      timer.expires_at(next);
      co_await timer.async_wait(kTuple);
      next = std::max(next + period, Clock::now());
      const std::string cmi = std::to_string(index) + "-" + std::to_string(++n);
      const std::string mark = "\"cmi\":\"" + cmi + "\"";
      const std::string text = request_text(cmi);
      ws.text(true);
      auto [wec, wn] = co_await ws.async_write(asio::buffer(text), kTuple);
      ok = !wec;
      bool got = false;
      while (ok && !got) {
        buffer.clear();
        auto [rec, rn] = co_await ws.async_read(buffer, kTuple);
        ok = !rec;
        const std::string_view in(static_cast<const char*>(buffer.data().data()), buffer.size());
        got = ok && in.substr(0, 96).find(mark) != std::string_view::npos;
      }
      if (got) ++counters.replies;
    }
    if (!ok && !stop.load()) ++counters.failures;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
}

// ---------------------------------------------------------------------------
// Rounds of connections that open together and are then reset.

// Writes all of `text` on a blocking socket; false when it could not.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What a reset connection sent first.
enum class ResetKind { silent, head, upgrade };

// Opens `count` connections to `port`, taking the kinds in turn: left silent, a request
// head that never ends, or a WebSocket upgrade; lets the server take them, then resets
// every one. Answers how many opened.
std::size_t reset_round(std::uint16_t port, std::size_t count, const std::vector<ResetKind>& kinds) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string unfinished = "GET /getinfo HTTP/1.1\r\n" + host + "X-Waiting: ";
  const std::string upgrade = "GET /ws/soak HTTP/1.1\r\n" + host +
                              "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  std::vector<int> open;
  open.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = connect_loopback(port);
    if (fd < 0) continue;
    const ResetKind kind = kinds[i % kinds.size()];
    if (kind == ResetKind::head) write_all(fd, unfinished);
    if (kind == ResetKind::upgrade) write_all(fd, upgrade);
    open.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const int fd : open) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  return open.size();
}

void reset_loop(std::vector<std::uint16_t> ports, std::size_t count, std::vector<ResetKind> kinds,
                std::chrono::seconds every, const std::atomic<bool>& stop, std::atomic<std::uint64_t>& rounds,
                std::atomic<std::uint64_t>& short_rounds) {
  auto next = Clock::now() + every;
  while (!stop.load()) {
    while (!stop.load() && Clock::now() < next)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (stop.load()) break;
    next += every;
    for (const auto port : ports) {
      if (reset_round(port, count, kinds) < count) ++short_rounds;
    }
    ++rounds;
  }
}

// A console that asks for the whole library every `every` and reads the reply.
void listing_loop(std::uint16_t port, std::chrono::seconds every, const std::atomic<bool>& stop,
                  std::atomic<int>& listings) {
  Console c;
  if (!c.open(port)) return;
  auto next = Clock::now();
  for (int n = 1; !stop.load(); ++n) {
    const std::string cmi = "list-" + std::to_string(n);
    if (!c.send(R"({"cmi":")" + cmi +
                R"(","cst":0,"action":{"type":"GET_ALL_SONGS","payload":null},"page":null})") ||
        !c.wait_for("\"cmi\":\"" + cmi + "\"", Clock::now() + std::chrono::seconds(120)))
      return;
    ++listings;
    next += every;
    while (!stop.load() && Clock::now() < next)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// ---------------------------------------------------------------------------

void raise_own_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

struct Sample {
  double minutes = 0;
  Memory kovira, echo;
};

// The sample nearest to `minutes`.
const Sample& at(const std::vector<Sample>& samples, double minutes) {
  return *std::min_element(samples.begin(), samples.end(), [&](const Sample& a, const Sample& b) {
    return std::abs(a.minutes - minutes) < std::abs(b.minutes - minutes);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--echo") == 0)
    return run_echo(static_cast<std::uint16_t>(std::atoi(argv[2])));
  std::string program = KOVIRA_SERVER_PATH;
  double minutes = 60;
  int every = 30;
  int sessions = 200;
  double rate = 1000;
  std::size_t churn = 1024;
  int churn_every = 10;
  int pairs = 4000;
  int downloads = 0;
  int listings_every = 0;
  int settle = 60;
  std::vector<ResetKind> kinds;
  std::string kinds_text = "silent,head,upgrade";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--minutes" && more) minutes = std::max(0.5, std::atof(argv[++i]));
    else if (a == "--every" && more) every = std::max(1, std::atoi(argv[++i]));
    else if (a == "--sessions" && more) sessions = std::max(1, std::atoi(argv[++i]));
    else if (a == "--rate" && more) rate = std::max(1.0, std::atof(argv[++i]));
    else if (a == "--churn" && more) churn = static_cast<std::size_t>(std::max(0, std::atoi(argv[++i])));
    else if (a == "--churn-every" && more) churn_every = std::max(1, std::atoi(argv[++i]));
    else if (a == "--files" && more) pairs = std::max(0, std::atoi(argv[++i]));
    else if (a == "--downloads" && more) downloads = std::max(0, std::atoi(argv[++i]));
    else if (a == "--resets" && more) kinds_text = argv[++i];
    else if (a == "--listings" && more) listings_every = std::max(0, std::atoi(argv[++i]));
    else if (a == "--settle" && more) settle = std::max(1, std::atoi(argv[++i]));
    else program = a;
  }
  for (std::string_view rest = kinds_text; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string_view k = rest.substr(0, comma);
    if (k == "silent") kinds.push_back(ResetKind::silent);
    else if (k == "head") kinds.push_back(ResetKind::head);
    else if (k == "upgrade") kinds.push_back(ResetKind::upgrade);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  if (kinds.empty()) {
    std::fprintf(stderr, "--resets takes silent, head and upgrade, comma-separated\n");
    return 2;
  }
  program = fs::absolute(program).string();
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (!fs::exists(program)) {
    std::fprintf(stderr, "no server program at %s\n", program.c_str());
    return 1;
  }
  raise_own_descriptor_limit();
  const fs::path folder = fs::temp_directory_path() / ("kovira-soak-" + std::to_string(::getpid()));
  fs::create_directories(folder / "data");
  Server kovira = spawn_server(program, folder / "data");
  const Server echo = spawn_echo(self);
  const auto stop_both = [&] {
    stop_server(kovira);
    stop_server(echo);
  };
  {
    Console a, b;
    if (kovira.pid == 0 || echo.pid == 0 || !a.open(kovira.port) || !b.open(echo.port)) {
      std::fprintf(stderr, "a server did not start (see %s)\n", (folder / "data" / "server.log").c_str());
      stop_both();
      return 1;
    }
  }
  const fs::path media = folder / "media", library = folder / "library";
  if (pairs > 0) std::printf("soak: generating %d MP3+CD+G pairs and 100 zips to scan...\n", pairs);
  std::fflush(stdout);
  Console scanner;
  if ((downloads > 0 && !make_library(media, 20, 0, 180)) ||
      (pairs > 0 && !make_library(library, pairs, 100, 2)) ||
      !scanner.open(kovira.port) ||
      (downloads > 0 && !scan_once(scanner, media, std::chrono::seconds(120)))) {
    std::fprintf(stderr, "could not make or scan the library\n");
    stop_both();
    return 1;
  }

  std::printf("soak: %.0f min; %d sessions at %.0f requests/s in all, on the server and on the floor "
              "(a one-thread Beast echo server) at once; %zu connections (%s) opened and reset on "
              "each every %d s; %s%s%s; a sample every %d s; %d cores, load average at start %s\n",
              minutes, sessions, rate, churn, kinds_text.c_str(), churn_every,
              pairs > 0 ? ("a scan of " + library.string() + " again and again").c_str() : "no scan",
              downloads ? (", " + std::to_string(downloads) + " downloads at 1 MB/s").c_str() : "",
              listings_every
                  ? (", the whole library listed every " + std::to_string(listings_every) + " s").c_str()
                  : "",
              every, static_cast<int>(std::thread::hardware_concurrency()), load_average().c_str());
  std::fflush(stdout);
  const Memory idle = memory_of(kovira.pid);

  std::atomic<bool> stop{false};
  std::atomic<int> scans{0}, listings{0};
  std::atomic<std::uint64_t> bytes{0}, rounds{0}, short_rounds{0};
  Counters on_kovira, on_echo;
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(double(sessions) / rate));
  constexpr int kClientThreads = 4;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < kClientThreads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  for (int s = 0; s < sessions; ++s) {
    auto& io = *ios[static_cast<std::size_t>(s % kClientThreads)];
    asio::co_spawn(io, steady_session(kovira.port, s, sessions, period, stop, on_kovira), asio::detached);
    asio::co_spawn(io, steady_session(echo.port, s, sessions, period, stop, on_echo), asio::detached);
  }
  // Every client and load thread counts itself out as it ends.
  std::atomic<std::size_t> ended{0};
  std::vector<std::thread> threads;
  const auto start = [&](auto body) {
    threads.emplace_back([body = std::move(body), &ended] {
      body();
      ++ended;
    });
  };
  for (auto& io : ios) start([&io] { io->run(); });
  if (pairs > 0) start([&] { scan_loop(kovira.port, library, stop, scans); });
  if (churn > 0)
    start([&] {
      reset_loop({kovira.port, echo.port}, churn, kinds, std::chrono::seconds(churn_every), stop,
                 rounds, short_rounds);
    });
  for (int d = 0; d < downloads; ++d)
    start([&] { download_loop(kovira.port, 1, 20, std::size_t(1) << 20, stop, bytes); });
  if (listings_every > 0)
    start([&] { listing_loop(kovira.port, std::chrono::seconds(listings_every), stop, listings); });

  std::printf("%7s %9s %9s %7s %5s %9s %9s %9s %6s %6s %7s %5s\n", "minute", "RSS MiB", "anon MiB",
              "threads", "fds", "req/s", "echo MiB", "echo r/s", "fails", "scans", "resets", "load");
  std::vector<Sample> samples;
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
  std::uint64_t last_k = 0, last_e = 0;
  auto last_t = t0;
  samples.push_back({0, memory_of(kovira.pid), memory_of(echo.pid)});
  for (auto next = t0 + std::chrono::seconds(every); next <= end + std::chrono::seconds(1);
       next += std::chrono::seconds(every)) {
    std::this_thread::sleep_until(next);
    const auto now = Clock::now();
    const double dt = std::chrono::duration<double>(now - last_t).count();
    last_t = now;
    const std::uint64_t k = on_kovira.replies.load(), e = on_echo.replies.load();
    Sample s{std::chrono::duration<double>(now - t0).count() / 60, memory_of(kovira.pid),
             memory_of(echo.pid)};
    samples.push_back(s);
    std::printf("%7.1f %9.1f %9.1f %7d %5d %9.0f %9.1f %9.0f %6llu %6d %7llu %5s\n", s.minutes,
                s.kovira.rss_mib, s.kovira.anon_mib, s.kovira.threads, s.kovira.descriptors,
                double(k - last_k) / dt, s.echo.rss_mib, double(e - last_e) / dt,
                static_cast<unsigned long long>(on_kovira.failures.load() + on_echo.failures.load()),
                scans.load(), static_cast<unsigned long long>(rounds.load()), load_average().c_str());
    std::fflush(stdout);
    last_k = k;
    last_e = e;
  }
  // The load ends: each session after its last reply, each load thread after its round.
  // One that waits for a reply that never comes ends when the servers stop.
  stop = true;
  const auto give_up = Clock::now() + std::chrono::seconds(120);
  while (ended.load() < threads.size() && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool load_ended = ended.load() == threads.size();
  std::optional<Memory> settled;
  if (load_ended) {
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    settled = memory_of(kovira.pid);
  }
  stop_both();
  kovira.pid = 0;
  for (auto& t : threads) t.join();

  const Sample& first = samples.front();
  const Sample& half = at(samples, samples.back().minutes / 2);
  const Sample& last = samples.back();
  const auto growth = [](double from, double mid, double to) {
    std::printf("%.1f -> %.1f -> %.1f MiB; second half %+.1f MiB (%.3f of half time's), first "
                "half %+.1f MiB\n",
                from, mid, to, to - mid, mid > 0 ? (to - mid) / mid : 0, mid - from);
  };
  std::printf("\nresident memory at start, half time (minute %.1f) and end (minute %.1f):\n",
              half.minutes, last.minutes);
  std::printf("  kovira-server: ");
  growth(first.kovira.rss_mib, half.kovira.rss_mib, last.kovira.rss_mib);
  std::printf("  its anonymous: ");
  growth(first.kovira.anon_mib, half.kovira.anon_mib, last.kovira.anon_mib);
  std::printf("  echo floor:    ");
  growth(first.echo.rss_mib, half.echo.rss_mib, last.echo.rss_mib);
  std::printf("  %llu replies from the server, %llu from the floor, %llu failures, %llu session "
              "opens, %d whole scans, %d listings, %llu rounds of resets (%llu short)%s\n",
              static_cast<unsigned long long>(on_kovira.replies.load()),
              static_cast<unsigned long long>(on_echo.replies.load()),
              static_cast<unsigned long long>(on_kovira.failures.load() + on_echo.failures.load()),
              static_cast<unsigned long long>(on_kovira.opened.load() + on_echo.opened.load()),
              scans.load(), listings.load(), static_cast<unsigned long long>(rounds.load()),
              static_cast<unsigned long long>(short_rounds.load()),
              downloads ? (", " + std::to_string(bytes.load() / 1000000) + " MB downloaded").c_str() : "");
  if (settled) {
    std::printf("  %d s after the sessions closed: %.1f MiB (anonymous %.1f), idle before the load "
                "%.1f MiB (anonymous %.1f): %+.1f MiB\n",
                settle, settled->rss_mib, settled->anon_mib, idle.rss_mib, idle.anon_mib,
                settled->rss_mib - idle.rss_mib);
  } else {
    std::printf("  the load had not ended 120 s after it was told to: no reading after the close\n");
  }
  const bool level = half.kovira.rss_mib > 0 &&
                     last.kovira.rss_mib - half.kovira.rss_mib <= 0.05 * half.kovira.rss_mib;
  const bool back = settled && settled->rss_mib > 0 && settled->rss_mib - idle.rss_mib <= 64;
  std::printf("  goals: the server's second-half growth at most 0.05 of half time's: %s; within "
              "64 MiB of idle %d s after the close: %s\n",
              level ? "met" : "NOT met", settle, back ? "met" : "NOT met");
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
