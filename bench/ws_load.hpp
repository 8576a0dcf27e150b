#pragma once
// What the benchmarks that load the real kovira-server over WebSockets share: the
// floor's one-thread Beast echo server, console connections (asynchronous for the
// measured sessions, synchronous for the load's own threads), the scan that runs again
// and again, media downloads paced as a player's, the generated library, and readings
// of a process from /proc.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

namespace kovira::bench {

namespace ws_load {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace ws_load
using namespace ws_load;

// ---------------------------------------------------------------------------
// The floor: a WebSocket echo server on one thread.

inline asio::awaitable<void> echo_session(tcp::socket socket) {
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

inline asio::awaitable<void> echo_listen(tcp::acceptor& acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), echo_session(std::move(socket)), asio::detached);
  }
}

// `address`: where it listens (every address: "0.0.0.0").
inline int run_echo(std::uint16_t port, const char* address = "127.0.0.1") {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(address), port));
  asio::co_spawn(io, echo_listen(acceptor), asio::detached);
  io.run();
  return 0;
}

// `address`: where it listens, when not on loopback alone (the program takes it after
// the port).
inline Server spawn_echo(const std::string& self, const std::string& address = {}) {
  Server s;
  s.port = kovira::bench::free_port();
  std::vector<std::string> args{self, "--echo", std::to_string(s.port)};
  if (!address.empty()) args.push_back(address);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&s.pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) s.pid = 0;
  return s;
}

// The process's user and system CPU so far, in seconds.
inline double cpu_seconds(pid_t pid) {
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

inline std::string load_average() {
  std::ifstream la("/proc/loadavg");
  std::string l1;
  la >> l1;
  return l1;
}

// ---------------------------------------------------------------------------
// Console connections

inline std::string request_text(const std::string& cmi) {
  return R"({"cmi":")" + cmi + R"(","cst":0,"action":{"type":"GET_LOCAL_ADDRESS","payload":null},"page":null})";
}

// Opens a console connection, waiting for the server to listen.
inline asio::awaitable<bool> open_ws(websocket::stream<beast::tcp_stream>& ws, std::uint16_t port) {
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
  // The next frame; nothing on failure or once `until` passes. It lasts until the next read.
  std::optional<std::string_view> next(Clock::time_point until) {
    if (Clock::now() >= until) return std::nullopt;
    beast::get_lowest_layer(ws_).expires_at(until);
    buffer_.clear();
    beast::error_code ec;
    ws_.read(buffer_, ec);
    if (ec) return std::nullopt;
    return std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  }
  // Reads frames until one contains `needle` or `until` passes; false on failure or timeout.
  bool wait_for(std::string_view needle, Clock::time_point until) {
    while (const auto in = next(until))
      if (in->find(needle) != std::string_view::npos) return true;
    return false;
  }

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  beast::flat_buffer buffer_;
};

inline std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

inline std::string scan_request(const fs::path& folder, const char* type) {
  if (std::strcmp(type, "SCAN_DIR") == 0)
    return R"({"cmi":"scan","cst":0,"action":{"type":"SCAN_DIR","payload":{"path":)" +
           json_string(folder.string()) + R"(,"parseFormat":null,"zipfileStrategy":null}},"page":null})";
  return std::string(R"({"cmi":"clear","cst":0,"action":{"type":")") + type +
         R"(","payload":)" + json_string(folder.string()) + R"(},"page":null})";
}

// Scans `folder` once and waits for the scan's end; false when it did not end in time.
inline bool scan_once(Console& c, const fs::path& folder, std::chrono::seconds limit) {
  if (!c.send(scan_request(folder, "SCAN_DIR"))) return false;
  return c.wait_for("Scan Complete " + folder.string(), Clock::now() + limit);
}

// Keeps a scan of `folder` running: scans it, clears it, scans it again.
inline void scan_loop(std::uint16_t port, fs::path folder, const std::atomic<bool>& stop,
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
inline void download_loop(std::uint16_t port, int first_song, int songs, std::size_t bytes_per_second,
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

inline bool make_library(const fs::path& folder, int pairs, int zips, int seconds) {
  const std::string cmd = "python3 " + std::string(KOVIRA_BENCH_DIR) + "/make_library.py '" +
                          folder.string() + "' --pairs " + std::to_string(pairs) + " --zips " +
                          std::to_string(zips) + " --seconds " + std::to_string(seconds) +
                          " > /dev/null";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace kovira::bench
