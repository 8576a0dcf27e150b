#include "access.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace kovira::http {

namespace {

// The IPv4 addresses of this machine's interfaces.
std::vector<std::string> machine_ipv4_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    out.push_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)).to_string());
  }
  ::freeifaddrs(list);
  return out;
}

bool own_origin(std::string_view origin, const tcp::endpoint& local) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  std::string_view hostport = origin.substr(kScheme.size());
  const std::string port = std::to_string(local.port());
  std::string_view host;
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    if (local.port() != 80) return false;
    host = hostport;
  } else {
    if (hostport.substr(colon + 1) != port) return false;
    host = hostport.substr(0, colon);
  }
  if (host == "localhost") return true;
  beast::error_code ec;
  const auto addr = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return false;
  const std::string text = addr.to_string();
  if (addr.is_loopback()) return true;
  if (local.address().is_v4() && local.address().to_string() == text) return true;
  for (const auto& a : machine_ipv4_addresses())
    if (a == text) return true;
  return false;
}

}  // namespace

bool origin_allowed(const Request& req, const CorsSettings& cors) {
  const auto origin = req.header(bhttp::field::origin);
  if (!origin) return true;
  if (*origin == "null") return false;
  if (own_origin(*origin, req.local)) return true;
  if (cors.allow_any_origin) return true;
  for (const auto& o : cors.allowed_origins)
    if (o == *origin) return true;
  return false;
}

bool is_admin_request(const Request& req, AppState& state) {
  if (state.is_host_peer(req.peer.address())) return true;
  if (auto token = req.cookies.get(kLoginCookie); token && state.logins.find_by_token(*token))
    return true;
  return !state.init_config->get().user_prefs.require_local_login;
}

Response forbidden_origin() {
  return plain_response(bhttp::status::forbidden, "Forbidden origin");
}

Response login_required() {
  return plain_response(bhttp::status::unauthorized, "Login required");
}

Response reply_response(const pages::HttpReply& reply) {
  return text_response(static_cast<bhttp::status>(reply.status), reply.body, reply.content_type);
}

}  // namespace kovira::http
