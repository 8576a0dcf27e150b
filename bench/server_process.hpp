#pragma once
// The real kovira-server as the benchmarks start it: on a free loopback port, in a
// data folder of its own, its log in that folder; and the generated library stored into
// the database it made, as the scanner stores songs, in batches.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "kovira/db/pool.hpp"
#include "kovira/db/runner.hpp"
#include "song_library.hpp"

extern char** environ;

namespace kovira::bench {

inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Server {
  pid_t pid = 0;
  std::uint16_t port = 0;
};

// A TCP connection to 127.0.0.1:`port`: its descriptor, or -1.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `pid` is 0 when the program could not be started. `options` go after the port.
inline Server spawn_server(const std::string& program, const std::filesystem::path& folder,
                           const std::vector<std::string>& options = {}) {
  Server s;
  s.port = free_port();
  std::vector<std::string> args{program, "--port", std::to_string(s.port)};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, (folder / "server.log").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (posix_spawn(&s.pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) s.pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

inline void stop_server(const Server& s) {
  if (s.pid <= 0) return;
  ::kill(s.pid, SIGTERM);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
}

// Stores `count` generated songs into the database a first start made in `folder`, in
// batches of `batch`; true when every song was stored. `non_ascii_every`: as for
// make_song_library.
inline bool store_library(const std::filesystem::path& folder, std::size_t count,
                          std::size_t batch, std::size_t non_ascii_every = 0) {
  auto pool = db::DbPool::open((folder / "zdevdb-4").string(), db::PoolOptions{.max_size = 1});
  auto songs = make_song_library(count, non_ascii_every);
  std::size_t stored = 0;
  for (std::size_t at = 0; at < songs.size(); at += batch) {
    const auto from = songs.begin() + static_cast<std::ptrdiff_t>(at);
    const auto to = songs.begin() + static_cast<std::ptrdiff_t>(std::min(at + batch, songs.size()));
    std::vector<SongStored> part(std::make_move_iterator(from), std::make_move_iterator(to));
    auto r = db::run_db_request(*pool, db::DbRequest::InsertStoreSongs{std::move(part)});
    if (auto* c = r.get_if<db::DbResponse::Count>()) stored += c->value;
  }
  return stored == count;
}

}  // namespace kovira::bench
