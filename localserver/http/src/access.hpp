#pragma once
// Who is calling: whether a request's Origin may call the host's own routes, and
// whether the caller counts as the host.
#include "kovira/http/app_state.hpp"
#include "kovira/http/message.hpp"
#include "kovira/http/router.hpp"
#include "kovira/pages/http.hpp"

namespace kovira::http {

// True without an Origin header; otherwise the origin must be one of this
// server's own (http on localhost or an IPv4 address of this machine, with the
// port the request came in on) or an allowed CORS origin. "null" never is.
bool origin_allowed(const Request& req, const CorsSettings& cors);

// The host: a peer on the host's own machine, a request carrying a valid local
// login, or any peer while the host does not require the login.
bool is_admin_request(const Request& req, AppState& state);

// 403 "Forbidden origin".
Response forbidden_origin();
// 401 "Login required".
Response login_required();

// A refusal of the shared readers as a response.
Response reply_response(const pages::HttpReply& reply);

inline constexpr std::string_view kLoginCookie = "ZUQ_TOKEN";

}  // namespace kovira::http
