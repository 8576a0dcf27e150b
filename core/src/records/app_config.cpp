/*
 * Describes the app's preference and start-up records to the codec, merges partial preference
 * updates into stored preferences, and derives the smaller AppInfo from the full AppInitConfig.
 */
#include "kovira/records/app_config.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira {

// UserPrefsUpdate repeats these members as optionals, so a new preference needs a place in both
// lists and in apply().
KOVIRA_RECORD(UserPrefs, camel_case(), serve_media_local, serve_admin_app, serve_singer_app,
              serve_player_app, require_local_login)

KOVIRA_RECORD(UserPrefsUpdate, camel_case(), serve_media_local, serve_admin_app,
              serve_singer_app, serve_player_app, require_local_login)

KOVIRA_RECORD(AppInfo, camel_case(), is_first_run, needs_onboarding,
              has_account, app_version, app_publish_version, use_lac)

KOVIRA_RECORD(AppInitConfig, camel_case().secret(&AppInitConfig::local_access_code), is_first_run,
              needs_onboarding, has_account, app_version, app_publish_version, user_prefs,
              local_access_code, location_id, user_id, db_id, db_version, last_checkin)

bool apply(UserPrefs& prefs, const UserPrefsUpdate& update) {
  // Becomes true when the update holds a value, even one equal to the stored value, so true does
  // not prove a change.
  bool named = false;
  auto take = [&](bool& dst, const std::optional<bool>& v) {
    if (!v) return;
    dst = *v;
    named = true;
  };
  take(prefs.serve_media_local, update.serve_media_local);
  take(prefs.serve_admin_app, update.serve_admin_app);
  take(prefs.serve_singer_app, update.serve_singer_app);
  take(prefs.serve_player_app, update.serve_player_app);
  take(prefs.require_local_login, update.require_local_login);
  return named;
}

AppInfo app_info_from_init_config(const AppInitConfig& c) {
  // Positional initialisation: the order must follow AppInfo's members. The local access code
  // itself is left behind.
  return AppInfo{c.is_first_run,        c.needs_onboarding, c.has_account, c.app_version,
                 c.app_publish_version, c.user_prefs.require_local_login};
}

}  // namespace kovira
