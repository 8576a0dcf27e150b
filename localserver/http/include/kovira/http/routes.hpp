#pragma once
// The local server's route table: builds the router that the server serves.
//
//   RouterOptions opts{.cors = {...}, .serve_desktop = cfg.serve_desktop, ...};
//   auto router = build_router(state, opts);
//   auto server = Server::bind(io, {address, port}, router);
#include "kovira/http/app_state.hpp"
#include "kovira/http/router.hpp"
#include "kovira/pages/routes.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovira::http {

// The sign-in callback's handler: its answer is passed back unchanged.
using SigninCallback =
    std::function<asio::awaitable<Response>(pages::LoginCallbackQuery query, Request& req)>;

struct RouterOptions {
  CorsSettings cors;
  // Only a present false turns the pages, or the media routes, off.
  std::optional<bool> serve_desktop;
  std::optional<bool> serve_media_local;
  // Answers "/kvr/signin/:wsid"; without it the route redirects to "/?error=no_code".
  SigninCallback signin_callback;
  // The host name under which the desktop window serves its pages.
  std::string webview_host = "kovira.localhost";
  // Called once with the router after the built-in routes.
  std::function<void(Router&)> route_adder;
};

std::shared_ptr<const Router> build_router(std::shared_ptr<AppState> state, RouterOptions options);

// The desktop's route adder: GET "/__healthcheck" answering "ok".
void add_healthcheck_route(Router& router);

}  // namespace kovira::http
