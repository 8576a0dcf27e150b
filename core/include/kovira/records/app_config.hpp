#pragma once
// The host's switches and the application's start-up information, as the host
// console learns them and the key-value store keeps them.
#include <optional>
#include <string>

#include "kovira/codec/codec.hpp"
#include "kovira/uuid.hpp"

namespace kovira {

struct UserPrefs {
  bool serve_media_local = true;
  bool serve_admin_app = true;
  bool serve_singer_app = false;
  bool serve_player_app = false;
  bool require_local_login = true;
  bool operator==(const UserPrefs&) const = default;
};
KOVIRA_CODEC(UserPrefs)

struct AppInitConfig {
  bool is_first_run = true;
  bool needs_onboarding = true;
  bool has_account = false;
  std::string app_version;
  std::string app_publish_version;
  UserPrefs user_prefs;
  // The host's local passcode; never shown in log lines.
  std::optional<std::string> local_access_code;
  std::string location_id;
  // Empty, or starting with "00000", when no user has signed in.
  std::string user_id;
  Uuid db_id;
  std::string db_version;
  std::optional<std::string> last_checkin;
  bool operator==(const AppInitConfig&) const = default;
};
KOVIRA_CODEC(AppInitConfig)

}  // namespace kovira
