// The library's list queries of a 100,000-song database as a host console meets them:
// the real kovira-server runs on the database, and a WebSocket client times each
// request from its sending to the last byte of its reply. Beside each, the floor:
// `sqlite3 -json` running the same SELECT on the same file, its whole output read
// through a pipe. The two are run alternately, so that a change of the machine's load
// weighs on both alike; the medians and their ratio are printed.
//
// It also prints the server's resident memory after the first and after the tenth
// GET_ALL_SONGS on a freshly started server, and how the replies were framed.
//
//   kovira_bench_list_query [path/to/kovira-server] [runs] [--non-ascii]
//
// With --non-ascii, one song in twelve (8 %) has letters beyond ASCII in its artist and
// title, as real libraries do; the server writes them as escapes, the shell as UTF-8.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "listing_bench.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using kovira::bench::Server;
using kovira::bench::spawn_server;
using kovira::bench::stop_server;
using kovira::bench::median;
using kovira::bench::rss_mib;
using kovira::bench::run_sqlite3;

constexpr std::size_t kSongs = 100'000;
constexpr int kMemoryRequests = 10;

struct Query {
  const char* tag;
  // The request's payload as JSON.
  const char* payload;
  // The same request as the server's database layer takes it.
  kovira::db::DbRequest request;
};

const Query kQueries[] = {
    {"GET_ALL_SONGS", "null", kovira::db::DbRequest::GetAllSongs{}},
    {"GET_ALL_SONGS_ORDER_BY_ARTIST", "null", kovira::db::DbRequest::GetAllSongsOrderByArtist{}},
    {"GET_ALL_SONGS_ORDER_BY_TITLE", "null", kovira::db::DbRequest::GetAllSongsOrderByTitle{}},
    {"GET_ALL_SONGS_BY_ARTIST_NAME", "\"Artist 4321\"",
     kovira::db::DbRequest::GetAllSongsByArtistName{"Artist 4321"}},
    {"GET_SONGS_BY_NAME", "\"Title of song 51234\"",
     kovira::db::DbRequest::GetSongsByName{"Title of song 51234"}},
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A host console asking the queries of the table.
class Console {
 public:
  bool open(std::uint16_t port) { return c_.open(port); }
  std::size_t ask(const Query& q) {
    const std::size_t n = c_.ask(q.tag, q.payload);
    first_byte_ = c_.first_byte;
    return n;
  }
  Clock::time_point first_byte_;

 private:
  kovira::bench::ListingConsole c_;
};

// Frames of the first reply to GET_ALL_SONGS as they come off the socket: their count
// and the smallest one but the last. Read raw, after a handshake written by hand.
void report_framing(std::uint16_t port) {
  const int fd = kovira::bench::connect_loopback(port);
  if (fd < 0) return;
  const std::string hello =
      "GET /ws/bench HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[1 << 16];
  while (in.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
  in.erase(0, in.find("\r\n\r\n") + 4);
  // A masked client frame.
  const std::string body = R"({"cmi":"f","cst":0,"action":{"type":"GET_ALL_SONGS","payload":null},"page":null})";
  std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | body.size())};
  frame.append(4, '\0');  // a zero mask leaves the text as it is
  frame += body;
  ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  std::size_t frames = 0, smallest = SIZE_MAX, message = 0;
  bool done = false;
  while (!done) {
    auto need = [&](std::size_t n) {
      while (in.size() < n) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return false;
        in.append(buf, static_cast<std::size_t>(got));
      }
      return true;
    };
    if (!need(2)) break;
    const bool fin = static_cast<unsigned char>(in[0]) & 0x80;
    std::size_t len = static_cast<unsigned char>(in[1]) & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
      if (!need(4)) break;
      len = (std::size_t(static_cast<unsigned char>(in[2])) << 8) | static_cast<unsigned char>(in[3]);
      head = 4;
    } else if (len == 127) {
      if (!need(10)) break;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(in[i]);
      head = 10;
    }
    if (!need(head + len)) break;
    in.erase(0, head + len);
    ++frames;
    message += len;
    if (!fin) smallest = std::min(smallest, len);
    done = fin && message > 1000;
    if (fin && !done) frames = 0, message = 0;  // a small broadcast before the reply
  }
  ::close(fd);
  std::printf("framing: the %.1f MB reply came in %zu frame(s), the smallest but the last %s\n",
              static_cast<double>(message) / 1e6, frames,
              smallest == SIZE_MAX ? "(none)" : (std::to_string(smallest / 1024) + " KiB").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  bool non_ascii = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--non-ascii") {
      non_ascii = true;
    } else {
      positional.emplace_back(argv[i]);
    }
  }
  // Absolute: the server is started in its data folder.
  const std::string program =
      fs::absolute(positional.size() > 0 ? positional[0] : KOVIRA_SERVER_PATH).string();
  const int runs = positional.size() > 1 ? std::max(1, std::atoi(positional[1].c_str())) : 7;
  // One song in twelve (8 %) with letters beyond ASCII in its artist and title.
  const std::size_t non_ascii_every = non_ascii ? 12 : 0;
  if (!fs::exists(program)) {
    std::fprintf(stderr, "no server program at %s\n", program.c_str());
    return 1;
  }
  const fs::path folder =
      fs::temp_directory_path() / ("kovira-list-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  if (!kovira::bench::fill_library(program, folder, kSongs, non_ascii_every)) {
    std::fprintf(stderr, "could not store the %zu songs (see %s)\n", kSongs,
                 (folder / "server.log").c_str());
    return 1;
  }
  const fs::path db = folder / "zdevdb-4";

  // Memory: a fresh server, ten GET_ALL_SONGS one after the other.
  int failed = 0;
  {
    const Server s = spawn_server(program, folder);
    Console c;
    if (s.pid == 0 || !c.open(s.port)) {
      std::fprintf(stderr, "the server did not start (see %s)\n", (folder / "server.log").c_str());
      return 1;
    }
    const double idle = rss_mib(s.pid);
    double first = 0, last = 0;
    for (int i = 1; i <= kMemoryRequests; ++i) {
      if (c.ask(kQueries[0]) == 0) ++failed;
      // The reply is freed once its last frame is written, just after the client has it.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (i == 1 ? first : last) = rss_mib(s.pid);
    }
    std::printf("server RSS: %.0f MiB idle, %.0f MiB after GET_ALL_SONGS 1, %.0f MiB after %d: "
                "%.2f times (target: at most 1.5)\n",
                idle, first, last, kMemoryRequests, last / first);
    report_framing(s.port);
    stop_server(s);
  }

  const Server s = spawn_server(program, folder);
  Console c;
  if (s.pid == 0 || !c.open(s.port)) {
    std::fprintf(stderr, "the server did not start (see %s)\n", (folder / "server.log").c_str());
    return 1;
  }
  std::printf("%d runs each, alternated; medians; %s; load average at start: ", runs,
              non_ascii ? "one song in twelve with letters beyond ASCII" : "names in ASCII");
  if (std::ifstream la("/proc/loadavg"); la) {
    std::string l1;
    la >> l1;
    std::printf("%s\n", l1.c_str());
  }
  std::printf("%-32s %9s %10s %10s %9s %11s %7s\n", "query", "reply MB", "server ms",
              "1st byte", "json MB", "sqlite3 ms", "ratio");
  for (const Query& q : kQueries) {
    // One untimed round of each warms the caches.
    std::size_t reply = c.ask(q);
    const std::string sql = kovira::bench::shell_sql(q.request);
    std::size_t floor = run_sqlite3(db, sql);
    std::vector<double> server_ms, first_ms, floor_ms;
    for (int i = 0; i < runs && reply && floor; ++i) {
      auto t0 = Clock::now();
      reply = c.ask(q);
      server_ms.push_back(ms_since(t0));
      first_ms.push_back(std::chrono::duration<double, std::milli>(c.first_byte_ - t0).count());
      t0 = Clock::now();
      floor = run_sqlite3(db, sql);
      floor_ms.push_back(ms_since(t0));
    }
    if (!reply || !floor) {
      std::printf("%-32s failed (%s)\n", q.tag, reply ? "sqlite3" : "server");
      ++failed;
      continue;
    }
    const double ms = median(server_ms), fl = median(floor_ms);
    std::printf("%-32s %9.1f %10.1f %10.1f %9.1f %11.1f %7.2f\n", q.tag,
                static_cast<double>(reply) / 1e6, ms, median(first_ms),
                static_cast<double>(floor) / 1e6, fl, ms / fl);
  }
  std::printf("ratio: the whole reply over the WebSocket / sqlite3 -json of the same SELECT "
              "(target: at most 1.3 for the full lists)\n");
  stop_server(s);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return failed ? 1 : 0;
}
