// The local routes' query strings and bodies: the pairs are valid UTF-8, each
// reader answers without crashing, and an accepted login body reads back equal
// from its own JSON.
#include <cstdlib>
#include <string>
#include <string_view>

#include "kovira/pages/login.hpp"
#include "kovira/pages/routes.hpp"
#include "kovira/text/utf8.hpp"
#include "targets.hpp"

using namespace kovira;

int kovira_fuzz_query(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : pages::query_pairs(text)) {
    if (!text::is_valid_utf8(name) || !text::is_valid_utf8(value)) std::abort();
  }
  (void)pages::read_login_service_query(text);
  (void)pages::read_ws_connection_query(text);
  (void)pages::read_login_callback_query(text);

  const std::string_view json = "application/json";
  (void)pages::read_media_info_request(json, text);
  if (auto login = pages::read_password_login(json, text)) {
    auto again = pages::read_password_login(json, codec::to_json(*login));
    if (!again || !(*again == *login)) std::abort();
  }
  return 0;
}
