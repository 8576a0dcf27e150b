#pragma once
// The account sign-in callback: the maker's web site sends the browser back here
// with a one-time code, which is traded for the user's access token.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kovira/cloud/http_client.hpp"
#include "kovira/db/pool.hpp"
#include "kovira/http/message.hpp"
#include "kovira/manager/app_init.hpp"
#include "kovira/manager/client.hpp"
#include "kovira/pages/routes.hpp"
#include "kovira/uuid.hpp"

namespace kovira::app {

struct SigninContext {
  // Checks and consumes the returning state (bound to the callback id, single use,
  // expiring): the karaoke manager keeps the nonce.
  manager::ManagerClient manager;
  std::shared_ptr<manager::SharedAppInit> app_init;
  std::optional<db::DbPool> db_pool;
  // The web site's base address, ending in "/"; the token route "uatiss/" follows it.
  std::string site_base;
  // Hands the new user and token to the cloud manager.
  std::function<void(Uuid, std::string)> update_tokens;
  cloud::HttpClientOptions http;
  // Where the web request and the store run.
  std::optional<runtime::Blocking> blocking;
};

// Answers GET "/kvr/signin/:wsid" with a 307 to "/" or to "/?error=<code>".
boost::asio::awaitable<http::Response> server_login_callback_handler(
    std::shared_ptr<const SigninContext> ctx, pages::LoginCallbackQuery query,
    http::Request& req);

}  // namespace kovira::app
