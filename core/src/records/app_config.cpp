#include "kovira/records/app_config.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira {

KOVIRA_RECORD(UserPrefs, camel_case(), serve_media_local, serve_admin_app, serve_singer_app,
              serve_player_app, require_local_login)

KOVIRA_RECORD(AppInitConfig, camel_case().secret(&AppInitConfig::local_access_code), is_first_run,
              needs_onboarding, has_account, app_version, app_publish_version, user_prefs,
              local_access_code, location_id, user_id, db_id, db_version, last_checkin)

}  // namespace kovira
