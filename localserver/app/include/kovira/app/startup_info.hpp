#pragma once
// The stored start-up information: its first-start record, its stored text and
// the records made from it.
#include <string>
#include <string_view>

#include "kovira/json/result.hpp"
#include "kovira/records/app_config.hpp"
#include "kovira/relay/web_api.hpp"

namespace kovira::app {

// The key-value entries the start reads.
inline constexpr std::string_view kAppInitKey = "zdevusapp";
inline constexpr std::string_view kUserPrefsKey = "user_prefs";
inline constexpr std::string_view kUserTokenKey = "zdevuapp";

// The record of a first start: the build's version, the default passcode (a build
// setting), the nil location id. Every call gives the same record.
AppInitConfig default_app_init_config();

// The stored text: one object, unknown keys skipped, duplicates refused.
json::Result<AppInitConfig> read_app_init_config(std::string_view text);
std::string app_init_config_json(const AppInitConfig& config);

// The host's switches as stored under "user_prefs": all five keys.
json::Result<UserPrefs> read_user_prefs(std::string_view text);

// The installation record sent to the maker's web site and web API; the two
// versions joined with "-".
relay::CheckinData app_data_record(const AppInitConfig& config);

// The debug form of the record with the passcode shown only as set or not.
std::string app_init_config_debug(const AppInitConfig& config);

}  // namespace kovira::app
