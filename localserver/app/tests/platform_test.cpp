#include "kovira/app/platform.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kovira/uuid.hpp"

namespace kovira::app {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "kovira-app-XXXXXX").string();
    path = mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(InstallMarker, WrittenWhenMissingOrNotText) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    bool kept;
  };
  for (const Case& c : {Case{"missing", std::nullopt, false}, Case{"not text", "\xff\xfe\x80", false},
                        Case{"empty", "", true}, Case{"present", "an earlier marker", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path marker = dir.path / "r743f8";
    if (c.before) std::ofstream(marker, std::ios::binary) << *c.before;
    MarkerOutcome got = ensure_install_marker(marker.string());
    EXPECT_FALSE(got.write_error);
    if (c.kept) {
      ASSERT_TRUE(got.existing);
      EXPECT_EQ(*got.existing, *c.before);
      EXPECT_EQ(read_file(marker), *c.before);
    } else {
      EXPECT_FALSE(got.existing);
      std::string written = read_file(marker);
      EXPECT_EQ(written.size(), 36u);
      EXPECT_TRUE(parse_uuid(written).has_value()) << written;
    }
  }
}

TEST(InstallMarker, UnwritablePlaceReportsTheError) {
  // A folder where the marker would go cannot be read as text nor written over.
  TempDir dir;
  fs::create_directory(dir.path / "r743f8");
  MarkerOutcome got = ensure_install_marker((dir.path / "r743f8").string());
  EXPECT_FALSE(got.existing);
  EXPECT_TRUE(got.write_error);
}

TEST(Platform, DataFolderFollowsXdg) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  std::string saved = old_xdg ? old_xdg : "";
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(default_data_dir(), "/srv/data/kovira");
  setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
  setenv("HOME", "/home/host", 1);
  EXPECT_EQ(default_data_dir(), "/home/host/.local/share/kovira");
  if (old_xdg) setenv("XDG_DATA_HOME", saved.c_str(), 1); else unsetenv("XDG_DATA_HOME");
}

TEST(Platform, BrowserOpenerPassesTheAddressAsOneArgument) {
  TempDir dir;
  fs::path script = dir.path / "xdg-open";
  fs::path out = dir.path / "args";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << out.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir.path.string() + ":" + old_path).c_str(), 1);
  const std::string url = "http://127.0.0.1:22280/?a=1&b=$(touch x); echo hi";
  auto opened = open_in_browser(url);
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(read_file(out), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
}

TEST(Platform, BrowserOpenerGetsNoneOfTheServersFiles) {
  TempDir dir;
  // Open without close-on-exec, as the server's sockets are.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  fs::path script = dir.path / "xdg-open";
  fs::path out = dir.path / "fd";
  std::ofstream(script) << "#!/bin/sh\nif [ -e /proc/$$/fd/" << fd << " ]; then echo open; else echo closed; fi > '"
                        << out.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir.path.string() + ":" + old_path).c_str(), 1);
  auto opened = open_in_browser("http://localhost/");
  setenv("PATH", old_path.c_str(), 1);
  ::close(fd);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(read_file(out), "closed\n");
}

TEST(Platform, BrowserOpenerMissingIsAnError) {
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  auto opened = open_in_browser("http://localhost/");
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(opened.ok());
}

}  // namespace
}  // namespace kovira::app
