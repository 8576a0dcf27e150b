/*
 * Builds the app's initial settings, converts settings and user preferences from and to JSON, and
 * derives the check-in record that the relay is sent. Parse failures go back to the caller in the
 * result.
 */
#include "kovira/app/startup_info.hpp"

#include "kovira/codec/codec.hpp"

#ifndef KOVIRA_DEFAULT_PASSCODE
// The build may define this value and the version below; these apply only when it does not.
#define KOVIRA_DEFAULT_PASSCODE "karaoke"
#endif
#ifndef KOVIRA_INIT_APP_VERSION
#define KOVIRA_INIT_APP_VERSION "2023.5.12-a"
#endif

namespace kovira::app {

AppInitConfig default_app_init_config() {
  AppInitConfig c;
  c.is_first_run = true;
  c.needs_onboarding = true;
  c.has_account = false;
  c.app_version = KOVIRA_INIT_APP_VERSION;
  c.app_publish_version = KOVIRA_INIT_APP_VERSION;
  c.user_prefs = UserPrefs{};
  c.local_access_code = std::string(KOVIRA_DEFAULT_PASSCODE);
  c.location_id = Uuid{}.to_string();
  return c;
}

json::Result<AppInitConfig> read_app_init_config(std::string_view text) {
  return codec::read_json<AppInitConfig>(text);
}

std::string app_init_config_json(const AppInitConfig& config) { return codec::to_json(config); }

json::Result<UserPrefs> read_user_prefs(std::string_view text) {
  return codec::read_json<UserPrefs>(text);
}

relay::CheckinData app_data_record(const AppInitConfig& c) {
  relay::CheckinData d;
  d.location_id = c.location_id;
  d.user_id = c.user_id;
  // The record has no absent state here: a missing last check-in becomes an empty text.
  d.last_checkin = c.last_checkin.value_or("");
  d.db_id = c.db_id;
  d.db_version = c.db_version;
  // Joins both versions with a dash, so the defaults give "2023.5.12-a-2023.5.12-a".
  d.app_version = c.app_version + "-" + c.app_publish_version;
  return d;
}

std::string app_init_config_debug(const AppInitConfig& config) { return codec::debug(config); }

}  // namespace kovira::app
