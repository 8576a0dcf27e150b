#include "kovira/time_zone.hpp"

#include <cstdlib>
#include <ctime>
#include <system_error>

namespace kovira {

namespace fs = std::filesystem;

std::optional<std::string> time_zone_name(const fs::path& localtime, const fs::path& zone_folder) {
  std::error_code ec;
  // Missing, or a link to nothing: the C library keeps UTC.
  if (!fs::exists(localtime, ec)) return ec ? std::nullopt : std::optional<std::string>("UTC");
  if (!fs::is_symlink(fs::symlink_status(localtime, ec)) || ec) return std::nullopt;
  const fs::path target = fs::read_symlink(localtime, ec);
  if (ec) return std::nullopt;
  // The part after the last "zoneinfo" folder, "Europe/Berlin" or "posix/Etc/UTC".
  fs::path name;
  for (const fs::path& part : target) {
    if (part == "zoneinfo")
      name.clear();
    else
      name /= part;
  }
  if (name.empty() || name == target || name.is_absolute()) return std::nullopt;
  // Only a name that reaches the very file the link reaches.
  if (!fs::equivalent(zone_folder / name, localtime, ec) || ec) return std::nullopt;
  return name.string();
}

void name_time_zone() {
  if (std::getenv("TZ") == nullptr) {
    const char* folder = std::getenv("TZDIR");
    const auto name = time_zone_name("/etc/localtime",
                                     folder && *folder ? folder : "/usr/share/zoneinfo");
    if (name) ::setenv("TZ", name->c_str(), 0);
  }
  ::tzset();
}

}  // namespace kovira
