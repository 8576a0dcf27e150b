// The WebSocket endpoint of the pages.
#include "access.hpp"
#include "handlers.hpp"

namespace kovira::http::handlers {

Handler websocket(State state, CorsSettings cors) {
  return [state, cors](Request& req) -> asio::awaitable<Response> {
    if (!origin_allowed(req, cors)) co_return forbidden_origin();
    co_return plain_response(bhttp::status::not_implemented, "Not implemented");
  };
}

}  // namespace kovira::http::handlers
