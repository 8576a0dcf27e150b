// Time from starting kovira-server to its first "/getinfo" 200 (the first thing the
// console asks), on a fresh empty data folder and on a data folder whose database
// holds 100,000 songs. Each case runs several starts, every empty one in a folder
// of its own; the median and the fastest are printed against the targets and
// against the floor, the same program's "--help" (its loading and exit alone),
// measured between the starts.
//
//   kovira_bench_server_start [path/to/kovira-server]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kovira::bench::Server;
using kovira::bench::spawn_server;
using kovira::bench::stop_server;

constexpr int kRuns = 7;
constexpr std::size_t kSongs = 100'000;
constexpr std::size_t kBatch = 500;

// One GET /getinfo; true on a 200.
bool answers(std::uint16_t port) {
  const int fd = kovira::bench::connect_loopback(port);
  if (fd < 0) return false;
  bool ok = false;
  const std::string req = "GET /getinfo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ok = n >= 12 && std::string(buf, 12) == "HTTP/1.1 200";
  }
  ::close(fd);
  return ok;
}


// Milliseconds from the spawn to the first 200; negative when it never came.
double time_start(const std::string& program, const fs::path& folder) {
  const auto started = Clock::now();
  const Server s = spawn_server(program, folder);
  if (s.pid == 0) return -1;
  double ms = -1;
  while (Clock::now() - started < std::chrono::seconds(30)) {
    if (answers(s.port)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  stop_server(s);
  return ms;
}

// The floor: the same program started and ended at once ("--help"), no server.
double time_help(const std::string& program) {
  const auto started = Clock::now();
  std::vector<std::string> args{program, "--help"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// The server makes its own database on a first start; the songs are then stored
// into it as the scanner stores them, in batches.
bool fill_library(const std::string& program, const fs::path& folder) {
  if (time_start(program, folder) < 0) return false;
  return kovira::bench::store_library(folder, kSongs, kBatch);
}

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// `folder_for(i)` gives the data folder of the i-th start (-1: the uncounted first
// one, which warms the file cache).
template <class FolderFor>
void report(const char* name, const std::string& program, FolderFor folder_for, double target_ms) {
  time_start(program, folder_for(-1));
  std::vector<double> ms, floor;
  for (int i = 0; i < kRuns; ++i) {
    floor.push_back(time_help(program));
    const fs::path folder = folder_for(i);
    const double t = time_start(program, folder);
    if (t < 0) {
      std::printf("%-24s no answer within 30 s (see %s)\n", name, (folder / "server.log").c_str());
      return;
    }
    ms.push_back(t);
  }
  const double fastest = *std::min_element(ms.begin(), ms.end());
  const double m = median(ms), f = median(floor);
  std::printf(
      "%-24s median %7.1f ms  fastest %7.1f ms  target %5.0f ms  %s  floor (--help) %6.1f ms  "
      "median/floor %.2f\n",
      name, m, fastest, target_ms, m <= target_ms ? "met" : "MISSED", f, m / f);
}

// The machine's load averages, as /proc/loadavg gives them.
std::string load_text() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "unknown";
  char line[128] = {};
  const bool ok = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!ok) return "unknown";
  std::string text(line);
  // The first three fields.
  std::size_t at = 0;
  for (int i = 0; i < 3 && at != std::string::npos; ++i) at = text.find(' ', at + 1);
  return text.substr(0, at);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : KOVIRA_SERVER_PATH;
  if (!fs::exists(program)) {
    std::fprintf(stderr, "no server program at %s\n", program.c_str());
    return 1;
  }
  const fs::path root = fs::temp_directory_path() / ("kovira-start-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "library");
  std::printf("server start to the first /getinfo 200, %d starts each; load %s\n", kRuns,
              load_text().c_str());
  report("fresh empty data folder", program,
         [&](int i) {
           const fs::path f = root / ("empty-" + std::to_string(i + 1));
           fs::create_directories(f);
           return f;
         },
         300);
  if (fill_library(program, root / "library")) {
    report("100,000-song database", program, [&](int) { return root / "library"; }, 1000);
  } else {
    std::printf("could not store the 100,000 songs\n");
  }
  std::printf("load at the end %s\n", load_text().c_str());
  fs::remove_all(root);
  return 0;
}
