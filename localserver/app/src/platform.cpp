#include "kovira/app/platform.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "kovira/descriptors.hpp"
#include "kovira/uuid.hpp"
#include "kovira/text/utf8.hpp"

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
    return std::string(xdg) + "/" + std::string(kDataFolderName);
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home + "/.local/share/" + std::string(kDataFolderName);
}

Expected<void, std::string> open_in_browser(const std::string& url) {
  // The launcher, and the browser it may start, get none of the server's files: a
  // browser that outlived the server would otherwise hold its listening socket, and
  // the next start could not listen on the port.
  auto started = start_process({"xdg-open", url});
  if (!started) return started.error();
  auto status = wait_process(*started);
  if (!status) return "xdg-open: " + status.error();
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return "xdg-open exited with status " +
           std::to_string(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1);
  }
  return {};
}

namespace {

// The whole file, or nothing when it cannot be opened or read (a folder, say).
std::optional<std::string> read_whole(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return read_file(path);
}

}  // namespace

MarkerOutcome ensure_install_marker(const std::string& path) {
  MarkerOutcome out;
  if (auto content = read_whole(path); content && text::is_valid_utf8(*content)) {
    out.existing = std::move(content);
    return out;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    out.write_error = std::strerror(errno);
    return out;
  }
  const std::string text = Uuid::random_v4().to_string();
  // The umask may have taken the owner's bits as well.
  ::fchmod(fd, 0600);
  bool ok = true;
  std::size_t written = 0;
  while (ok && written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) out.write_error = "write failed";
  return out;
}

Expected<void, std::string> make_private_folder(const std::string& folder) {
  std::filesystem::path p(folder);
  std::filesystem::path built;
  for (const auto& part : p) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) {
      // The umask may have taken the owner's bits as well.
      ::chmod(built.c_str(), 0700);
    } else if (errno != EEXIST) {
      return built.string() + ": " + std::strerror(errno);
    }
  }
  return {};
}

namespace {

constexpr unsigned kOthersBits = 077;

bool same_folder(const std::filesystem::path& a, const std::optional<std::string>& b) {
  if (!b) return false;
  std::error_code ec1, ec2;
  const auto ca = std::filesystem::canonical(a, ec1);
  const auto cb = std::filesystem::canonical(*b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

// Whether the folder, with ".", ".." and links resolved, bears the program's name.
bool named_for_program(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(folder, ec);
  return !ec && real.filename() == kDataFolderName;
}

// Takes the group and other bits off a file or folder of this user that has them.
void tighten(const std::string& path, bool folder, PrivacyOutcome& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return;
  if (st.st_uid != ::geteuid()) return;
  const unsigned from = st.st_mode & 07777;
  if ((from & kOthersBits) == 0) return;
  const unsigned to = from & (folder ? 0700u : 0600u);
  if (::chmod(path.c_str(), to) == 0) out.tightened.push_back({path, from, to});
}

}  // namespace

PrivacyOutcome make_data_private(const std::string& db_file, const std::string& marker) {
  PrivacyOutcome out;
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::path(db_file).parent_path();
  folder = folder.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(folder, ec);
  if (ec) folder = std::filesystem::path(db_file).parent_path();

  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & kOthersBits) != 0) {
    const bool shared = (st.st_mode & S_ISVTX) != 0 || st.st_uid != ::geteuid();
    // Folders the program makes are made owner-only; of the others, only the one
    // named for it is its own.
    if (!named_for_program(folder)) {
      out.shared_folder = folder.string();
    } else if (shared || same_folder(folder, "/") || same_folder(folder, home_dir())) {
      out.left_open = folder.string();
    } else {
      const unsigned from = st.st_mode & 07777;
      if (::chmod(folder.c_str(), from & 0700u) == 0)
        out.tightened.push_back({folder.string(), from, from & 0700u});
    }
  }

  // A URI names no plain file of its own.
  if (!db_file.starts_with("file:")) {
    const int fd =
        ::open(db_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      ::close(fd);
    } else if (errno != EEXIST) {
      out.create_error = db_file + ": " + std::strerror(errno);
    }
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      tighten(db_file + suffix, false, out);
  }
  tighten(marker, false, out);
  return out;
}

}  // namespace kovira::app
