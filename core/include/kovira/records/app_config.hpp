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

// A change of some of the host's switches; an absent switch stays as it is.
struct UserPrefsUpdate {
  std::optional<bool> serve_media_local;
  std::optional<bool> serve_admin_app;
  std::optional<bool> serve_singer_app;
  std::optional<bool> serve_player_app;
  std::optional<bool> require_local_login;
  bool operator==(const UserPrefsUpdate&) const = default;
};
KOVIRA_CODEC(UserPrefsUpdate)

// Overwrites the switches the update names; true when it named at least one.
bool apply(UserPrefs& prefs, const UserPrefsUpdate& update);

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

// What "/getinfo" tells a page about the running application.
struct AppInfo {
  bool is_first_run = false;
  bool needs_onboarding = false;
  bool has_account = false;
  std::string app_version;
  std::string app_publish_version;
  bool use_lac = false;
  bool operator==(const AppInfo&) const = default;
};
KOVIRA_CODEC(AppInfo)

AppInfo app_info_from_init_config(const AppInitConfig& config);

}  // namespace kovira
