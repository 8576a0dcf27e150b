#pragma once
// What the benches that time library listings of the real kovira-server share: the
// host console's synchronous WebSocket (loopback needs no login), the floor
// `sqlite3 -json` of the server's own SELECT, the server's resident memory, and the
// 100,000-song database the server makes and the songs are stored into.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "kovira/db/executor.hpp"
#include "server_process.hpp"

namespace kovira::bench {

namespace listing_bench {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
}  // namespace listing_bench

// The server's resident set in MiB, from /proc; -1 once the process is gone.
inline double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// The SELECT the server runs for a listing request, its parameter written in for the
// shell; empty for a request that is no listing.
inline std::string shell_sql(const db::DbRequest& request) {
  const auto query = db::listing_query(request);
  if (!query) return {};
  std::string sql(query->select);
  if (query->param) {
    std::string literal = "'";
    for (const char c : *query->param) literal += c == '\'' ? std::string("''") : std::string(1, c);
    literal += '\'';
    sql.replace(sql.find('?'), 1, literal);
  }
  return sql;
}

// The floor: the shell's JSON of `sql` on `db`, read to its end through a pipe. Bytes
// read, 0 on failure.
inline std::size_t run_sqlite3(const std::filesystem::path& db, const std::string& sql) {
  int out[2];
  if (::pipe(out) != 0) return 0;
  // A write of the server's may hold the file for a moment: the shell waits for it.
  std::vector<std::string> args{"sqlite3", "-json", "-cmd", ".timeout 10000", db.string(), sql};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::size_t total = 0;
  if (rc == 0) {
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = ::read(out[0], buf.data(), buf.size())) > 0) total += static_cast<std::size_t>(n);
  }
  ::close(out[0]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? total : 0;
}

// A host console's connection, used synchronously.
class ListingConsole {
 public:
  bool open(std::uint16_t port) {
    using namespace listing_bench;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
      try {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws_.read_message_max(1ull << 32);
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws/bench");
        return true;
      } catch (const std::exception&) {
        beast::error_code ignored;
        ws_.next_layer().close(ignored);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return false;
  }

  // Sends one request (`payload` as JSON) and reads up to its reply; the reply's size,
  // 0 on failure or when it is no query result.
  std::size_t ask(std::string_view tag, std::string_view payload) {
    using namespace listing_bench;
    const std::string cmi = std::to_string(++cmi_);
    const std::string frame = R"({"cmi":")" + cmi + R"(","cst":0,"action":{"type":")" +
                              std::string(tag) + R"(","payload":)" + std::string(payload) +
                              R"(},"page":null})";
    try {
      ws_.text(true);
      ws_.write(asio::buffer(frame));
      const std::string mark = "\"cmi\":\"" + cmi + "\"";
      while (true) {
        buffer_.clear();
        ws_.read_some(buffer_, 512);
        first_byte = Clock::now();
        while (!ws_.is_message_done()) ws_.read_some(buffer_, 1 << 20);
        const std::string_view text(static_cast<const char*>(buffer_.data().data()),
                                    buffer_.size());
        // Other frames (a broadcast) may come between; the reply names its request.
        if (text.substr(0, 64).find(mark) != std::string_view::npos) {
          return text.find("\"QUERY_RESULT\"") == std::string_view::npos ? 0 : text.size();
        }
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(tag.size()), tag.data(), e.what());
      return 0;
    }
  }

  // The start of the last reply (or of the frame a failed read ended in).
  std::string_view reply_start() const {
    return std::string_view(static_cast<const char*>(buffer_.data().data()),
                            std::min<std::size_t>(buffer_.size(), 256));
  }

  // The last reply whole.
  std::string_view reply() const {
    return std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  }

  // When the first bytes of the last reply came.
  listing_bench::Clock::time_point first_byte;

 private:
  listing_bench::asio::io_context io_;
  listing_bench::websocket::stream<listing_bench::tcp::socket> ws_{io_};
  listing_bench::beast::flat_buffer buffer_;
  int cmi_ = 0;
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The server makes its own database on a first start in `folder`; `songs` generated
// songs are then stored into it as the scanner stores them, in batches. True when all
// were stored.
inline bool fill_library(const std::string& program, const std::filesystem::path& folder,
                         std::size_t songs, std::size_t non_ascii_every = 0) {
  {
    const Server s = spawn_server(program, folder);
    ListingConsole c;
    const bool up = s.pid != 0 && c.open(s.port);
    stop_server(s);
    if (!up) return false;
  }
  return store_library(folder, songs, 500, non_ascii_every);
}

inline std::string uptime_text() {
  std::string out;
  if (FILE* p = ::popen("uptime", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p)) out += line;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline double ms_since(listing_bench::Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(listing_bench::Clock::now() - t0).count();
}

// The host's listings, each beside the floor, alternated; while `go` says so (at least
// one). Milliseconds of each, and the reply's size.
struct Timings {
  std::vector<double> server_ms, floor_ms;
  std::size_t reply = 0;
  bool failed = false;
};

template <class Go>
inline Timings time_host(ListingConsole& c, const std::filesystem::path& db, const std::string& sql,
                         Go go) {
  Timings t;
  do {
    auto t0 = listing_bench::Clock::now();
    const std::size_t reply = c.ask("GET_ALL_SONGS", "null");
    t.server_ms.push_back(ms_since(t0));
    t0 = listing_bench::Clock::now();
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

// The server's resident memory every 100 ms, on a thread of its own from the
// sampler's making until stop(); seconds counted from the making.
class RssSampler {
 public:
  struct Sample {
    double seconds;
    double rss_mib;
  };

  explicit RssSampler(pid_t pid) : t0_(listing_bench::Clock::now()), thread_([this, pid] {
    auto next = t0_;
    while (running_.load()) {
      const double r = rss_mib(pid);
      {
        std::lock_guard lock(mutex_);
        samples_.push_back({std::chrono::duration<double>(listing_bench::Clock::now() - t0_).count(), r});
      }
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
  }) {}
  RssSampler(const RssSampler&) = delete;
  RssSampler& operator=(const RssSampler&) = delete;
  ~RssSampler() { stop(); }

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  listing_bench::Clock::time_point t0() const { return t0_; }
  double seconds() const {
    return std::chrono::duration<double>(listing_bench::Clock::now() - t0_).count();
  }
  // The samples between `from` and `to` seconds.
  std::vector<Sample> samples(double from = 0,
                              double to = std::numeric_limits<double>::infinity()) const {
    std::lock_guard lock(mutex_);
    std::vector<Sample> out;
    for (const Sample& x : samples_)
      if (x.seconds >= from && x.seconds <= to) out.push_back(x);
    return out;
  }
  // The highest of those; {0, 0} when there is none.
  Sample peak(double from = 0, double to = std::numeric_limits<double>::infinity()) const {
    Sample top{0, 0};
    for (const Sample& x : samples(from, to))
      if (x.rss_mib > top.rss_mib) top = x;
    return top;
  }

 private:
  const listing_bench::Clock::time_point t0_;
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// The whole-library listings a page may ask by tag (their payload is null), longest
// first: a line that names one is not taken for a shorter one it begins with.
inline constexpr std::string_view kListingTags[] = {
    "GET_ALL_SONGS_ORDER_BY_ARTIST", "GET_ALL_SONGS_ORDER_BY_TITLE", "GET_ALL_SONGS_BY_ARTIST_NAME",
    "GET_ALL_SONGS_BY_ARTIST_ID",    "GET_SONGS_BY_NAME",            "GET_ALL_SONGS"};

// The listings the server's log says it built: its lines that say "listing built",
// between byte `from` of the log and byte `to`, by the listing tag each names (or, when
// it names none, the word after "listing built"). Empty when the log says none, as a
// server that does not log its builds.
inline std::map<std::string, int> listings_built(const std::filesystem::path& log,
                                                 std::uintmax_t from = 0,
                                                 std::uintmax_t to = std::numeric_limits<std::uintmax_t>::max()) {
  constexpr std::string_view mark = "listing built";
  std::map<std::string, int> out;
  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(from));
  std::string line;
  std::uintmax_t at = from;
  while (at < to && std::getline(in, line)) {
    at += line.size() + 1;
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto m = lower.find(mark);
    if (m == std::string::npos) continue;
    std::string kind;
    for (const std::string_view tag : kListingTags)
      if (line.find(tag) != std::string::npos) {
        kind = tag;
        break;
      }
    if (kind.empty()) {
      auto w = line.find_first_not_of(" :=,\t", m + mark.size());
      const auto e = w == std::string::npos ? w : line.find_first_of(" :=,\t", w);
      kind = w == std::string::npos ? "(no kind named)" : line.substr(w, e - w);
    }
    ++out[kind];
  }
  return out;
}

inline std::uintmax_t file_size_or_0(const std::filesystem::path& file) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(file, ec);
  return ec ? 0 : n;
}

// Prints the builds of each kind asked beside its asks; whether each kind asked was
// built at most once (false when the log names no build: then nothing is known).
inline bool print_builds(const std::map<std::string, int>& built,
                         const std::map<std::string, int>& asked) {
  if (built.empty()) {
    std::printf("  builds: the server's log names none (a line \"listing built <TAG>\" per "
                "build is what is counted)\n");
    return false;
  }
  bool once = true;
  for (const auto& [kind, asks] : asked) {
    const auto b = built.find(kind);
    const int n = b == built.end() ? 0 : b->second;
    once = once && n <= 1;
    std::printf("  %-30s %6d ask(s), %6d build(s)\n", kind.c_str(), asks, n);
  }
  for (const auto& [kind, n] : built)
    if (!asked.count(kind)) std::printf("  %-30s (not asked), %6d build(s)\n", kind.c_str(), n);
  return once;
}

inline void print_timings(const char* what, const Timings& t) {
  const double ms = median(t.server_ms), fl = median(t.floor_ms);
  std::printf("  %-28s %3zu listing(s) of %.1f MB: median %8.1f ms (max %8.1f), sqlite3 -json "
              "%7.1f ms, ratio %5.2f%s\n",
              what, t.server_ms.size(), static_cast<double>(t.reply) / 1e6, ms,
              t.server_ms.empty() ? 0 : *std::max_element(t.server_ms.begin(), t.server_ms.end()),
              fl, fl > 0 ? ms / fl : 0, t.failed ? " (FAILED)" : "");
}

}  // namespace kovira::bench
