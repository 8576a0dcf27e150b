#pragma once
// Who is calling: whether a request names this server and comes from one of its
// pages, and whether the caller counts as the host.
#include "kovira/http/app_state.hpp"
#include "kovira/http/message.hpp"
#include "kovira/http/router.hpp"
#include "kovira/pages/http.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kovira::http {

// True without an Origin header; otherwise the origin must be one of this
// server's own (http, with the port the request came in on, on localhost, an
// address of this machine, its host name or "<host name>.local") or an allowed
// CORS origin. "null" never is.
bool origin_allowed(const Request& req, const CorsSettings& cors);

// Against DNS rebinding: true when the Host header names this server (one of the
// names of its own origins, or the host of an allowed CORS origin), or when there
// is none (not a browser) or any origin is allowed.
bool host_allowed(const Request& req, const CorsSettings& cors);

// The host part of "host", "host:port", "[v6]" or "[v6]:port": lower case, without
// a trailing dot, an IPv6 literal without its brackets. None when it is malformed.
std::optional<std::string> host_part(std::string_view host_and_port);

// Whether `host` (as host_part gives it) is a name or an address of this machine.
bool is_own_host(std::string_view host, const tcp::endpoint& local);

// The host, then the machine's name with ".local": the names this machine goes by
// on the network besides its addresses, in lower case.
std::pair<std::string, std::string> machine_names();

// The host: a peer on the host's own machine, a request carrying a valid local
// login, or any peer while the host does not require the login.
bool is_admin_request(const Request& req, AppState& state);

// 403 "Forbidden origin".
Response forbidden_origin();
// 403 "Forbidden host".
Response forbidden_host();
// 401 "Login required".
Response login_required();

// A refusal of the shared readers as a response.
Response reply_response(const pages::HttpReply& reply);

inline constexpr std::string_view kLoginCookie = "ZUQ_TOKEN";

}  // namespace kovira::http
