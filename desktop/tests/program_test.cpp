// The real program: headless for the signal path, and on GTK under Xvfb with the
// embedded pages, the command bridge, a screenshot and the tray's exit path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "kovira/desktop/context.hpp"
#include "kovira/test_ports/free_port.hpp"

extern char** environ;

namespace kovira::desktop {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "kovira-desk-XXXXXX").string();
    path = mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

bool on_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path dir(std::string(rest.substr(0, colon)));
    if (access((dir / name).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

using test_ports::free_port;

// The program as a child with its standard input and output on pipes.
class Program {
 public:
  // Runs in `cwd`, the server's working folder (its install marker goes there).
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(in_);
    if (out_ >= 0) close(out_);
  }
  pid_t pid() const { return pid_; }
  // Stops reading what the program writes, as a reader that went away.
  void close_output() {
    close(out_);
    out_ = -1;
  }
  void send(const std::string& line) {
    const std::string l = line + "\n";
    EXPECT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The first line from now on that starts with `prefix` (everything read is kept).
  std::optional<std::string> line(const std::string& prefix, int seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      while (next_ < lines_.size()) {
        const std::string& l = lines_[next_++];
        if (l.rfind(prefix, 0) == 0) return l;
      }
      if (!read_more(until)) return std::nullopt;
    }
  }
  // Whether any line so far, or within `seconds`, contains `text` (log lines come
  // with a time and a level first); the order of `line` is left alone.
  bool saw(const std::string& text, int seconds = 60) {
    return holds([&](const std::vector<std::string>& lines) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }, seconds);
  }
  // Whether `test` holds of all lines so far, or does within `seconds`.
  bool holds(const std::function<bool(const std::vector<std::string>&)>& test, int seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      if (test(lines_)) return true;
      if (!read_more(until)) return false;
    }
  }
  // Sends the expression `script` to a window's page for evaluation; the tag its
  // answer starts with. Answers carry no name of their evaluation and one that comes
  // late would be read as the answer to the next: the page's own answer (an error it
  // throws too) starts with the tag, so a wait takes its own answer and no other.
  std::string send_eval(const std::string& label, const std::string& script) {
    const std::string tag = "#" + std::to_string(++evals_) + " ";
    send("eval " + label + " (() => { try { return '" + tag + "' + (" + script + "); } catch (e) { return '" + tag +
         "error ' + e; } })()");
    return tag;
  }
  // The answer to the evaluation sent with `tag`, without the tag. An error of the
  // program's own ("no such window") names no evaluation and is taken as it comes.
  std::optional<std::string> eval_answer(const std::string& tag, int seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      while (next_eval_ < lines_.size()) {
        const std::string& l = lines_[next_eval_++];
        const std::string ok = "control: eval ", error = "control: eval-error ";
        if (l.rfind(ok + tag, 0) == 0) return l.substr(ok.size() + tag.size());
        if (l.rfind(error, 0) == 0) return l.substr(error.size());
      }
      if (!read_more(until)) return std::nullopt;
    }
  }
  // Evaluates `script` in a window until its text equals `want`; the last text.
  std::string eval_until(const std::string& label, const std::string& script, const std::string& want) {
    // WebKit may leave an evaluation unanswered (one sent while the window still
    // loaded its page went so), and on a loaded machine an answer may come later than
    // a try waits: a try waits ten seconds for its own answer, then the script is
    // sent again, within the same two minutes. Every evaluation of these tests goes
    // this way, so a script sent twice must do no harm.
    std::string got = "no answer";
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < until) {
      if (auto answer = eval_answer(send_eval(label, script), 10)) {
        got = *answer;
        if (got == want) return got;
      }
      usleep(500 * 1000);
    }
    return got;
  }
  std::optional<int> wait_exit(int seconds = 30) {
    for (int i = 0; i < seconds * 10; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      usleep(100 * 1000);
    }
    return std::nullopt;
  }
  // Reads what the program wrote until it closed its output.
  void drain(int seconds = 30) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (read_more(until)) {
    }
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  bool read_more(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    partial_.append(buf, static_cast<std::size_t>(n));
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
  std::size_t next_eval_ = 0;  // evaluations' answers are read apart from `line`
  int evals_ = 0;
  std::string partial_;
  std::optional<int> status_;
};

// What a shell command line writes; empty when it cannot run.
std::string command_output(const std::string& line) {
  std::string out;
  if (FILE* f = popen(line.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// The maker's services are addresses on loopback where nothing listens.
std::vector<std::string> program_env(const TempDir& home) {
  return {"HOME=" + home.path.string(), "XDG_DATA_HOME=" + (home.path / "data").string(),
          "XDG_CACHE_HOME=" + (home.path / "cache").string(), "KOVIRA_LOG=info",
          "KOVIRA_API_BASE=https://127.0.0.1:9/", "KOVIRA_SITE_BASE=https://127.0.0.1:9/kvr/c4e1a7b3/",
          "KOVIRA_RELAY_BASE=wss://127.0.0.1:9/relay/"};
}

// One GET to the program's server on loopback: the whole answer, head and body.
std::string http_get(std::uint16_t port, const std::string& target) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return "connect: " + ec.message();
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(request), ec);
  std::string answer;
  asio::read(s, asio::dynamic_buffer(answer), ec);
  return answer;
}

// A header's value in an answer, its name in any case; empty when absent.
std::string header(const std::string& answer, std::string name) {
  std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto from = at + name.size() + 4;
  return answer.substr(from, answer.find("\r\n", from) - from);
}

// The server's WebSocket sessions that are open after these log lines.
std::set<std::string> open_sessions(const std::vector<std::string>& lines) {
  const std::string added = "Adding ws session ", gone = "ws disconnected: ";
  auto word_after = [](const std::string& l, std::size_t from) { return l.substr(from, l.find(' ', from) - from); };
  std::set<std::string> open;
  for (const auto& l : lines) {
    if (auto at = l.find(added); at != std::string::npos) open.insert(word_after(l, at + added.size()));
    if (auto at = l.find(gone); at != std::string::npos) open.erase(word_after(l, at + gone.size()));
  }
  return open;
}

// The processes below `pid`, of every generation.
std::vector<pid_t> descendants(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) continue;
    std::istringstream rest(stat.substr(end_of_name + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent) children[parent].push_back(std::stoi(name));
  }
  std::vector<pid_t> out, todo{pid};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The inodes of the sockets `pid` holds.
std::set<std::string> sockets_held(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code gone;
    const std::string target = fs::read_symlink(e.path(), gone).string();
    if (!gone && target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// The inodes of the TCP sockets on local port `port`: its listeners and the
// connections they accepted.
std::set<std::string> tcp_sockets_on(std::uint16_t port) {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
      if (f.size() < 10) continue;
      const std::string& local = f[1];
      if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port) out.insert(f[9]);
    }
  }
  return out;
}

std::uint16_t announced_port(const std::string& output) {
  const auto at = output.find("app_url: http://localhost:");
  return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(output.substr(at + 26)));
}

// The head of the request that a script in the window `label` sends to a listener
// of the test; `script` is made with the listener's port. The answer is an empty 204.
std::string request_head(Program& p, const std::string& label,
                         const std::function<std::string(const std::string&)>& script) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string probe = script(std::to_string(listener.local_endpoint().port()));
  // A request that never comes ends the wait after a minute with an empty head.
  tcp::socket peer(io);
  asio::streambuf buf;
  std::string head;
  listener.async_accept(peer, [&](boost::system::error_code ec) {
    if (ec) return;
    asio::async_read_until(peer, buf, "\r\n\r\n", [&](boost::system::error_code read, std::size_t) {
      if (read) return;
      head.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      asio::async_write(peer, asio::buffer(std::string_view("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")),
                        [](boost::system::error_code, std::size_t) {});
    });
  });
  // The probe is evaluated until its evaluation is answered: an unanswered one may
  // have sent its request or not, and the listener takes the first that comes.
  EXPECT_EQ(p.eval_until(label, probe, "1"), "1") << p.all();
  io.run_for(std::chrono::minutes(1));
  return head;
}

TEST(DesktopProgram, HeadlessServesAndEndsInOrderOnStopSignals) {
  // From the second row on, the reader of the program's output goes away before the
  // stop: the lines written from then on find no reader, and the program still runs
  // on and ends in order. The last row is the host closing the terminal it was
  // started from: the reader goes and a hang-up follows.
  struct Row {
    bool reader_leaves;
    int signal;
  };
  for (const Row& row : {Row{false, SIGTERM}, Row{true, SIGTERM}, Row{true, SIGHUP}}) {
    const bool reader_leaves = row.reader_leaves;
    SCOPED_TRACE(std::string(reader_leaves ? "output without a reader" : "output read") +
                 ", signal " + std::to_string(row.signal));
    TempDir home;
    // The data home holds every program's data: the desktop's database sits in it,
    // and it keeps the mode it had.
    const fs::path data_home = home.path / "data";
    fs::create_directory(data_home);
    fs::permissions(data_home, fs::perms(0755));
    auto env = program_env(home);
    env.push_back("KOVIRA_DESKTOP_BACKEND=headless");
    Program p({KOVIRA_DESKTOP_EXE, "-p", std::to_string(free_port())}, env, home.path);
    ASSERT_TRUE(p.line("App Spawned ")) << p.all();
    const std::uint16_t port = announced_port(p.all());
    ASSERT_NE(port, 0) << p.all();
    // The first request may come before the server runs: it waits in the backlog.
    const std::string health = http_get(port, "/__healthcheck");
    EXPECT_EQ(health.substr(0, 15), "HTTP/1.1 200 OK") << health;
    EXPECT_EQ(health.substr(health.find("\r\n\r\n") + 4), "ok");
    // The server runs in the data folder of the desktop, with the install marker in
    // its working folder.
    EXPECT_TRUE(fs::exists(home.path / "r743f8"));
    EXPECT_EQ(fs::status(data_home).permissions() & fs::perms::mask, fs::perms(0755));
    EXPECT_EQ(fs::status(data_home / "kvr-4").permissions() & fs::perms::mask, fs::perms(0600));
    if (reader_leaves) p.close_output();
    kill(p.pid(), row.signal);
    EXPECT_EQ(p.wait_exit(), std::optional<int>(0)) << p.all();
    if (reader_leaves) continue;
    p.drain();
    EXPECT_TRUE(p.saw("shutting down", 0)) << p.all();
  }
}

TEST(DesktopProgram, ServerThatCannotStartEndsWithOne) {
  TempDir home;
  // The data folder is a file: the database cannot be opened.
  std::ofstream(home.path / "data") << "not a folder";
  auto env = program_env(home);
  env.push_back("KOVIRA_DESKTOP_BACKEND=headless");
  Program p({KOVIRA_DESKTOP_EXE, "-p", std::to_string(free_port())}, env, home.path);
  EXPECT_EQ(p.wait_exit(60), std::optional<int>(1)) << p.all();
  p.drain();
  EXPECT_TRUE(p.saw("Failed to create app: ", 0)) << p.all();
}

TEST(DesktopProgram, WindowsUnderXvfb) {
  if (!on_path("xvfb-run") || !on_path("dbus-run-session") || !on_path("xauth")) {
    GTEST_SKIP() << "no display server: install xvfb, xauth and dbus (scripts/install-deps.sh)";
  }
  TempDir home;
  auto env = program_env(home);
  // The program that opens http addresses is this home's own choice (see below);
  // with it failing, xdg-open's fallback of $BROWSER fails too.
  env.insert(env.end(), {"KOVIRA_DESKTOP_CONTROL=stdin", "NO_AT_BRIDGE=1",
                         "XDG_CONFIG_HOME=" + (home.path / "config").string(), "XDG_CURRENT_DESKTOP=", "BROWSER=false"});
  Program p({"xvfb-run", "-a", "-f", (home.path / "Xauthority").string(), "-s", "-screen 0 1400x1000x24",
             "dbus-run-session", "--", KOVIRA_DESKTOP_EXE, "-p", std::to_string(free_port())},
            env, home.path);
  ASSERT_TRUE(p.line("App Spawned ", 120)) << p.all();
  // Other tests running beside this one may take the port it was given meanwhile.
  const std::uint16_t port = announced_port(p.all());
  ASSERT_NE(port, 0) << p.all();
  const std::string port_text = std::to_string(port);

  // The main window shows the embedded console, whose WebSocket reaches the server
  // (the console's is the only page with one so far).
  const std::string console = "kovira://localhost/index.html complete " + port_text;
  EXPECT_EQ(p.eval_until("main", "location.href + ' ' + document.readyState + ' ' + window.__KOVIRA_SHELL__.port",
                         console),
            console)
      << p.all();
  auto sessions = [&p](std::size_t n) {
    return p.holds([n](const std::vector<std::string>& lines) { return open_sessions(lines).size() == n; });
  };
  EXPECT_TRUE(sessions(1)) << p.all();

  // A sign-in asked for from that window comes back to this server under the
  // window's host name.
  const std::string signin = http_get(port, "/loginservice?w=5&d=1&hn=localhost&action=login");
  const std::string location = header(signin, "location");
  const std::string prefix = "cb_url=http://localhost:" + port_text;
  const auto cb = location.find(prefix + "/kvr/signin/");
  ASSERT_NE(cb, std::string::npos) << signin;
  const auto from = cb + prefix.size();
  const std::string callback_path = location.substr(from, location.find('&', from) - from);
  const std::string back = http_get(port, callback_path);
  EXPECT_EQ(header(back, "location").rfind("/?error=", 0), 0u) << callback_path << "\n" << back;

  // A client's kept-alive connection beside the console's WebSocket, before the
  // player window's processes start.
  asio::io_context io;
  tcp::socket kept(io);
  kept.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(kept, asio::buffer("GET /__healthcheck HTTP/1.1\r\nHost: localhost:" + port_text + "\r\n\r\n"));
  asio::streambuf kept_answer;
  asio::read_until(kept, kept_answer, "\r\n\r\n");

  // A command opens the player window on its embedded page, which learns the port.
  p.send("invoke main open_player_page");
  auto reply = p.line("control: reply open_player_page");
  ASSERT_TRUE(reply) << p.all();
  EXPECT_EQ(*reply, "control: reply open_player_page ok null");
  const std::string loaded = "kovira://localhost/player/index.html complete " + port_text;
  ASSERT_EQ(p.eval_until("player", "location.href + ' ' + document.readyState + ' ' + window.__KOVIRA_SHELL__.port",
                         loaded),
            loaded)
      << p.all();
  // The player's WebSocket is open beside the console's.
  EXPECT_TRUE(sessions(2)) << p.all();

  // The webview's processes hold none of the server's sockets: its listeners and the
  // connections it accepted close for their peers when the server closes them.
  pid_t program = 0;
  for (pid_t d : descendants(p.pid()))
    if (process_name(d) == "kovira") program = d;
  ASSERT_NE(program, 0);
  const std::set<std::string> server_sockets = tcp_sockets_on(port);
  std::set<std::string> program_sockets = sockets_held(program);
  EXPECT_GE(std::count_if(server_sockets.begin(), server_sockets.end(),
                          [&](const std::string& i) { return program_sockets.contains(i); }),
            4)
      << "the listeners, the pages' WebSockets and the kept-alive connection";
  const std::vector<pid_t> helpers = descendants(program);
  EXPECT_FALSE(helpers.empty()) << "the webview's processes";
  for (pid_t d : helpers) {
    for (const std::string& inode : sockets_held(d))
      EXPECT_FALSE(server_sockets.contains(inode)) << process_name(d) << " holds the server's socket " << inode;
  }

  // The page's own calls go through the bridge and are all answered.
  // Sent again while unanswered, as every evaluation here is: a second call changes nothing.
  ASSERT_EQ(p.eval_until("player",
                         "sessionStorage.setItem('r', 'pending'), window.__KOVIRA_SHELL__.invoke('open_help_page')"
                         ".then(v => sessionStorage.setItem('r', 'ok ' + v), e => sessionStorage.setItem('r', 'error ' + "
                         "e.message)), 1",
                         "1"),
            "1")
      << p.all();
  EXPECT_EQ(p.eval_until("player", "sessionStorage.getItem('r')", "error command open_help_page not found"),
            "error command open_help_page not found");

  // The Origin the webview sends from the embedded pages, for requests and for
  // WebSockets alike, is the second allowed origin.
  const std::string fetched = request_head(p, "player", [](const std::string& probe) {
    return "fetch('http://localhost:" + probe + "/probe', {method: 'POST', body: 'x'}).catch(() => 0), 1";
  });
  EXPECT_NE(fetched.find("\r\nOrigin: kovira://localhost\r\n"), std::string::npos) << fetched;
  const std::string upgrade = request_head(p, "player", [](const std::string& probe) {
    return "new WebSocket('ws://localhost:" + probe + "/ws/5') && 1";
  });
  EXPECT_NE(upgrade.find("\r\nOrigin: kovira://localhost\r\n"), std::string::npos) << upgrade;

  // An address a page opens goes to xdg-open, and the page learns whether a program
  // opened it: the program xdg-open starts for http addresses succeeds, then fails.
  fs::create_directories(home.path / "config");
  fs::create_directories(home.path / "data" / "applications");
  std::ofstream(home.path / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=kovira-test-opener.desktop\n";
  const std::string player_url = "http://localhost:" + port_text + "/player/";
  // The last opener writes down the descriptors it was started with.
  const fs::path recorder = home.path / "record-descriptors", recorded = home.path / "descriptors";
  std::ofstream(recorder) << "#!/bin/sh\nls -l /proc/$$/fd > '" << recorded.string() << "'\n";
  fs::permissions(recorder, fs::perms::owner_all);
  for (const auto& [opener, answer] : {std::pair<std::string, std::string>{"true", "ok null"},
                                       {"false", "error no program could open the address (xdg-open ended with 4)"},
                                       {recorder.string(), "ok null"}}) {
    const std::string program = opener == recorder.string() ? "record" : opener;
    SCOPED_TRACE(program);
    std::ofstream(home.path / "data" / "applications" / "kovira-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Opener\nExec=" << opener << " %u\n";
    const std::string key = "open-" + program;
    ASSERT_EQ(p.eval_until("main",
                           // Sent again while unanswered: only the first sending opens.
                           "(sessionStorage.getItem('" + key + "') || (sessionStorage.setItem('" + key +
                               "', 'pending'), window.__KOVIRA_SHELL__.openUrl('" + player_url +
                               "').then(v => sessionStorage.setItem('" + key + "', 'ok ' + v), e => sessionStorage.setItem('" +
                               key + "', 'error ' + e.message)))), 1",
                           "1"),
              "1")
        << p.all();
    EXPECT_EQ(p.eval_until("main", "sessionStorage.getItem('" + key + "')", answer), answer) << p.all();
  }
  // The opener, started after the pages' connections and the kept-alive one, got
  // the standard descriptors alone: past them it holds its script, which its shell
  // reads, and copies of the standard ones that xdg-open's shell keeps.
  std::ifstream listing(recorded);
  std::string listed;
  std::map<int, std::string> descriptors;
  for (std::string line; std::getline(listing, line);) {
    listed += line + "\n";
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto name = line.rfind(' ', arrow - 1) + 1;
    descriptors[std::stoi(line.substr(name, arrow - name))] = line.substr(arrow + 4);
  }
  std::vector<std::string> held;
  for (const auto& [fd, target] : descriptors) {
    const bool standard = std::any_of(descriptors.begin(), descriptors.upper_bound(2),
                                      [&](const auto& d) { return d.second == target; });
    if (fd > 2 && target != recorder.string() && !standard) held.push_back(std::to_string(fd) + " -> " + target);
  }
  EXPECT_TRUE(descriptors.contains(2)) << listed;
  EXPECT_EQ(held, std::vector<std::string>{}) << listed;

  // An evaluation that the player window has not answered when it closes is answered as
  // one sent to a window that is gone. Its script waits on a request to a listener of the
  // test, which answers only once the program has answered the evaluation.
  {
    asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string held_url = "http://localhost:" + std::to_string(listener.local_endpoint().port()) + "/held";
    tcp::socket held(io);
    bool asked = false;
    listener.async_accept(held, [&](boost::system::error_code ec) { asked = !ec; });
    const std::string tag = p.send_eval(
        "player", "(() => { const r = new XMLHttpRequest(); r.open('GET', '" + held_url +
                      "', false); try { r.send(); } catch (e) {} return 'answered'; })()");
    io.run_for(std::chrono::minutes(1));
    ASSERT_TRUE(asked) << p.all();
    p.send("close player");
    EXPECT_EQ(p.eval_answer(tag), std::optional<std::string>("no such window")) << p.all();
    EXPECT_EQ(p.eval_until("player", "1", "no such window"), "no such window");
  }

  // After the splash, a picture of the main window.
  EXPECT_EQ(p.eval_until("splashscreen", "1", "no such window"), "no such window");
  const fs::path shot = fs::path(KOVIRA_SCREENSHOT_DIR) / "desktop-main-window.png";
  p.send("snapshot main " + shot.string());
  auto snap = p.line("control: snapshot");
  ASSERT_TRUE(snap) << p.all();
  EXPECT_EQ(*snap, "control: snapshot ok");
  EXPECT_GT(fs::file_size(shot), 0u);

  // The tray's icon is the program's; so is the windows', as the display has it.
  std::ifstream tray(home.path / "cache" / "kovira" / "icons" / "kovira-tray.png", std::ios::binary);
  const std::string tray_png(std::istreambuf_iterator<char>(tray), {});
  EXPECT_TRUE(tray_png == tray_icon_png()) << "the tray's file holds " << tray_png.size() << " bytes";
  if (on_path("xprop")) {
    const std::string auth = (home.path / "Xauthority").string();
    const std::string list = command_output("xauth -f '" + auth + "' list");
    const auto at = list.find("/unix:");
    ASSERT_NE(at, std::string::npos) << list;
    const std::string display = list.substr(at + 5, list.find_first_of(" \t", at) - at - 5);
    const std::string icon = command_output("XAUTHORITY='" + auth + "' xprop -display '" + display +
                                            "' -name 'Kovira - 0.17.8-beta' _NET_WM_ICON 2>&1");
    EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon;
  }

  // The tray's exit: the server stops, the icon goes, the process ends with 0.
  p.send("tray exit");
  EXPECT_EQ(p.wait_exit(60), std::optional<int>(0)) << p.all();
  p.drain();
  EXPECT_TRUE(p.saw("shutting down", 0)) << p.all();
}

}  // namespace
}  // namespace kovira::desktop
