// The WebSocket endpoint of the pages: who may open it.
#include "access.hpp"
#include "handlers.hpp"
#include "kovira/log.hpp"
#include "kovira/pages/routes.hpp"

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
    if (!is_admin_request(req, *state)) co_return login_required();
    co_return plain_response(bhttp::status::service_unavailable, "Sessions are not available");
  };
}

}  // namespace kovira::http::handlers
