// Health, app information, the sign-in and account hand-overs, and the stand-in
// answer of switched-off routes.
#include "access.hpp"
#include "handlers.hpp"
#include "http_log.hpp"
#include "kovira/codec/codec.hpp"
#include "kovira/db/async.hpp"
#include "kovira/log.hpp"
#include "kovira/records/app_config.hpp"

#include <cstdio>

namespace kovira::http {

namespace handlers {

namespace {

// Appended piece by piece: for "\"" + a temporary string (an insert at its front)
// GCC 12 sees a copy that may overlap itself and warns (-Wrestrict) where none does.
std::string opt_text(const std::optional<std::string>& v) {
  // An absent value is logged as a bare None while a present one is quoted, so a parameter whose
  // text is None stays distinguishable from a missing one.
  if (!v) return "None";
  std::string out(1, '"');
  out += log::escaped(*v);
  out += '"';
  return out;
}

// The query as the log shows it.
std::string query_text(const pages::LoginServiceQueryParams& q) {
  return "LoginServiceQueryParams { action: " + opt_text(q.action) + ", d: " + opt_text(q.d) +
         ", w: " + opt_text(q.w) + ", hn: " + opt_text(q.hn) + " }";
}

// The 503 sent when the manager client returns no address, which the two redirecting handlers
// check before they use the result.
Response manager_gone() {
  return plain_response(bhttp::status::service_unavailable, "Server is stopping");
}
}  // namespace

Handler ping() {
  return [](Request&) -> asio::awaitable<Response> {
    std::fputs("local_ping\n", stdout);
    // Flushed at once, because stdout is usually block buffered when it is a pipe or a file and
    // the line would otherwise stay in the buffer.
    std::fflush(stdout);
    co_return plain_response(bhttp::status::ok, "ok");
  };
}

// Sends a health request through the database pool, so "ok" also means the database answered. A
// failed request and a reply of any kind other than Success both end as 500.
Handler healthcheck(State state) {
  return [state](Request&) -> asio::awaitable<Response> {
    auto r = co_await db::run_db_request_async(state->db_pool, state->blocking, db::DbRequest::Healthcheck{});
    if (r && r->is<db::DbResponse::Success>()) co_return plain_response(bhttp::status::ok, "ok");
    co_return plain_response(bhttp::status::internal_server_error, "error");
  };
}

Handler app_info(State state) {
  return [state](Request& req) -> asio::awaitable<Response> {
    app_log()->debug("get_app_info: ip: {} ", endpoint_text(req.peer));
    // The configuration is read from the shared holder on each request, not captured when the
    // handler is made.
    co_return json_response(codec::to_json(app_info_from_init_config(state->init_config->get())));
  };
}

// Redirects to the sign-in address obtained from the manager. The checks run in order: host,
// origin, query, then login; the manager is asked only when all four have passed.
Handler signin_url(State state, CorsSettings cors, std::string webview_host) {
  return [state, cors, webview_host](Request& req) -> asio::awaitable<Response> {
    if (!host_allowed(req, cors)) co_return forbidden_host();
    if (!origin_allowed(req, cors)) co_return forbidden_origin();
    auto query = pages::read_login_service_query(req.raw.target());
    if (!query) co_return reply_response(query.error());
    if (!is_admin_request(req, *state)) co_return login_required();
    app_log()->debug("get_signin_cb_url_handler: ip: {} {}", endpoint_text(req.peer),
                    query_text(*query));
    const std::string ip = unmapped(req.peer.address()).to_string();
    std::optional<std::string> local_address;
    // A page of this machine may come over IPv4 or IPv6 loopback; it is called back
    // on the loopback address where the server listens (127.0.0.1 wherever it does).
    if (ip == "127.0.0.1" || ip == "::1") {
      // The name in `hn` is used only when it equals webview_host exactly; any other value falls
      // back to the request's loopback host, so the query cannot choose an arbitrary redirect
      // target.
      local_address = query->hn && *query->hn == webview_host ? *query->hn : req.loopback_host;
      app_log()->debug("get_signin_cb_url_handler: local_address using as redirect {}",
                      *local_address);
    } else if (ip.starts_with("192") || ip.starts_with("10")) {
      app_log()->debug("get_signin_cb_url_handler: local_address: {} skipping use", ip);
    }
    std::vector<std::pair<std::string, std::string>> extra;
    // Only the value "login" is passed on, as a fixed pair; any other action is dropped without an
    // error.
    if (query->action && *query->action == "login") extra.emplace_back("action", "login");
    const auto url =
        co_await state->manager.signin_address(std::move(extra), std::move(local_address));
    if (!url) co_return manager_gone();
    co_return redirect_response(*url);
  };
}

// Redirects to the account address from the manager, which is asked only after the host and login
// checks have passed.
Handler account_url(State state, CorsSettings cors) {
  return [state, cors](Request& req) -> asio::awaitable<Response> {
    app_log()->debug("go_to_online_account_handler: ip: {} ", endpoint_text(req.peer));
    if (!host_allowed(req, cors)) co_return forbidden_host();
    if (!is_admin_request(req, *state)) co_return login_required();
    const auto url = co_await state->manager.account_address();
    if (!url) co_return manager_gone();
    app_log()->debug("go_to_online_account_handler: url: {} ", *url);
    co_return redirect_response(*url);
  };
}

Handler signin_callback(SigninCallback callback) {
  return [callback](Request& req) -> asio::awaitable<Response> {
    auto query = pages::read_login_callback_query(req.raw.target());
    if (!query) co_return reply_response(query.error());
    // An empty callback is allowed: the query is still parsed first, so a malformed one gets its
    // own refusal, and a valid one is sent to the start page with an error parameter.
    if (!callback) co_return redirect_response("/?error=no_code");
    co_return co_await callback(std::move(query).value(), req);
  };
}

Handler no_content() {
  return [](Request&) -> asio::awaitable<Response> {
    co_return empty_response(bhttp::status::no_content);
  };
}

// Answers without touching the database or any state, unlike healthcheck, so it shows only that
// the server handles requests.
Handler desktop_healthcheck() {
  return [](Request&) -> asio::awaitable<Response> {
    co_return plain_response(bhttp::status::ok, "ok");
  };
}

}  // namespace handlers
}  // namespace kovira::http
