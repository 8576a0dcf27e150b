#include "kovira/time_zone.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kovira {
namespace {

namespace fs = std::filesystem;

// A zone folder and a few zone files in a fresh folder, removed at the end.
class Zones {
 public:
  Zones() {
    std::string pattern = (fs::temp_directory_path() / "kovira-zones-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    write(zone_folder() / "Europe" / "Berlin", "berlin");
    write(zone_folder() / "Etc" / "UTC", "utc");
    // The same name in a folder the C library does not look in, with other rules.
    write(root_ / "other" / "zoneinfo" / "Europe" / "Berlin", "other");
    write(root_ / "zones" / "Berlin", "berlin");
  }
  ~Zones() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path zone_folder() const { return root_ / "usr" / "share" / "zoneinfo"; }
  const fs::path& root() const { return root_; }

 private:
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  fs::path root_;
};

TEST(TimeZoneName, IsTheZoneFoldersNameOfTheLinkedFile) {
  struct Case {
    const char* what;
    // The link's target; empty: /etc/localtime is a copy of Berlin's file; "-": none.
    std::string target;
    std::optional<std::string> name;
  };
  const Zones zones;
  const std::string folder = zones.zone_folder().string();
  const Case cases[] = {
      {"absolute link", folder + "/Europe/Berlin", "Europe/Berlin"},
      {"relative link", "usr/share/zoneinfo/Etc/UTC", "Etc/UTC"},
      {"another zone folder", (zones.root() / "other/zoneinfo/Europe/Berlin").string(), std::nullopt},
      {"no zone folder in the link", (zones.root() / "zones/Berlin").string(), std::nullopt},
      {"copied file", "", std::nullopt},
      // The C library keeps UTC without a zone file.
      {"no file", "-", "UTC"},
      {"link to nothing", folder + "/Mars/Olympus", "UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path localtime = zones.root() / "localtime";
    fs::remove(localtime);
    if (c.target.empty())
      fs::copy_file(zones.zone_folder() / "Europe" / "Berlin", localtime);
    else if (c.target != "-")
      fs::create_symlink(c.target, localtime);
    EXPECT_EQ(time_zone_name(localtime, zones.zone_folder()), c.name);
  }
}

}  // namespace
}  // namespace kovira
