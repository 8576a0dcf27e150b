#pragma once
// What the pages learn about the program when they load.
#include "kovira/codec/codec.hpp"
#include "kovira/records/app_config.hpp"

#include <string>

namespace kovira::http {

struct AppInfo {
  bool is_first_run = false;
  bool needs_onboarding = false;
  bool has_account = false;
  std::string app_version;
  std::string app_publish_version;
  // Whether the local login asks for the passcode.
  bool use_lac = false;
  bool operator==(const AppInfo&) const = default;
};
KOVIRA_CODEC(AppInfo)

AppInfo app_info_from_init_config(const AppInitConfig& init);

}  // namespace kovira::http
