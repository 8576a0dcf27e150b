/*
 * Declares the factories that build_router calls while it fills the route table; each returns a
 * Handler that answers its route's requests later, so whatever a request needs must be passed in
 * here.
 */
#pragma once
// The route handlers, made with the state they read.
#include "kovira/http/app_state.hpp"
#include "kovira/http/routes.hpp"

#include <memory>

namespace kovira::http::handlers {

using State = std::shared_ptr<AppState>;

Handler ping();
Handler healthcheck(State state);
Handler app_info(State state);
Handler signin_url(State state, CorsSettings cors, std::string webview_host);
Handler account_url(State state, CorsSettings cors);
Handler signin_callback(SigninCallback callback);
// Keeps the page and media paths registered when their options are turned off.
Handler no_content();
Handler desktop_healthcheck();

Handler local_login(State state, CorsSettings cors);
Handler local_logout(State state, CorsSettings cors);
Handler login_check(State state);

Handler serve_media(State state);
Handler media_info(State state);

Handler index_page();
Handler player_page();
Handler static_file();

Handler websocket(State state, CorsSettings cors);

}  // namespace kovira::http::handlers
