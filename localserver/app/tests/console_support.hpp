#pragma once
// A host console's WebSocket on the local server, for the end-to-end tests: it
// sends request frames and reads the replies, keeping every frame it has read.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server_support.hpp"

namespace kovira::test {

namespace ws = boost::beast::websocket;

// The cookie of a local login with the first start's passcode.
inline std::string login_cookie(std::uint16_t port) {
  HttpReply login = http_request(port, bhttp::verb::post, "/login/room",
                                 R"({"username":"host","password":"karaoke"})",
                                 {{"content-type", "application/json"}});
  const std::string cookie = login.header("set-cookie");
  return cookie.substr(0, cookie.find(';'));
}

struct Console {
  asio::io_context io;
  ws::stream<beast::tcp_stream> stream{io};
  // Every frame read so far, in order.
  std::vector<std::string> seen;

  // A loopback peer is the host and needs no cookie. False when the server did not
  // take the WebSocket within 30 s.
  bool open(std::uint16_t port, const std::string& cookie = {}) {
    stream.set_option(ws::stream_base::decorator([cookie](ws::request_type& req) {
      if (!cookie.empty()) req.set(bhttp::field::cookie, cookie);
    }));
    bool opened = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await stream.next_layer().async_connect(
              tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
          co_await stream.async_handshake("127.0.0.1:" + std::to_string(port), "/ws/room",
                                          asio::use_awaitable);
          opened = true;
        },
        [](std::exception_ptr) {});
    run(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    return opened;
  }
  // A request that cannot be written within 30 s closes the console, and the wait
  // for its answer fails.
  void request(const std::string& type, const std::string& payload, int cmi) {
    const std::string text = R"({"cmi":")" + std::to_string(cmi) + R"(","cst":0,"action":{"type":")" +
                             type + R"(","payload":)" + payload + R"(},"page":null})";
    stream.async_write(asio::buffer(text), [](beast::error_code, std::size_t) {});
    run(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }
  // Reads frames until one holds every one of `parts`; its text, or empty once
  // `limit` has passed, when the console is closed.
  std::string until(std::vector<std::string> parts, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (read_frame(deadline)) return {};
      if (holds(seen.back(), parts)) return seen.back();
    }
  }
  // Reads frames until one is exactly `text`; false once `limit` has passed.
  bool reads(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (read_frame(deadline)) return false;
      if (seen.back() == text) return true;
    }
  }
  // Replies to one request, or to several, come in no fixed order: find() looks at
  // the frames read since the last mark() before it reads on.
  void mark() { from_ = seen.size(); }
  std::string find(const std::vector<std::string>& parts,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
    for (std::size_t i = from_; i < seen.size(); ++i)
      if (holds(seen[i], parts)) return seen[i];
    return until(parts, limit);
  }

  // Reads frames until the connection ends; the close frame's reason when the server
  // sent one, nothing when the connection ended without one or `limit` passed.
  std::optional<ws::close_reason> close_reason(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const beast::error_code ec = read_frame(deadline);
      if (ec == ws::error::closed) return stream.reason();
      if (ec) return std::nullopt;
    }
  }

  // How many frames read so far hold `part`.
  int count(const std::string& part) const {
    int n = 0;
    for (const auto& f : seen) n += f.find(part) != std::string::npos;
    return n;
  }

 private:
  // Reads one frame into `seen` by `deadline`; the read's error otherwise.
  beast::error_code read_frame(std::chrono::steady_clock::time_point deadline) {
    beast::flat_buffer buf;
    beast::error_code ec = asio::error::timed_out;
    stream.async_read(buf, [&ec](beast::error_code e, std::size_t) { ec = e; });
    run(deadline);
    if (!ec) seen.push_back(beast::buffers_to_string(buf.data()));
    return ec;
  }
  // Runs the console's operation; at `deadline` the connection is closed under it.
  void run(std::chrono::steady_clock::time_point deadline) {
    run_until(io, deadline, [this] { stream.next_layer().close(); });
  }
  static bool holds(const std::string& text, const std::vector<std::string>& parts) {
    for (const auto& p : parts)
      if (text.find(p) == std::string::npos) return false;
    return true;
  }
  std::size_t from_ = 0;
};

}  // namespace kovira::test
