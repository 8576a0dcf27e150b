#pragma once
// Routes by path pattern and method, with the layers every answer passes through:
// CORS (preflights and allow-origin), response compression and the cookie jar.
//
// Patterns are made of "/"-separated segments: a literal, ":name" for one non-empty
// segment, or a final "*name" for the non-empty rest of the path. A path that no
// route matches answers 404 with an empty body; a route that lacks the method
// answers 405 with Allow. A route registered for GET answers HEAD as well.
//
// Thread contract: built on one thread, then shared read-only by every connection.
#include "kovira/http/message.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kovira::http {

// Who may call across origins, and with what.
struct CorsSettings {
  bool allow_any_origin = false;
  // Exact origins ("http://host:port"); entries that are no valid header value are
  // dropped when the router is built.
  std::vector<std::string> allowed_origins;
};

// Whether a byte string may stand as a header value: tab, space, visible ASCII and
// bytes from 0x80 up.
bool is_valid_header_value(std::string_view text);

class Router {
 public:
  explicit Router(CorsSettings cors = {});

  // Registers `handler` for `method` on `pattern`. The same pattern and method twice
  // is a programming error and throws.
  Router& route(bhttp::verb method, std::string_view pattern, Handler handler);
  // Registers `handler` for every method on `pattern`.
  Router& any(std::string_view pattern, Handler handler);

  // Runs the request through the layers and its route.
  asio::awaitable<Response> serve(Request& req) const;

  const CorsSettings& cors() const { return cors_; }
  bool origin_allowed_by_cors(std::string_view origin) const;

 private:
  struct Segment {
    enum Kind { literal, param, rest } kind;
    std::string text;
  };
  struct MethodHandler {
    std::optional<bhttp::verb> method;  // none: every method
    Handler handler;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<MethodHandler> handlers;
  };

  Route& route_for(std::string_view pattern);
  const Route* match(std::string_view path,
                     std::vector<std::pair<std::string, std::string>>& params) const;
  asio::awaitable<Response> dispatch(Request& req) const;

  CorsSettings cors_;
  std::vector<Route> routes_;
};

}  // namespace kovira::http
