#pragma once
// What the server tests share: a temporary working folder, a plain HTTP client on
// loopback, the real kovira-server process, and the database's own check.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "kovira/test_ports/free_port.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kovira::test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The text after `from` up to `end` (or the end of `text`); empty when `from` is absent.
inline std::string between(const std::string& text, const std::string& from, char end = '&') {
  auto at = text.find(from);
  if (at == std::string::npos) return {};
  at += from.size();
  return text.substr(at, text.find(end, at) - at);
}

// A fresh folder under the system's temporary folder, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kovira-app-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Runs the test in its own working folder, as the server runs in its data folder.
struct InFolder {
  TempDir dir;
  fs::path previous = fs::current_path();
  InFolder() { fs::current_path(dir.path); }
  ~InFolder() { fs::current_path(previous); }
};

using test_ports::free_port;

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Runs the work started on `io` until it ends, or until `deadline`, when `give_up`
// (which closes the sockets the work waits on) makes it end at once. Asio's blocking
// calls have no time limit, and a Beast stream's expiry holds only for its own
// asynchronous operations; this holds whatever the peer does or does not do.
template <class GiveUp>
void run_until(asio::io_context& io, std::chrono::steady_clock::time_point deadline,
               GiveUp&& give_up) {
  io.restart();
  io.run_until(deadline);
  if (io.stopped()) return;
  give_up();
  io.run();
}

// One request on a new connection; status 0 when nothing answers within 30 s.
inline HttpReply http_request(std::uint16_t port, bhttp::verb method, const std::string& target,
                              const std::string& body = {},
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpReply out;
  asio::io_context io;
  beast::tcp_stream stream(io);
  bhttp::request<bhttp::string_body> req(method, target, 11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  for (auto& [k, v] : headers) req.set(k, v);
  if (!body.empty()) {
    req.body() = body;
    req.prepare_payload();
  }
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  bool answered = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                      asio::use_awaitable);
        co_await bhttp::async_write(stream, req, asio::use_awaitable);
        co_await bhttp::async_read(stream, buf, parser, asio::use_awaitable);
        answered = true;
      },
      [](std::exception_ptr) {});
  run_until(io, std::chrono::steady_clock::now() + std::chrono::seconds(30),
            [&] { stream.close(); });
  if (!answered) return out;
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  return out;
}

inline HttpReply http_get(std::uint16_t port, const std::string& target,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  return http_request(port, bhttp::verb::get, target, {}, std::move(headers));
}

// "PRAGMA integrity_check" of a database file: "ok" when intact.
inline std::string integrity_check(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open";
  }
  std::string result;
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* r, int, char** v, char**) {
        *static_cast<std::string*>(r) += v[0] ? v[0] : "";
        return 0;
      },
      &result, nullptr);
  sqlite3_close(db);
  return result;
}

// One value of a SQL query on a database file (the first column of the first row).
inline std::string sql_value(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string result;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* r, int, char** v, char**) {
        if (static_cast<std::string*>(r)->empty() && v[0]) *static_cast<std::string*>(r) = v[0];
        return 0;
      },
      &result, nullptr);
  sqlite3_close(db);
  return result;
}

// The real kovira-server, in its own working folder, its output in files there.
class ServerProcess {
 public:
  ServerProcess(fs::path folder, std::vector<std::string> args,
                std::vector<std::string> extra_env = {})
      : folder_(std::move(folder)) {
    std::vector<std::string> argv_s{KOVIRA_SERVER_PATH};
    for (auto& a : args) argv_s.push_back(a);
    // The extra settings replace the inherited ones of the same name: the first of
    // two is the one a program reads.
    std::vector<std::string> env_s = extra_env;
    for (char** e = environ; *e; ++e) {
      const std::string_view inherited(*e);
      const auto name = inherited.substr(0, inherited.find('=') + 1);
      bool replaced = false;
      for (const auto& x : extra_env) replaced = replaced || x.starts_with(name);
      if (!replaced) env_s.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, folder_.c_str());
    // The server begins with the standard descriptors alone, none of the test's.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    const std::string out = (folder_ / "server.out").string();
    const std::string err = (folder_ / "server.err").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (posix_spawn(&pid_, KOVIRA_SERVER_PATH, &fa, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Polls GET /healthcheck until it answers 200, the process ends or time runs out.
  bool wait_ready(std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (exited()) return false;
      if (http_get(port, "/healthcheck").status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Sends `sig` and waits for the end; the exit status (128 + signal when killed).
  int stop(int sig) {
    if (exit_code_) return *exit_code_;
    kill(pid_, sig);
    return wait();
  }
  int wait() {
    if (exit_code_) return *exit_code_;
    int status = 0;
    waitpid(pid_, &status, 0);
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *exit_code_;
  }
  bool exited() {
    if (exit_code_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
  }
  std::string stderr_text() const { return read_file(folder_ / "server.err"); }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace kovira::test
