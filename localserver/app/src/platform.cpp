#include "kovira/app/platform.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "kovira/uuid.hpp"
#include "kovira/text/utf8.hpp"

extern char** environ;

namespace kovira::app {

std::optional<std::string> local_ipv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  freeifaddrs(list);
  return found;
}

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> default_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/kovira";
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home + "/.local/share/kovira";
}

Expected<void, std::string> open_in_browser(const std::string& url) {
  std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  // The launcher, and the browser it may start, get none of the server's files: a
  // browser that outlived the server would otherwise hold its listening socket, and
  // the next start could not listen on the port.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return std::string("xdg-open: ") + std::strerror(rc);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::string("xdg-open: ") + std::strerror(errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "xdg-open exited with status " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return {};
}

namespace {

// The whole file, or nothing when it cannot be opened or read (a folder, say).
std::optional<std::string> read_whole(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

}  // namespace

MarkerOutcome ensure_install_marker(const std::string& path) {
  MarkerOutcome out;
  if (auto content = read_whole(path); content && text::is_valid_utf8(*content)) {
    out.existing = std::move(content);
    return out;
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    out.write_error = std::strerror(errno);
    return out;
  }
  file << Uuid::random_v4().to_string();
  file.close();
  if (!file) out.write_error = "write failed";
  return out;
}

}  // namespace kovira::app
