// The WebSocket round trip of a trivial request as host consoles meet it: the real
// kovira-server on a fresh data folder, and many sessions sending GET_LOCAL_ADDRESS.
// Beside it, the floor: a minimal Beast echo server (this same program started with
// --echo, one thread), driven by the same client. The two are run alternately; each
// run prints the latency from a request's sending to its reply (p50, p99, max), the
// server's CPU per request, read from /proc/<pid>/stat, and how often its threads went
// to sleep per request (each sleep is a wake-up later), which the machine's load sways
// less than the times. Where the sessions also received updates meant for every host
// console (the scan's progress), their rate and size are printed below the run.
//
// Cases:
//   paced:  50 sessions, 2,000 requests/s in all (each session one every 25 ms).
//   loaded: 200 sessions at full speed while the server scans a generated folder of
//           several thousand files and media downloads run (also during the floor's
//           runs, so that both meet the same machine).
//
//   kovira_bench_ws_round_trip [path/to/kovira-server] [--seconds N] [--runs N]
//                              [--no-paced] [--no-loaded] [--files PAIRS] [--downloads N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ws_load.hpp"

namespace {

using namespace kovira::bench;

// ---------------------------------------------------------------------------
// Measuring

// The times the process's threads went to sleep so far (voluntary context switches,
// over every thread): how often a request's way through the server woke a thread.
double sleeps(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        total += std::strtod(line.c_str() + 24, nullptr);
  }
  return total;
}

struct Result {
  std::size_t requests = 0;
  std::size_t failures = 0;
  std::size_t updates = 0;  // frames that were not a reply (broadcasts), over every session
  std::size_t update_bytes = 0;
  double seconds = 0;
  double cpu = 0;  // server CPU seconds during the run
  double sleeps = 0;  // the server's voluntary context switches during the run
  double p50 = 0, p99 = 0, max = 0;  // milliseconds
  double per_request_ms() const { return requests ? cpu * 1000.0 / double(requests) : 0; }
  double rate() const { return seconds > 0 ? double(requests) / seconds : 0; }
  double sleeps_per_request() const { return requests ? sleeps / double(requests) : 0; }
};

// ---------------------------------------------------------------------------
// The client

struct Plan {
  std::uint16_t port = 0;
  int sessions = 50;
  // Requests per second of each session; 0: the next as soon as the reply is in.
  double rate_per_session = 40;
  std::chrono::milliseconds duration{10'000};
};

struct SessionStats {
  std::vector<double> latencies_ms;
  std::size_t failures = 0;
  std::size_t updates = 0;  // frames passed over while the clock ran
  std::size_t update_bytes = 0;
};

// One session: opens, waits for the common start, then sends and awaits each reply
// (a reply names its request's cmi; broadcasts that come between are passed over).
asio::awaitable<void> client_session(const Plan& plan, int index, Clock::time_point start,
                                     Clock::time_point end, SessionStats& stats,
                                     std::atomic<int>& open_count) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(ex);
  const bool opened = co_await open_ws(ws, plan.port);
  open_count.fetch_add(1);
  if (!opened) {
    ++stats.failures;
    co_return;
  }
  asio::steady_timer timer(ex);
  // Each session's sends are spread over the period, so that the total rate is even.
  const auto period = plan.rate_per_session > 0
                          ? std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(1.0 / plan.rate_per_session))
                          : Clock::duration::zero();
  auto next = start + period * index / std::max(1, plan.sessions);
  beast::flat_buffer buffer;
  std::uint64_t n = 0;
  while (true) {
    if (period.count() > 0) {
      timer.expires_at(next);
      co_await timer.async_wait(kTuple);
      next += period;
    } else if (Clock::now() < start) {
      timer.expires_at(start);
      co_await timer.async_wait(kTuple);
    }
    const auto sent = Clock::now();
    if (sent >= end) break;
    const std::string cmi = std::to_string(index) + "-" + std::to_string(++n);
    const std::string text = request_text(cmi);
    const std::string mark = "\"cmi\":\"" + cmi + "\"";
    ws.text(true);
    auto [wec, wn] = co_await ws.async_write(asio::buffer(text), kTuple);
    if (wec) {
      ++stats.failures;
      break;
    }
    bool got = false;
    while (!got) {
      buffer.clear();
      auto [rec, rn] = co_await ws.async_read(buffer, kTuple);
      if (rec) break;
      const std::string_view in(static_cast<const char*>(buffer.data().data()), buffer.size());
      got = in.substr(0, 96).find(mark) != std::string_view::npos;
      if (!got && sent >= start) {
        ++stats.updates;
        stats.update_bytes += in.size();
      }
    }
    if (!got) {
      ++stats.failures;
      break;
    }
    stats.latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    // A late reply: the session goes on at once, without catching up in a burst.
    if (period.count() > 0 && next < Clock::now()) next = Clock::now();
  }
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * double(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Runs the plan against `pid` on a few client threads; the clock starts once every
// session is open, so that connects and their broadcasts are not counted.
Result run_plan(const Plan& plan, pid_t pid) {
  const int threads = std::clamp(plan.sessions / 50, 1, 4);
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < threads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  std::vector<SessionStats> stats(static_cast<std::size_t>(plan.sessions));
  std::atomic<int> open_count{0};
  // Far enough ahead for every session to open; moved up below once they all are.
  const auto start = Clock::now() + std::chrono::seconds(2) + std::chrono::milliseconds(10) * plan.sessions / 10;
  const auto end = start + plan.duration;
  for (int s = 0; s < plan.sessions; ++s)
    asio::co_spawn(*ios[static_cast<std::size_t>(s % threads)],
                   client_session(plan, s, start, end, stats[static_cast<std::size_t>(s)], open_count),
                   asio::detached);
  std::vector<std::thread> runners;
  for (auto& io : ios) runners.emplace_back([&io] { io->run(); });
  std::this_thread::sleep_until(start);
  const bool all_open = open_count.load() == plan.sessions;
  const double cpu0 = cpu_seconds(pid);
  const double sleeps0 = sleeps(pid);
  std::this_thread::sleep_until(end);
  const double cpu1 = cpu_seconds(pid);
  const double sleeps1 = sleeps(pid);
  for (auto& t : runners) t.join();
  Result r;
  std::vector<double> all;
  for (auto& st : stats) {
    all.insert(all.end(), st.latencies_ms.begin(), st.latencies_ms.end());
    r.failures += st.failures;
    r.updates += st.updates;
    r.update_bytes += st.update_bytes;
  }
  if (!all_open) std::fprintf(stderr, "not every session was open at the start\n");
  r.requests = all.size();
  r.seconds = std::chrono::duration<double>(plan.duration).count();
  r.cpu = cpu1 - cpu0;
  r.sleeps = sleeps1 - sleeps0;
  r.p50 = percentile(all, 0.50);
  r.p99 = percentile(all, 0.99);
  r.max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  return r;
}

// ---------------------------------------------------------------------------

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_run(const char* who, const Result& r) {
  std::printf("  %-7s %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms  CPU %5.1f %%  "
              "%.3f ms CPU/request  %.2f sleeps/request%s\n",
              who, r.rate(), r.p50, r.p99, r.max, 100.0 * r.cpu / r.seconds, r.per_request_ms(),
              r.sleeps_per_request(), r.failures ? "  (failures)" : "");
  if (r.updates)
    std::printf("          updates passed over: %.0f/s in all, %.0f bytes each on average\n",
                double(r.updates) / r.seconds, double(r.update_bytes) / double(r.updates));
  std::fflush(stdout);
}

struct Medians {
  std::vector<double> rate, p50, p99, max, cpu_pct, per_request, sleeps;
  void add(const Result& r) {
    rate.push_back(r.rate());
    p50.push_back(r.p50);
    p99.push_back(r.p99);
    max.push_back(r.max);
    cpu_pct.push_back(100.0 * r.cpu / r.seconds);
    per_request.push_back(r.per_request_ms());
    sleeps.push_back(r.sleeps_per_request());
  }
  void print(const char* who) const {
    std::printf("  %-7s %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms  CPU %5.1f %%  "
                "%.3f ms CPU/request  %.2f sleeps/request  (medians)\n",
                who, median(rate), median(p50), median(p99), median(max), median(cpu_pct),
                median(per_request), median(sleeps));
  }
};

// Runs the plan alternately against the server and the floor; returns the server's medians.
std::pair<Medians, Medians> alternate(Plan plan, const Server& kovira, const Server& echo,
                                      int runs, int& failures) {
  Medians k, e;
  for (int i = 0; i < runs; ++i) {
    plan.port = kovira.port;
    const Result rk = run_plan(plan, kovira.pid);
    print_run("kovira", rk);
    plan.port = echo.port;
    const Result re = run_plan(plan, echo.pid);
    print_run("echo", re);
    if (rk.failures || re.failures || rk.requests == 0 || re.requests == 0) ++failures;
    k.add(rk);
    e.add(re);
  }
  return {k, e};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--echo") == 0)
    return run_echo(static_cast<std::uint16_t>(std::atoi(argv[2])));
  std::string program = KOVIRA_SERVER_PATH;
  int seconds = 10;
  int runs = 3;
  bool loaded = true;
  bool paced_case = true;
  int pairs = 4000;
  int downloads = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--no-loaded") loaded = false;
    else if (a == "--no-paced") paced_case = false;
    else if (a == "--files" && i + 1 < argc) pairs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--downloads" && i + 1 < argc) downloads = std::max(0, std::atoi(argv[++i]));
    else program = a;
  }
  program = fs::absolute(program).string();
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (!fs::exists(program)) {
    std::fprintf(stderr, "no server program at %s\n", program.c_str());
    return 1;
  }
  const fs::path folder =
      fs::temp_directory_path() / ("kovira-ws-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder / "data");
  Server kovira = kovira::bench::spawn_server(program, folder / "data");
  const Server echo = spawn_echo(self);
  int failures = 0;
  {
    // Waits for both to listen.
    Console a, b;
    if (kovira.pid == 0 || echo.pid == 0 || !a.open(kovira.port) || !b.open(echo.port)) {
      std::fprintf(stderr, "a server did not start (see %s)\n",
                   (folder / "data" / "server.log").c_str());
      kovira::bench::stop_server(kovira);
      kovira::bench::stop_server(echo);
      return 1;
    }
  }

  std::printf("WebSocket round trip of GET_LOCAL_ADDRESS; floor: a one-thread Beast echo server; "
              "%d s a run, %d runs each, alternated; load average at start %s\n",
              seconds, runs, load_average().c_str());
  if (paced_case) {
    Plan paced;
    paced.sessions = 50;
    paced.rate_per_session = 40;
    paced.duration = std::chrono::seconds(seconds);
    std::printf("paced: 50 sessions, 2,000 requests/s in all\n");
    auto [pk, pe] = alternate(paced, kovira, echo, runs, failures);
    pk.print("kovira");
    pe.print("echo");
    std::printf("  goals: p99 under 5 ms, at most 0.12 ms CPU/request\n");
  }

  if (loaded) {
    const fs::path media = folder / "media", library = folder / "library";
    std::printf("loaded: generating %d MP3+CD+G pairs and 100 zips to scan, 20 songs to "
                "download...\n", pairs);
    std::fflush(stdout);
    Console c;
    if (!make_library(media, 20, 0, 180) || !make_library(library, pairs, 100, 2) ||
        !c.open(kovira.port) || !scan_once(c, media, std::chrono::seconds(120))) {
      std::fprintf(stderr, "could not make or scan the library\n");
      ++failures;
    } else {
      std::atomic<bool> stop{false};
      std::atomic<int> scans{0};
      std::atomic<std::uint64_t> bytes{0};
      std::vector<std::thread> load;
      load.emplace_back(scan_loop, kovira.port, library, std::cref(stop), std::ref(scans));
      for (int d = 0; d < downloads; ++d)
        load.emplace_back(download_loop, kovira.port, 1, 20, std::size_t(1) << 20, std::cref(stop),
                          std::ref(bytes));
      Plan full;
      full.sessions = 200;
      full.rate_per_session = 0;
      full.duration = std::chrono::seconds(seconds);
      std::printf("loaded: 200 sessions at full speed; a scan of %s again and again and %d "
                  "downloads at 1 MB/s each; load average %s\n",
                  library.c_str(), downloads, load_average().c_str());
      const auto t0 = Clock::now();
      auto [lk, le] = alternate(full, kovira, echo, runs, failures);
      const double spent = std::chrono::duration<double>(Clock::now() - t0).count();
      stop = true;
      lk.print("kovira");
      le.print("echo");
      std::printf("  during the runs: %d whole scans, %.0f MB downloaded (%.0f MB/s); goal: p99 "
                  "under 20 ms\n",
                  scans.load(), double(bytes.load()) / 1e6, double(bytes.load()) / 1e6 / spent);
      std::fflush(stdout);
      // The scan thread ends at its scan's end at the latest.
      kovira::bench::stop_server(kovira);
      kovira.pid = 0;
      for (auto& t : load) t.join();
    }
  }
  kovira::bench::stop_server(kovira);
  kovira::bench::stop_server(echo);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return failures ? 1 : 0;
}
