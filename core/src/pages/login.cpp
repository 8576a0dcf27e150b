/*
 * Describes the login records for the codec, writes a user login as a 200 JSON reply and reads a
 * password login from a request body. Tokens and the password are marked secret in the
 * descriptions.
 */
#include "kovira/pages/login.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira::pages {

KOVIRA_UNIT_ENUM(UserType, unit(TagCase::lower), Admin, Player, Guest)

KOVIRA_RECORD(UserLogin, camel_case().secret(&UserLogin::token).secret(&UserLogin::ws_token), id,
              username, token, ws_token, user_type, exp)

KOVIRA_RECORD(PasswordLogin, camel_case().secret(&PasswordLogin::password), username, password)

HttpReply write_user_login_json(UserLogin login) {
  return {200, std::string(kJsonType), codec::to_json(login)};
}

Extracted<PasswordLogin> read_password_login(std::optional<std::string_view> content_type,
                                             std::string_view body) {
  return read_json_body<PasswordLogin>(content_type, body);
}

}  // namespace kovira::pages
