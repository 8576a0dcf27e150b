/*
 * Decides whether a request may be served by its Origin and Host headers and whether its sender
 * counts as an administrator, and makes the refusals that go with those answers. Both header
 * checks bring a host to one spelling with host_part and then ask is_own_host whether it names
 * this machine; the configured origins are the fallback. Nothing is cached: names and interface
 * addresses are read from the system again whenever a check gets that far.
 */
#include "access.hpp"

#include "kovira/text/ascii.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kovira::http {

namespace {

// The addresses of this machine's interfaces, IPv6 ones without their scope.
std::vector<asio::ip::address> machine_addresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null pointer here.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // The socket address is in network order and address_v4 takes a host-order number; the IPv6
      // bytes below are copied in the order they stand.
      out.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr),
                bytes.begin());
      out.emplace_back(asio::ip::address_v6(bytes));
    }
  }
  ::freeifaddrs(list);
  return out;
}

// The address without an IPv6 scope, an IPv4 one mapped into IPv6 as IPv4.
asio::ip::address plain(const asio::ip::address& a) {
  const asio::ip::address u = unmapped(a);
  // Rebuilding from the bytes alone drops the scope, so that fe80::1%eth0 equals the fe80::1 that
  // machine_addresses lists.
  if (u.is_v6()) return asio::ip::address_v6(u.to_v6().to_bytes());
  return u;
}

// Splits "scheme://host[:port]" into its host part and port text (empty without).
bool split_origin(std::string_view origin, std::string_view& scheme, std::string_view& host,
                  std::string_view& port) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  scheme = origin.substr(0, sep);
  std::string_view rest = origin.substr(sep + 3);
  if (rest.empty()) return false;
  std::size_t host_end;
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay on the host, since host_part needs them to tell an IPv6 literal from a
    // name with a port.
    host_end = close + 1;
  } else {
    host_end = rest.find(':');
    if (host_end == std::string_view::npos) host_end = rest.size();
  }
  host = rest.substr(0, host_end);
  rest.remove_prefix(host_end);
  if (rest.empty()) {
    port = {};
    return true;
  }
  // A colon with nothing after it is refused, so an empty port means that none was written.
  if (rest.front() != ':' || rest.size() < 2) return false;
  port = rest.substr(1);
  return true;
}

bool own_origin(std::string_view origin, const tcp::endpoint& local) {
  std::string_view scheme, host, port;
  if (!split_origin(origin, scheme, host, port) || scheme != "http") return false;
  if (port.empty() ? local.port() != 80 : port != std::to_string(local.port())) return false;
  const auto h = host_part(host);
  return h && is_own_host(*h, local);
}

}  // namespace

// Yields the lower-case host without port, brackets or one trailing dot: "LocalHost.:8080" gives
// "localhost", "[::1]:8080" gives "::1". None for an empty or malformed host.
std::optional<std::string> host_part(std::string_view text) {
  std::string_view host;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string_view after = text.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    beast::error_code ec;
    std::string literal(host);
    // A zone written as in a URL.
    if (const auto zone = literal.find("%25"); zone != std::string::npos) literal.erase(zone + 1, 2);
    asio::ip::make_address_v6(literal, ec);
    if (ec) return std::nullopt;
    return text::to_ascii_lower(literal);
  }
  const auto colon = text.find(':');
  host = text.substr(0, colon);
  // Two colons outside brackets are a bare IPv6 address, where host and port can't be told apart.
  if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  return text::to_ascii_lower(host);
}

std::pair<std::string, std::string> machine_names() {
  char name[256] = {};
  // One byte less than the buffer keeps the last zero in place, so a cut name still ends.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  std::string host = text::to_ascii_lower(std::string_view(name));
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return {};
  return {host, host + ".local"};
}

// Expects the host as host_part returns it, since names are compared exactly. The interfaces are
// listed last, after the cheaper comparisons have failed.
bool is_own_host(std::string_view host, const tcp::endpoint& local) {
  if (host == "localhost") return true;
  beast::error_code ec;
  const auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) {
    const auto [name, dot_local] = machine_names();
    // Without the check for empty, a failed name lookup would match an empty host.
    return !name.empty() && (host == name || host == dot_local);
  }
  const asio::ip::address a = plain(addr);
  if (a.is_loopback() || a == plain(local.address())) return true;
  for (const auto& m : machine_addresses())
    if (plain(m) == a) return true;
  return false;
}

bool origin_allowed(const Request& req, const CorsSettings& cors) {
  const auto origin = req.header(bhttp::field::origin);
  if (!origin) return true;
  // Stands before the settings, so "null" is refused even when any origin is allowed.
  if (*origin == "null") return false;
  if (own_origin(*origin, req.local)) return true;
  if (cors.allow_any_origin) return true;
  for (const auto& o : cors.allowed_origins)
    if (o == *origin) return true;
  return false;
}

bool host_allowed(const Request& req, const CorsSettings& cors) {
  const auto header = req.header(bhttp::field::host);
  if (!header || cors.allow_any_origin) return true;
  const auto host = host_part(*header);
  if (!host) return false;
  if (is_own_host(*host, req.local)) return true;
  for (const auto& o : cors.allowed_origins) {
    std::string_view scheme, origin_host, port;
    // Entries without a scheme ("name:port") are taken as a host and port.
    const auto h = split_origin(o, scheme, origin_host, port) ? host_part(origin_host) : host_part(o);
    if (h && *h == *host) return true;
  }
  return false;
}

// One of three is enough: a host peer, a login cookie whose token is found, or a setting that
// requires no local login. The setting is read per request.
bool is_admin_request(const Request& req, AppState& state) {
  if (state.is_host_peer(req.peer.address())) return true;
  if (auto token = req.cookies.get(kLoginCookie); token && state.logins.find_by_token(*token))
    return true;
  return !state.init_config->get().user_prefs.require_local_login;
}

Response forbidden_origin() {
  return plain_response(bhttp::status::forbidden, "Forbidden origin");
}

Response forbidden_host() {
  return plain_response(bhttp::status::forbidden, "Forbidden host");
}

// Answers 401 where the two above answer 403: a login can change the outcome of is_admin_request,
// but not of the header checks.
Response login_required() {
  return plain_response(bhttp::status::unauthorized, "Login required");
}

Response reply_response(const pages::HttpReply& reply) {
  return text_response(static_cast<bhttp::status>(reply.status), reply.body, reply.content_type);
}

}  // namespace kovira::http
