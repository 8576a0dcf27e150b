// The WebSocket endpoint of the pages: who may open it, and the hand-over of the
// connection once the upgrade is accepted.
#include "access.hpp"
#include "handlers.hpp"
#include "http_log.hpp"
#include "kovira/log.hpp"
#include "kovira/pages/routes.hpp"
#include "ws_session.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace kovira::http::handlers {

namespace {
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
    if (!origin_allowed(req, cors)) co_return forbidden_origin();
    auto query = pages::read_ws_connection_query(req.raw.target());
    if (!query) co_return reply_response(query.error());

    std::string rid(req.param("rid"));
    ws_log()->debug("websocket_handler ip: {} {}", endpoint_text(req.peer), rid);
    const auto token = req.cookies.get(kLoginCookie);
    const auto login = state->logins.find_by_token(token ? *token : std::string_view("-"));
    // A page of another machine needs a login unless the host left the network open.
    if (!login && !state->is_host_peer(req.peer.address()) &&
        state->init_config->get().user_prefs.require_local_login)
      co_return login_required();
    if (!login) ws_log()->warn("! NOT BLOCKING UNAUTHENTICATED WS CONNECTION !");
    ws_log()->debug("WS JOIN user_id: {}", login ? login->id : std::string("ANON"));

    Response res;
    res.status = bhttp::status::switching_protocols;
    res.upgrade = [client = state->manager, rid = std::move(rid)](
                      beast::tcp_stream stream, RawRequest raw,
                      std::shared_ptr<ConnectionSet> connections) mutable {
      return run_ws_session(std::move(stream), std::move(raw), std::move(connections),
                            std::move(client), std::move(rid));
    };
    co_return res;
  };
}

}  // namespace kovira::http::handlers
