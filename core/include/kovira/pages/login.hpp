#pragma once
// Local logins: the login form's body, the login the server keeps, and the reply
// that tells the page it is logged in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovira/codec/codec.hpp"
#include "kovira/pages/http.hpp"

namespace kovira::pages {

enum class UserType : std::uint8_t { Admin, Player, Guest };
KOVIRA_CODEC(UserType)

// One local login; the tokens never show in the diagnostic form.
struct UserLogin {
  std::string id;
  std::string username;
  std::string token;
  std::optional<std::string> ws_token;
  UserType user_type = UserType::Guest;
  std::uint64_t exp = 0;
  bool operator==(const UserLogin&) const = default;
};
KOVIRA_CODEC(UserLogin)

// The body of "/login/:room_id". The password never shows in the diagnostic form.
struct PasswordLogin {
  std::string username;
  std::string password;
  bool operator==(const PasswordLogin&) const = default;
};
KOVIRA_CODEC(PasswordLogin)

// Status 200, application/json, {"id":..,"username":..,"token":..,"wsToken":..,
// "userType":"admin","exp":..}. The routes add their own headers.
HttpReply write_user_login_json(UserLogin login);

Extracted<PasswordLogin> read_password_login(std::optional<std::string_view> content_type,
                                             std::string_view body);

}  // namespace kovira::pages
