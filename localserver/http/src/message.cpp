/*
 * Reads the parts of a parsed request that handlers ask for and builds the responses they return.
 * CookieJar keeps two lists: cookies that came in, filled by from_request, and header lines to
 * send, added by set and remove. A cookie set during a request is therefore not seen by get. The
 * address helpers at the end bring IPv4 and IPv6 peers to a common form for logging and
 * comparison.
 */
#include "kovira/http/message.hpp"

#include "header_text.hpp"

#include <algorithm>

namespace kovira::http {

CookieJar CookieJar::from_request(const RawRequest& req) {
  CookieJar jar;
  // Beast keeps fields of the same name next to each other, so stepping on from the first match
  // reaches every Cookie header.
  for (auto it = req.find(bhttp::field::cookie);
       it != req.end() && it->name() == bhttp::field::cookie; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view pair = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view name = trim(pair.substr(0, eq));
      std::string_view value = trim(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      // The first cookie of a name wins: a="1"; a=2 stores 1, without its quotes.
      if (!jar.get(name)) jar.in_.emplace_back(std::string(name), std::string(value));
    }
  }
  return jar;
}

// The view points into the jar and must not outlive it; set and remove leave that list alone.
std::optional<std::string_view> CookieJar::get(std::string_view name) const {
  for (const auto& [n, v] : in_)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

// Name, value and attributes are joined as given, without quoting or escaping, so the caller must
// pass text that fits a cookie line.
void CookieJar::set(std::string name, std::string value, std::string attributes) {
  std::string line = name + "=" + value;
  if (!attributes.empty()) line += "; " + attributes;
  out_.push_back(std::move(line));
}

void CookieJar::remove(std::string name, std::string path) {
  out_.push_back(name + "=; Path=" + path + "; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
}

std::string_view Request::path() const {
  std::string_view t = raw.target();
  // Without a '?' find gives npos, and substr then returns the whole target.
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = raw.target();
  const auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

// A missing parameter and an empty one look the same here, while header tells the two apart.
std::string_view Request::param(std::string_view name) const {
  for (const auto& [n, v] : params)
    if (n == name) return v;
  return {};
}

std::optional<std::string_view> Request::header(bhttp::field f) const {
  auto it = raw.find(f);
  if (it == raw.end()) return std::nullopt;
  return std::string_view(it->value());
}

std::uint64_t Response::body_size() const {
  if (auto* s = std::get_if<std::string>(&body)) return s->size();
  if (auto* s = std::get_if<std::span<const char>>(&body)) return s->size();
  // This is the length of the part to send, not of the file: for bytes 100 to 199 it is 100.
  return std::get<FileRange>(body).size;
}

Response text_response(bhttp::status status, std::string body, std::string_view content_type) {
  Response r;
  r.status = status;
  if (!content_type.empty()) r.headers.set(bhttp::field::content_type, content_type);
  r.body = std::move(body);
  return r;
}

Response plain_response(bhttp::status status, std::string body) {
  return text_response(status, std::move(body), "text/plain; charset=utf-8");
}

Response json_response(std::string body) {
  return text_response(bhttp::status::ok, std::move(body), "application/json");
}

Response redirect_response(std::string_view location) {
  Response r;
  r.status = bhttp::status::temporary_redirect;
  r.headers.set(bhttp::field::location, location);
  return r;
}

Response empty_response(bhttp::status status) {
  Response r;
  r.status = status;
  return r;
}

// Appended piece by piece, as opt_text of the routes is, for GCC 12's -Wrestrict.
std::string endpoint_text(const tcp::endpoint& ep) {
  const auto a = ep.address();
  std::string out;
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (a.is_v6()) out += '[';
  out += a.to_string();
  if (a.is_v6()) out += ']';
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

// A dual-stack socket reports IPv4 clients as mapped IPv6 addresses; without this, one client
// could compare as two, and a mapped loopback would not count as loopback.
asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

bool is_loopback_peer(const asio::ip::address& address) { return unmapped(address).is_loopback(); }

asio::ip::address peer_network(const asio::ip::address& address) {
  const auto a = unmapped(address);
  if (!a.is_v6()) return a;
  auto bytes = a.to_v6().to_bytes();
  // Keeps the first 64 bits, so IPv6 peers of one subnet compare equal; an IPv4 address is
  // returned whole. Building from bytes alone also drops the scope id.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

}  // namespace kovira::http
