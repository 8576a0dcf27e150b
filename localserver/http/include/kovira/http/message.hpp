#pragma once
// What a route handler receives and answers: the parsed request with its peer, path
// parameters and cookies, and a response whose body is a text, bytes of the
// program's own read-only data, a range of an open file, or a protocol switch.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kovira::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

using RawRequest = bhttp::request<bhttp::string_body>;

// The request's cookies, and the changes a handler makes to them, which go out as
// Set-Cookie headers of the response.
class CookieJar {
 public:
  // Reads every Cookie header of the request; the first of a repeated name holds.
  static CookieJar from_request(const RawRequest& req);

  std::optional<std::string_view> get(std::string_view name) const;
  // Sets a cookie; `attributes` follow the value as written ("Path=/; HttpOnly").
  void set(std::string name, std::string value, std::string attributes);
  // Tells the browser to drop the cookie under that path.
  void remove(std::string name, std::string path);
  // The Set-Cookie header values, in the order the changes were made.
  const std::vector<std::string>& set_cookie_headers() const { return out_; }

 private:
  std::vector<std::pair<std::string, std::string>> in_;
  std::vector<std::string> out_;
};

// One request as a handler sees it.
struct Request {
  RawRequest raw;
  tcp::endpoint peer;
  tcp::endpoint local;
  // Path parameters of the matched route, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;
  CookieJar cookies;
  // Counts a descriptor that serving the request opens beyond its connection's own
  // (a file it sends): what keeps it counted until the file is closed, or none when
  // the request comes from another machine and too few descriptors would be left
  // free for the host's. Unset: nothing is counted. Set by the server.
  std::function<std::optional<std::shared_ptr<void>>()> count_descriptor;
  // How this machine reaches the server that took the request, as the host of an
  // address: "127.0.0.1" for one listening there or on every address, its own for
  // one on another address of 127/8, "[::1]" for one on IPv6 loopback alone. Set by
  // the server.
  std::string loopback_host = "127.0.0.1";

  // The target's path (before "?") and query (after the first "?", empty when none).
  std::string_view path() const;
  std::string_view query() const;
  std::string_view param(std::string_view name) const;
  std::optional<std::string_view> header(bhttp::field f) const;
};

// An open file and the byte range of it to send.
struct FileRange {
  // Keeps the file's descriptor counted; let go after the file is closed.
  std::shared_ptr<void> counted;
  beast::file file;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

class ConnectionSet;

// Takes over the connection after the response: gets the stream, the request and
// the server's set of open connections, in which it registers itself.
using Upgrade = std::function<asio::awaitable<void>(beast::tcp_stream, RawRequest,
                                                    std::shared_ptr<ConnectionSet>)>;

struct Response {
  bhttp::status status = bhttp::status::ok;
  bhttp::fields headers;
  std::variant<std::string, std::span<const char>, FileRange> body;
  // Set by the WebSocket route: the session hands its stream over instead of
  // writing anything itself.
  Upgrade upgrade;
  // The connection is closed after this answer.
  bool close = false;

  std::uint64_t body_size() const;
};

// A text body with its content type ("" for none).
Response text_response(bhttp::status status, std::string body, std::string_view content_type);
// "text/plain; charset=utf-8".
Response plain_response(bhttp::status status, std::string body);
// "application/json".
Response json_response(std::string body);
// 307 with Location and an empty body.
Response redirect_response(std::string_view location);
// A status alone, with an empty body.
Response empty_response(bhttp::status status);

using Handler = std::function<asio::awaitable<Response>(Request&)>;

// A socket address as the logs write it: "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const tcp::endpoint& ep);

// Whether a peer address is the host's own machine.
bool is_loopback_peer(const asio::ip::address& address);

// An IPv4 address mapped into IPv6 as the IPv4 address; any other as it is.
asio::ip::address unmapped(const asio::ip::address& address);

// The address that stands for a peer wherever something is counted per peer: an
// IPv4 address itself, an IPv6 one its /64 (one network's hosts pick addresses
// within it at will).
asio::ip::address peer_network(const asio::ip::address& address);

}  // namespace kovira::http
