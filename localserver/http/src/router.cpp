/*
 * Maps a request's path and method to a handler and finishes the answer that comes back.
 * Registration turns each pattern into a list of literal, parameter and rest segments, and
 * matching walks a path split in the same way against them. A request enters through serve, which
 * answers CORS preflights itself and sends everything else through dispatch to match and then the
 * handler. On the way back cookies, compression and CORS headers are added in turn, except to an
 * upgrade, which passes untouched.
 */
#include "kovira/http/router.hpp"

#include "compression.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include <stdexcept>

namespace kovira::http {

namespace {

constexpr std::string_view kAllowMethods = "GET,POST";
constexpr std::string_view kAllowHeaders = "content-type,accept,authorization,x-zur-group-id";
// Bodies smaller than this are not worth a coding.
constexpr std::size_t kMinCompressSize = 32;

// The parts are views into the caller's text, which must outlive them. There is at least one part:
// "/" gives a single empty one, and "/a/" gives "a" and an empty one, so a trailing slash makes a
// different path.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string percent_decoded(std::string_view raw) {
  auto pct = boost::urls::make_pct_string_view(raw);
  // Text with a malformed escape, such as "%zz", is kept as it came instead of failing the
  // request.
  if (!pct) return std::string(raw);
  std::string out;
  pct->decode({}, boost::urls::string_token::assign_to(out));
  return out;
}

bool starts_with_icase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && beast::iequals(s.substr(0, prefix.size()), prefix);
}

// Media keep their bytes as stored so that byte ranges address the file itself.
bool compressible_type(std::string_view type) {
  if (starts_with_icase(type, "image/") || starts_with_icase(type, "audio/") ||
      starts_with_icase(type, "video/") || starts_with_icase(type, "application/grpc") ||
      starts_with_icase(type, "application/zip") ||
      starts_with_icase(type, "application/octet-stream"))
    return false;
  return true;
}

void compress_response(const Request& req, Response& res) {
  auto* text = std::get_if<std::string>(&res.body);
  // Only string bodies are packed here; file ranges and embedded bytes pass through unchanged.
  if (!text || text->size() < kMinCompressSize || res.upgrade) return;
  if (res.headers.find(bhttp::field::content_encoding) != res.headers.end()) return;
  if (!compressible_type(res.headers[bhttp::field::content_type])) return;
  // Added before Accept-Encoding is looked at, as the plain variant depends on that header too.
  // Inserting keeps a Vary line that the handler has set.
  res.headers.insert(bhttp::field::vary, "accept-encoding");
  const auto accept = req.header(bhttp::field::accept_encoding);
  if (!accept) return;
  const Coding c = choose_coding(*accept);
  if (c == Coding::identity) return;
  auto packed = compress(c, *text);
  // If packing fails the plain text is still whole and no Content-Encoding has been set, so the
  // answer stays consistent.
  if (!packed) return;
  *text = std::move(*packed);
  res.headers.set(bhttp::field::content_encoding, coding_name(c));
}

}  // namespace

bool is_valid_header_value(std::string_view text) {
  // The unsigned type matters: as signed chars, bytes from 0x80 up would compare below 0x20 and be
  // refused. CR and LF are refused, since they would end the header line.
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

Router::Router(CorsSettings cors) : cors_(std::move(cors)) {
  std::erase_if(cors_.allowed_origins,
                [](const std::string& o) { return !is_valid_header_value(o); });
}

bool Router::origin_allowed_by_cors(std::string_view origin) const {
  // Refused even when any origin is allowed.
  if (origin == "null") return false;
  if (cors_.allow_any_origin) return true;
  for (const auto& o : cors_.allowed_origins)
    if (o == origin) return true;
  return false;
}

// Patterns are compared as text, so "/a/:x" and "/a/:y" become two routes. A bad pattern throws
// before anything is added to the table.
Router::Route& Router::route_for(std::string_view pattern) {
  for (auto& r : routes_)
    if (r.pattern == pattern) return r;
  Route r;
  r.pattern = std::string(pattern);
  const auto parts = split_path(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (!p.empty() && p.front() == ':') {
      r.segments.push_back({Segment::param, std::string(p.substr(1))});
    } else if (!p.empty() && p.front() == '*') {
      if (i + 1 != parts.size()) throw std::logic_error("rest segment not last: " + r.pattern);
      r.segments.push_back({Segment::rest, std::string(p.substr(1))});
    } else {
      r.segments.push_back({Segment::literal, std::string(p)});
    }
  }
  routes_.push_back(std::move(r));
  return routes_.back();
}

Router& Router::route(bhttp::verb method, std::string_view pattern, Handler handler) {
  Route& r = route_for(pattern);
  // A handler without a method answers every method, so it clashes with any other on the same
  // pattern.
  for (const auto& h : r.handlers)
    if (!h.method || *h.method == method)
      throw std::logic_error("route registered twice: " + r.pattern);
  r.handlers.push_back({method, std::move(handler)});
  return *this;
}

Router& Router::any(std::string_view pattern, Handler handler) {
  Route& r = route_for(pattern);
  if (!r.handlers.empty()) throw std::logic_error("route registered twice: " + r.pattern);
  r.handlers.push_back({std::nullopt, std::move(handler)});
  return *this;
}

// The route with the most literal segments wins: for "/a/b", the pattern "/a/b" scores 2 and
// "/a/:x" scores 1. On a tie the one registered first stays. The caller's params are written only
// when a route matches.
const Router::Route* Router::match(std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>& params) const {
  const auto parts = split_path(path);
  const Route* best = nullptr;
  int best_literals = -1;
  std::vector<std::pair<std::string, std::string>> found;
  for (const Route& r : routes_) {
    found.clear();
    int literals = 0;
    bool ok = true;
    std::size_t i = 0;
    for (; ok && i < r.segments.size(); ++i) {
      const Segment& s = r.segments[i];
      if (s.kind == Segment::rest) {
        if (i >= parts.size()) {
          ok = false;
          break;
        }
        // The rest of the raw path from this segment on.
        const char* begin = parts[i].data();
        std::string_view rest(begin, static_cast<std::size_t>(path.data() + path.size() - begin));
        if (rest.empty())
          ok = false;
        else
          found.emplace_back(s.text, percent_decoded(rest));
        // Marks all parts as consumed, for the length check after the loop.
        i = parts.size();
        break;
      }
      if (i >= parts.size()) {
        ok = false;
      } else if (s.kind == Segment::literal) {
        ok = parts[i] == s.text;
        ++literals;
      } else {
        ok = !parts[i].empty();
        // Decoding comes after splitting, so "a%2Fb" stays one segment and yields "a/b".
        if (ok) found.emplace_back(s.text, percent_decoded(parts[i]));
      }
    }
    // Parts left over mean that the path is longer than the pattern.
    if (!ok || i != parts.size()) continue;
    if (literals > best_literals) {
      best = &r;
      best_literals = literals;
      params = found;
    }
  }
  return best;
}

asio::awaitable<Response> Router::dispatch(Request& req) const {
  const Route* r = match(req.path(), req.params);
  if (!r) co_return empty_response(bhttp::status::not_found);
  const bhttp::verb method = req.raw.method();
  const Handler* handler = nullptr;
  for (const auto& h : r->handlers)
    if (!h.method || *h.method == method) handler = &h.handler;
  // HEAD falls back to the GET handler; the session then sends the head without the body.
  if (!handler && method == bhttp::verb::head)
    for (const auto& h : r->handlers)
      if (h.method == bhttp::verb::get) handler = &h.handler;
  if (!handler) {
    std::string allow;
    for (const auto& h : r->handlers) {
      if (!allow.empty()) allow += ',';
      // The method is present here, because a handler without one would have been chosen above.
      // GET and POST handlers give "GET,HEAD,POST".
      allow += std::string(bhttp::to_string(*h.method));
      if (*h.method == bhttp::verb::get) allow += ",HEAD";
    }
    Response res = empty_response(bhttp::status::method_not_allowed);
    res.headers.set(bhttp::field::allow, allow);
    co_return res;
  }
  co_return co_await (*handler)(req);
}

asio::awaitable<Response> Router::serve(Request& req) const {
  const auto origin = req.header(bhttp::field::origin);
  const bool origin_ok = origin && origin_allowed_by_cors(*origin);
  auto add_cors = [&](Response& res) {
    if (origin_ok)
      res.headers.set(bhttp::field::access_control_allow_origin,
                      cors_.allow_any_origin ? std::string_view("*") : *origin);
    // Added even when the origin is absent or refused, because the answer still varies with it.
    if (!cors_.allow_any_origin) res.headers.insert(bhttp::field::vary, "origin");
  };

  // An OPTIONS request lacking either header is no preflight and goes to the routes. A refused
  // origin also gets 200, but without the allow-origin header that a browser looks for.
  if (req.raw.method() == bhttp::verb::options && origin &&
      req.header(bhttp::field::access_control_request_method)) {
    Response res = empty_response(bhttp::status::ok);
    add_cors(res);
    res.headers.set(bhttp::field::access_control_allow_methods, kAllowMethods);
    res.headers.set(bhttp::field::access_control_allow_headers, kAllowHeaders);
    res.headers.insert(bhttp::field::vary, "access-control-request-method");
    res.headers.insert(bhttp::field::vary, "access-control-request-headers");
    co_return res;
  }

  // Filled before dispatch so that handlers can read the jar; what it has to set is collected
  // afterwards.
  req.cookies = CookieJar::from_request(req.raw);
  Response res = co_await dispatch(req);
  if (res.upgrade) co_return res;
  // Inserted, not set, so that each cookie keeps its own header line.
  for (const auto& line : req.cookies.set_cookie_headers())
    res.headers.insert(bhttp::field::set_cookie, line);
  compress_response(req, res);
  add_cors(res);
  co_return res;
}

}  // namespace kovira::http
