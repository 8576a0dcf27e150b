#pragma once
// The media-info body of the player and the query strings of the local routes.
#include <optional>
#include <string>
#include <string_view>

#include "kovira/pages/http.hpp"
#include "kovira/protocol/media_info.hpp"

namespace kovira::pages {

// The body of "/mediainfo/:player_id".
Extracted<protocol::MediaInfoRequest> read_media_info_request(
    std::optional<std::string_view> content_type, std::string_view body);

// The query of "/loginservice".
struct LoginServiceQueryParams {
  std::optional<std::string> action;
  std::optional<std::string> d;
  std::optional<std::string> w;
  std::optional<std::string> hn;
  bool operator==(const LoginServiceQueryParams&) const = default;
};

// The query of the WebSocket upgrade "/ws/:rid".
struct WsConnectionQuery {
  std::optional<std::string> token;
  std::optional<std::string> loc_id;
  std::optional<std::string> name;
  bool operator==(const WsConnectionQuery&) const = default;
};

// The query of the account sign-in callback "/kvr/signin/:wsid".
struct LoginCallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> user_id;
  std::optional<std::string> status;
  bool operator==(const LoginCallbackQuery&) const = default;
};

// Each takes the request target. Keys are matched exactly; other keys are
// ignored; a key given twice refuses the request with 422.
Extracted<LoginServiceQueryParams> read_login_service_query(std::string_view uri);
Extracted<WsConnectionQuery> read_ws_connection_query(std::string_view uri);
Extracted<LoginCallbackQuery> read_login_callback_query(std::string_view uri);

}  // namespace kovira::pages
