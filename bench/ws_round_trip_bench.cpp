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
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using kovira::bench::Server;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------
// The floor: a WebSocket echo server on one thread.

asio::awaitable<void> echo_session(tcp::socket socket) {
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  auto [ec] = co_await ws.async_accept(kTuple);
  if (ec) co_return;
  beast::flat_buffer buffer;
  while (true) {
    auto [rec, n] = co_await ws.async_read(buffer, kTuple);
    if (rec) co_return;
    ws.text(ws.got_text());
    auto [wec, m] = co_await ws.async_write(buffer.data(), kTuple);
    if (wec) co_return;
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> echo_listen(tcp::acceptor& acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), echo_session(std::move(socket)), asio::detached);
  }
}

int run_echo(std::uint16_t port) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::co_spawn(io, echo_listen(acceptor), asio::detached);
  io.run();
  return 0;
}

Server spawn_echo(const std::string& self) {
  Server s;
  s.port = kovira::bench::free_port();
  std::vector<std::string> args{self, "--echo", std::to_string(s.port)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&s.pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) s.pid = 0;
  return s;
}

// ---------------------------------------------------------------------------
// Measuring

// The process's user and system CPU so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtod(field.c_str(), nullptr);
    if (i == 15) stime = std::strtod(field.c_str(), nullptr);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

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

std::string load_average() {
  std::ifstream la("/proc/loadavg");
  std::string l1;
  la >> l1;
  return l1;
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

std::string request_text(const std::string& cmi) {
  return R"({"cmi":")" + cmi + R"(","cst":0,"action":{"type":"GET_LOCAL_ADDRESS","payload":null},"page":null})";
}

// Opens a console connection, waiting for the server to listen.
asio::awaitable<bool> open_ws(websocket::stream<beast::tcp_stream>& ws, std::uint16_t port) {
  const auto until = Clock::now() + std::chrono::seconds(30);
  auto ex = co_await asio::this_coro::executor;
  while (Clock::now() < until) {
    auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
    if (!ec) {
      beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
      ws.read_message_max(1ull << 32);
      auto [hec] = co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/ws/bench",
                                               kTuple);
      if (!hec) co_return true;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    asio::steady_timer t(ex, std::chrono::milliseconds(20));
    co_await t.async_wait(kTuple);
  }
  co_return false;
}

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
// The load: a scan of a generated folder, again and again, and media downloads.

// A console connection used synchronously by the load's thread.
class Console {
 public:
  bool open(std::uint16_t port) {
    bool ok = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { ok = co_await open_ws(ws_, port); },
                   asio::detached);
    io_.run();
    io_.restart();
    return ok;
  }
  bool send(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return !ec;
  }
  // Reads frames until one contains `needle` or `until` passes; false on failure or timeout.
  bool wait_for(std::string_view needle, Clock::time_point until) {
    while (Clock::now() < until) {
      beast::get_lowest_layer(ws_).expires_at(until);
      buffer_.clear();
      beast::error_code ec;
      ws_.read(buffer_, ec);
      if (ec) return false;
      const std::string_view in(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (in.find(needle) != std::string_view::npos) return true;
    }
    return false;
  }

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  beast::flat_buffer buffer_;
};

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string scan_request(const fs::path& folder, const char* type) {
  if (std::strcmp(type, "SCAN_DIR") == 0)
    return R"({"cmi":"scan","cst":0,"action":{"type":"SCAN_DIR","payload":{"path":)" +
           json_string(folder.string()) + R"(,"parseFormat":null,"zipfileStrategy":null}},"page":null})";
  return std::string(R"({"cmi":"clear","cst":0,"action":{"type":")") + type +
         R"(","payload":)" + json_string(folder.string()) + R"(},"page":null})";
}

// Scans `folder` once and waits for the scan's end; false when it did not end in time.
bool scan_once(Console& c, const fs::path& folder, std::chrono::seconds limit) {
  if (!c.send(scan_request(folder, "SCAN_DIR"))) return false;
  return c.wait_for("Scan Complete " + folder.string(), Clock::now() + limit);
}

// Keeps a scan of `folder` running: scans it, clears it, scans it again.
void scan_loop(std::uint16_t port, fs::path folder, const std::atomic<bool>& stop,
               std::atomic<int>& scans) {
  Console c;
  if (!c.open(port)) return;
  while (!stop.load()) {
    if (!scan_once(c, folder, std::chrono::seconds(300))) return;
    ++scans;
    if (stop.load()) break;
    c.send(scan_request(folder, "CLEAR_SCAN_DIR"));
    // The clear is answered by a broadcast of the scans' state; a short pause will do.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Downloads the songs' media one after another, as a player on the network would
// (at most `bytes_per_second`), until told to stop.
void download_loop(std::uint16_t port, int first_song, int songs, std::size_t bytes_per_second,
                   const std::atomic<bool>& stop, std::atomic<std::uint64_t>& bytes) {
  namespace http = beast::http;
  asio::io_context io;
  int song = first_song;
  while (!stop.load()) {
    beast::tcp_stream stream(io);
    beast::error_code ec;
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return;
    http::request<http::empty_body> req(http::verb::get,
                                        "/media/bench/" + std::to_string(song), 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    http::read_header(stream, buffer, parser, ec);
    if (ec) return;
    char chunk[64 * 1024];
    const auto t0 = Clock::now();
    std::uint64_t got = 0;
    while (!parser.is_done() && !stop.load()) {
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      http::read(stream, buffer, parser, ec);
      if (ec && ec != http::error::need_buffer) break;
      got += sizeof chunk - parser.get().body().size;
      bytes += sizeof chunk - parser.get().body().size;
      const auto due = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                double(got) / double(bytes_per_second)));
      std::this_thread::sleep_until(due);
    }
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    song = first_song + (song - first_song + 1) % songs;
  }
}

bool make_library(const fs::path& folder, int pairs, int zips, int seconds) {
  const std::string cmd = "python3 " + std::string(KOVIRA_BENCH_DIR) + "/make_library.py '" +
                          folder.string() + "' --pairs " + std::to_string(pairs) + " --zips " +
                          std::to_string(zips) + " --seconds " + std::to_string(seconds) +
                          " > /dev/null";
  return std::system(cmd.c_str()) == 0;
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
