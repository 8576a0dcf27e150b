// The route table of the local server, in its registration order.
#include "handlers.hpp"
#include "http_log.hpp"
#include "kovira/http/routes.hpp"
#include "kovira/log.hpp"

namespace kovira::http {

// The parameters are taken by value because the options are partly emptied on the way: the sign-in
// callback is moved out and the route adder is exchanged away. Adding routes needs a mutable
// Router, so all of it happens before the return turns the pointer into one to const.
std::shared_ptr<const Router> build_router(std::shared_ptr<AppState> state, RouterOptions options) {
  using bhttp::verb;
  namespace h = handlers;
  auto router = std::make_shared<Router>(options.cors);
  const CorsSettings& cors = router->cors();
  if (cors.allow_any_origin) app_log()->warn("CORS ALLOW ANY ORIGIN");

  router->route(verb::get, "/__ping", h::ping())
      .route(verb::get, "/healthcheck", h::healthcheck(state))
      .route(verb::get, "/getinfo", h::app_info(state))
      .route(verb::get, "/getinfo/:rid", h::app_info(state))
      .route(verb::get, "/ws/:rid", h::websocket(state, cors))
      .route(verb::post, "/login/:room_id", h::local_login(state, cors))
      .route(verb::get, "/login/:room_id", h::local_logout(state, cors))
      .route(verb::get, "/logincheck/:room_id", h::login_check(state))
      .route(verb::get, "/loginservice", h::signin_url(state, cors, options.webview_host))
      .route(verb::get, "/accountservice", h::account_url(state, cors))
      .route(verb::get, "/kvr/signin/:wsid",
             h::signin_callback(std::move(options.signin_callback)));

  // An unset option counts as true. The choice is made once, while the table is built, and the
  // /player paths get no route in the other branch.
  if (options.serve_desktop.value_or(true)) {
    router->any("/assets/*file", h::static_file())
        .route(verb::get, "/", h::index_page())
        .route(verb::get, "/index.html", h::index_page())
        .route(verb::get, "/player", h::player_page())
        .route(verb::get, "/player/", h::player_page())
        .route(verb::get, "/player/index.html", h::player_page());
  } else {
    router->route(verb::get, "/assets/*file", h::no_content())
        .route(verb::get, "/", h::no_content())
        .route(verb::get, "/index.html", h::no_content());
  }

  // This switch is separate from the user preference that serve_media reads again on each request;
  // a file goes out only when both allow it.
  if (options.serve_media_local.value_or(true)) {
    router->route(verb::get, "/media/:player_id/:media_id", h::serve_media(state))
        .route(verb::post, "/mediainfo/:player_id", h::media_info(state));
  } else {
    router->route(verb::get, "/media/:player_id/:media_id", h::no_content())
        .route(verb::post, "/mediainfo/:player_id", h::no_content());
  }

  // Runs after the built-in routes. The exchange empties the option first, so the adder and
  // whatever it captured are destroyed when this statement ends.
  if (options.route_adder) std::exchange(options.route_adder, nullptr)(*router);
  return router;
}

// Needs a Router that is still mutable, such as the one the route adder receives; the result of
// build_router is const.
void add_healthcheck_route(Router& router) {
  router.route(bhttp::verb::get, "/__healthcheck", handlers::desktop_healthcheck());
}

}  // namespace kovira::http
