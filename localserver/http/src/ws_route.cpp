// The WebSocket endpoint of the pages: who may open it, and the hand-over of the
// connection once the upgrade is accepted.
#include "access.hpp"
#include "http_log.hpp"
#include "handlers.hpp"
#include "kovira/log.hpp"
#include "kovira/pages/routes.hpp"
#include "ws_session.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace kovira::http::handlers {

namespace {
// Closes the connection that a login admitted once the login has expired: the
// registry removes it then, which its watch hears of. Waits again while the
// registry's clock has not reached the end yet.
void close_at_expiry(std::shared_ptr<asio::steady_timer> timer, State state, std::string id) {
  const auto exp = state->logins.expiry_of(id);
  if (!exp) return;
  const std::uint64_t now = state->logins.now();
  timer->expires_after(std::chrono::seconds(*exp >= now ? *exp - now + 1 : 0));
  timer->async_wait([timer, state, id = std::move(id)](beast::error_code ec) mutable {
    if (ec) return;
    state->logins.remove_expired();
    close_at_expiry(std::move(timer), std::move(state), std::move(id));
  });
}

// A connection that a login let in lasts as long as the login: a logout or the
// login's expiry closes it.
OnAccepted bound_to_login(State state, std::string login_id, asio::any_io_executor executor) {
  return [state = std::move(state), id = std::move(login_id),
          executor = std::move(executor)](manager::CloseConnection close) -> std::function<void()> {
    const auto watch = state->logins.watch(id, std::move(close));
    auto timer = std::make_shared<asio::steady_timer>(executor);
    close_at_expiry(timer, state, id);
    return [state, watch, timer] {
      state->logins.unwatch(watch);
      timer->cancel();
    };
  };
}

bool valid_upgrade(const Request& req) {
  if (!beast::websocket::is_upgrade(req.raw)) return false;
  const auto version = req.header(bhttp::field::sec_websocket_version);
  const auto key = req.header(bhttp::field::sec_websocket_key);
  return version && *version == "13" && key && !key->empty();
}
}  // namespace

Handler websocket(State state, CorsSettings cors) {
  return [state, cors](Request& req) -> asio::awaitable<Response> {
    if (!valid_upgrade(req))
      co_return plain_response(bhttp::status::bad_request, "Not a WebSocket upgrade");
    if (!host_allowed(req, cors)) co_return forbidden_host();
    if (!origin_allowed(req, cors)) co_return forbidden_origin();
    auto query = pages::read_ws_connection_query(req.raw.target());
    if (!query) co_return reply_response(query.error());

    std::string rid(req.param("rid"));
    ws_log()->debug("websocket_handler ip: {} {}", endpoint_text(req.peer), log::escaped(rid));
    const auto token = req.cookies.get(kLoginCookie);
    const auto login = state->logins.find_by_token(token ? *token : std::string_view("-"));
    // A page of another machine needs a login unless the host left the network open.
    const bool host = state->is_host_peer(req.peer.address());
    const bool login_needed = !host && state->init_config->get().user_prefs.require_local_login;
    if (!login && login_needed) co_return login_required();
    if (!login) ws_log()->warn("! NOT BLOCKING UNAUTHENTICATED WS CONNECTION !");
    ws_log()->debug("WS JOIN user_id: {}", login ? login->id : std::string("ANON"));

    Response res;
    res.status = bhttp::status::switching_protocols;
    std::optional<std::string> admitted_by;
    if (login_needed) admitted_by = login->id;
    res.upgrade = [state, rid = std::move(rid), admitted_by = std::move(admitted_by),
                   share = state->reply_shares.share_of(req.peer.address(), host),
                   requests = state->requests.of(req.peer.address(), host)](
                      beast::tcp_stream stream, RawRequest raw,
                      std::shared_ptr<ConnectionSet> connections) mutable {
      OnAccepted on_accepted;
      if (admitted_by)
        on_accepted = bound_to_login(state, std::move(*admitted_by), stream.get_executor());
      return run_ws_session(std::move(stream), std::move(raw), std::move(connections),
                            state->manager, std::move(rid), std::move(on_accepted),
                            std::move(share), state->page_heartbeat, std::move(requests));
    };
    co_return res;
  };
}

}  // namespace kovira::http::handlers
