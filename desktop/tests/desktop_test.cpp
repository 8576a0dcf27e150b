/*
 * Drives the desktop program without a display or a real server. A Rig builds a Desktop on a
 * headless shell with substituted services; start-up hands its configuration and listener to a
 * probe server, which records them for the test. Tests then pump the shell's loop, play the user's
 * clicks and closes, and compare window states, the shell's log and the captured output. The probe
 * is shared with the server's thread, so it is read under its mutex once the server may be
 * running. Later tests call the context, text and backend functions directly, without a Rig.
 */
#include "kovira/desktop/desktop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <condition_variable>
#include <iostream>
#include <sstream>

#include "kovira/desktop/headless.hpp"
#include "kovira/test_ports/free_port.hpp"

namespace kovira::desktop {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A server that serves until it is stopped, or fails as told.
struct ServerProbe {
  // Guards the fields below once the server may run. Tests set the two error fields before start,
  // while no server exists yet.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<app::Config> config;
  bool stopped = false;
  // Set on entry to serve and not reset, so it means that serving was reached, not that it is
  // still going on or succeeded.
  bool served = false;
  std::uint16_t listener_port = 0;
  bool listener_open = false;
  std::optional<std::string> create_error;
  std::optional<std::string> serve_error;
};

// Stands in for the real server: it records the listener it is given and then blocks until
// shutdown, never accepting a connection. Its findings live in the shared probe, so a test can
// still read them after the server object is destroyed.
class ProbeServer final : public LocalServer {
 public:
  explicit ProbeServer(std::shared_ptr<ServerProbe> p) : p_(std::move(p)) {}
  Expected<void, std::string> serve(tcp::acceptor listener) override {
    std::unique_lock lock(p_->mu);
    p_->served = true;
    p_->listener_open = listener.is_open();
    p_->listener_port = listener.local_endpoint().port();
    p_->cv.notify_all();
    // Comes after the notification, so a test waiting for `served` wakes for a failing server too.
    if (p_->serve_error) return *p_->serve_error;
    // The wait releases the mutex, which lets shutdown take it. If shutdown came first, `stopped`
    // is already true and serve returns at once.
    p_->cv.wait(lock, [&] { return p_->stopped; });
    return {};
  }
  void shutdown() override {
    std::lock_guard lock(p_->mu);
    // Changed under the mutex so that the wake-up cannot fall between the waiter's check of the
    // flag and its going to sleep.
    p_->stopped = true;
    p_->cv.notify_all();
  }

 private:
  std::shared_ptr<ServerProbe> p_;
};

using test_ports::free_port;

// The first address becomes the base of the site's windows and of `zqa_base_url`, the second the
// `server_address`. Names under `.test` are reserved for testing, so they cannot reach a real
// site.
HostSettings test_settings() { return {"https://site.test/", "https://api.test/", "", ""}; }

// One desktop with everything it depends on. A test adjusts `ipv4`, `data_home`, `settings` or the
// probe first and then calls start, which reads or copies them.
struct Rig {
  std::ostringstream out, err;
  std::shared_ptr<ServerProbe> probe = std::make_shared<ServerProbe>();
  HeadlessShell shell;
  std::optional<std::string> ipv4 = "192.168.1.20";
  std::optional<std::string> data_home = "/home/host/.local/share";
  HostSettings settings = test_settings();
  std::unique_ptr<Desktop> desktop;
  std::optional<int> start_status;

  explicit Rig(HeadlessShell::Options o = {}) : shell(std::move(o)) {}
  // The desktop refers to the shell and the streams, and its services capture this object, so it
  // has to go before them. The explicit reset keeps that true if the members are reordered.
  ~Rig() { desktop.reset(); }

  // Returns nothing when start-up went through and the loop should follow, or the exit status when
  // the program should end, as `main` treats it.
  std::optional<int> start(std::vector<std::string> args) {
    DesktopServices s;
    s.local_ipv4 = [this] { return ipv4; };
    s.data_home = [this] { return data_home; };
    s.exe_dir = [] { return std::optional<std::string>("/opt/kovira"); };
    // Captures the shared pointer by value, so the probe lives as long as the service or a server
    // made from it does.
    s.create_server = [p = probe](app::Config c) -> Expected<std::unique_ptr<LocalServer>, std::string> {
      {
        std::lock_guard lock(p->mu);
        // Recorded before the error is considered, so the configuration is available even when
        // creation is told to fail.
        p->config = c;
        if (p->create_error) return *p->create_error;
      }
      return std::unique_ptr<LocalServer>(std::make_unique<ProbeServer>(p));
    };
    s.settings = settings;
    s.out = &out;
    s.err = &err;
    s.check_updates = false;
    desktop = std::make_unique<Desktop>(shell, std::move(s));
    std::vector<const char*> argv{"kovira"};
    // The pointers lead into the strings of `args`, which is this function's own copy and
    // therefore outlives the start call.
    for (auto& a : args) argv.push_back(a.c_str());
    start_status = desktop->start(static_cast<int>(argv.size()), argv.data());
    return start_status;
  }
  // Blocks until the server has entered serve, for at most 20 seconds, and returns false if it has
  // not by then.
  bool serving() {
    std::unique_lock lock(probe->mu);
    return probe->cv.wait_for(lock, std::chrono::seconds(20), [&] { return probe->served; });
  }
  // Turns a page's asynchronous command into a blocking one: it sends the command, then pumps the
  // loop until the callback has stored an answer. The mutex covers a callback on another thread.
  // If pumping ends without an answer, the result is the error "no answer" and not an empty
  // optional.
  Answer call(const std::string& label, const std::string& command, const std::string& args = "{}") {
    std::optional<Answer> got;
    std::mutex m;
    shell.invoke(label, command, args, [&](Answer a) {
      std::lock_guard lock(m);
      got = std::move(a);
    });
    shell.pump_until([&] {
      std::lock_guard lock(m);
      return got.has_value();
    });
    std::lock_guard lock(m);
    return got ? *got : Answer(ShellError{"no answer"});
  }
  // Matches the end of a line, not the whole of it: the text must be followed by a line break, but
  // other words may stand before it.
  bool has_line(const std::string& text) const { return out.str().find(text + "\n") != std::string::npos; }
  bool has_err(const std::string& text) const { return err.str().find(text) != std::string::npos; }
};

// Starts the program once for each case and follows the settled port through the messages, the
// configuration and the listener. It also shows which command-line choices the desktop overrides.
TEST(DesktopStartup, OverridesOfTheConfiguration) {
  struct Case {
    const char* name;
    std::vector<std::string> extra_args;
    const char* held_at;  // where another program listens on the asked port
    bool ipv4;
    bool data_home;
    bool any_port = false;  // asks for port 0
  };
  const Case cases[] = {
      {"free port", {}, nullptr, true, true},
      {"port 0: the system's pick", {}, nullptr, true, true, true},
      {"port taken", {}, "0.0.0.0", true, true},
      // The pages reach "localhost", which the webview tries on ::1 first.
      {"port taken on the IPv6 loopback", {}, "::1", true, true},
      {"no local address", {}, nullptr, false, true},
      {"db-path dropped, no data folder", {"--db-path", "/elsewhere"}, nullptr, true, false},
      {"loopback address, debug and any-origin asked", {"-a", "127.0.0.1", "--debug", "-c"}, nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 asks the system to pick. Otherwise a port found free just before is used, which a
    // case may then occupy itself.
    const std::uint16_t asked = c.any_port ? 0 : free_port();
    asio::io_context io;
    std::optional<tcp::acceptor> holder;
    if (c.held_at) {
      holder.emplace(io);
      const tcp::endpoint at(asio::ip::make_address(c.held_at), asked);
      boost::system::error_code ec;
      holder->open(at.protocol(), ec);
      if (!ec) holder->set_option(tcp::acceptor::reuse_address(true), ec);
      // Must be set before bind. It keeps the holder to IPv6, so the case shows that the IPv6
      // loopback alone is enough to make a port count as taken.
      if (!ec && at.address().is_v6()) holder->set_option(asio::ip::v6_only(true), ec);
      if (!ec) holder->bind(at, ec);
      if (!ec) holder->listen(asio::socket_base::max_listen_connections, ec);
      // A machine without IPv6 skips this case only. The same failure on an IPv4 address fails the
      // test at the assertion below.
      if (ec && at.address().is_v6()) {
        std::cout << "skipped: no IPv6 loopback here (" << ec.message() << ")\n";
        continue;
      }
      ASSERT_FALSE(ec) << ec.message();
    }
    const bool taken = c.held_at != nullptr;
    Rig r;
    if (!c.ipv4) r.ipv4.reset();
    if (!c.data_home) r.data_home.reset();
    std::vector<std::string> args{"-p", std::to_string(asked)};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    ASSERT_EQ(r.start(args), std::nullopt) << r.err.str();

    const std::uint16_t port = r.desktop->port();
    const std::string p = std::to_string(port);
    EXPECT_NE(port, 0);
    // With 40000 asked and free, the port is 40000 and both sides are false. With 40000 held, or 0
    // asked, the settled port differs and both sides are true.
    EXPECT_EQ(port != asked, taken || c.any_port);
    // Port 0 also ends on a different port, but nothing was taken, so the message must not appear
    // then.
    EXPECT_EQ(r.has_err("port " + std::to_string(asked) + " is not available, trying to find free port"), taken);
    EXPECT_EQ(r.has_line("failed to get local ip address, using localhost"), !c.ipv4);
    const std::string p_addr = (c.ipv4 ? "192.168.1.20:" : "localhost:") + p;
    EXPECT_EQ(r.desktop->p_addr(), p_addr);
    EXPECT_TRUE(r.has_line("app_url: http://localhost:" + p + " p_addr: " + p_addr));

    ASSERT_TRUE(r.serving());
    // Declared after the Rig and so released before it is destroyed. Shutting the probe server
    // down needs this same mutex.
    std::lock_guard lock(r.probe->mu);
    const app::Config& cfg = *r.probe->config;
    EXPECT_EQ(cfg.address, "0.0.0.0");
    EXPECT_EQ(cfg.port, port);
    EXPECT_TRUE(cfg.localnet);
    EXPECT_FALSE(cfg.debug);
    EXPECT_FALSE(cfg.cors_allow_any_origin);
    // Vectors compare element by element, so the order of the origins is part of the expectation,
    // not just their presence.
    EXPECT_EQ(cfg.cors_allowed_origins,
              (std::vector<std::string>{p_addr, "kovira://localhost", "kovira://localhost:" + p,
                                        "http://localhost:" + p, "localhost:" + p}));
    // `--db-path /elsewhere` is not a fallback: without a data folder the path is unset rather
    // than the one asked for.
    EXPECT_EQ(cfg.db_path, c.data_home ? std::optional<std::string>("/home/host/.local/share/kvr") : std::nullopt);
    EXPECT_EQ(cfg.serve_desktop, std::optional<bool>(true));
    EXPECT_EQ(cfg.server_address, std::optional<std::string>("https://api.test/"));
    EXPECT_EQ(cfg.zqa_base_url, std::optional<std::string>("https://site.test/kvr/c4e1a7b3/"));
    EXPECT_EQ(cfg.version, std::optional<std::string>("0.17.8"));
    // The server got the listener that start-up bound, on the settled port.
    EXPECT_TRUE(r.probe->listener_open);
    EXPECT_EQ(r.probe->listener_port, port);
  }
}

// Positions are offsets into the one captured output, so a smaller offset means a line written
// earlier.
TEST(DesktopStartup, LinesOfANormalStartInOrder) {
  Rig r;
  ASSERT_EQ(r.start({"-p", std::to_string(free_port())}), std::nullopt);
  const std::string out = r.out.str();
  const auto at = [&](const std::string& s) { return out.find(s); };
  ASSERT_NE(at("app_url: "), std::string::npos);
  EXPECT_LT(at("app_url: "), at("Lauching app "));
  EXPECT_LT(at("Lauching app "), at("config: Config {\n    address: \"0.0.0.0\",\n"));
  EXPECT_NE(at("} P: /opt/kovira/kvr PP: Some(\"/home/host/.local/share/app.kovira.kvr/kvr\")\n"), std::string::npos);
  EXPECT_LT(at(" PP: "), at("local_addr_p: 192.168.1.20:"));
  EXPECT_LT(at("local_addr_p: "), at("App Spawned "));
  // The secret option never shows.
  Rig s;
  ASSERT_EQ(s.start({"-p", std::to_string(free_port()), "--apikey", "hunter2"}), std::nullopt);
  // Searches the whole output, which includes the printed configuration, where an option's value
  // would be most likely to show.
  EXPECT_EQ(s.out.str().find("hunter2"), std::string::npos);
}

TEST(DesktopStartup, AnEarlyConnectionWaitsInTheBacklog) {
  Rig r;
  r.probe->create_error.reset();
  ASSERT_EQ(r.start({"-p", std::to_string(free_port())}), std::nullopt);
  // Connecting works from the moment start-up returns, served or not.
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  // The kernel completes the handshake for a listening socket by itself. The probe server never
  // accepts, so success here depends on the bound listener alone.
  sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), r.desktop->port()), ec);
  EXPECT_FALSE(ec) << ec.message();
}

// A run can end in two ways: start returns the status itself, or the loop is pumped until the
// shell has been told to exit. Both are folded into one status for the comparison.
TEST(DesktopStartup, ExitStatuses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    HeadlessShell::Options shell;
    std::optional<std::string> create_error;
    std::optional<std::string> serve_error;
    bool tray_exit;
    int status;
    const char* message;  // on standard error, or on standard output for help
  };
  const Case cases[] = {
      {"help", {"--help"}, {}, {}, {}, false, 0, "--port"},
      {"refused command line", {"--no-such-option"}, {}, {}, {}, false, 2, "no-such-option"},
      {"no splash window", {}, {{"splashscreen"}, {}, false}, {}, {}, false, 101, "failed to get splashscreen window"},
      {"no main window", {}, {{"main"}, {}, false}, {}, {}, false, 101, "failed to get main window"},
      {"server not built", {}, {}, std::string("db is locked"), {}, false, 1, "Failed to create app: db is locked"},
      {"serving failed", {}, {}, {}, std::string("accept: bad"), false, 1, "Failed to start server: accept: bad"},
      {"tray exit", {}, {}, {}, {}, true, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.shell);
    r.probe->create_error = c.create_error;
    r.probe->serve_error = c.serve_error;
    std::vector<std::string> args = c.args;
    // Goes in front of the case's own arguments, giving for example `-p 40000 --help`. A fresh
    // port keeps the cases from depending on a fixed one being free.
    args.insert(args.begin(), {"-p", std::to_string(free_port())});
    auto started = r.start(args);
    int status = -1;
    if (started) {
      status = *started;
    } else {
      if (c.tray_exit) {
        // Exit is clicked only once serving has begun, so the case covers stopping a running
        // server and not one still being built.
        ASSERT_TRUE(r.serving());
        r.shell.click_tray("exit");
      }
      ASSERT_TRUE(r.shell.pump_until([&] { return r.shell.exit_status().has_value(); }));
      status = *r.shell.exit_status();
    }
    EXPECT_EQ(status, c.status);
    if (c.message) {
      // Help goes to standard output and the failures to standard error, so the two are joined and
      // searched together.
      EXPECT_NE((r.err.str() + r.out.str()).find(c.message), std::string::npos) << r.err.str();
    }
  }
}

TEST(DesktopTasks, SplashGivesWayToMainAfterItsDelay) {
  Rig r;
  // Taken before start, because the splash delay may begin inside it. A later reading could
  // measure less than the full 1500 ms and fail a correct run.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(r.start({"-p", std::to_string(free_port())}), std::nullopt);
  // These are snapshots. They do not follow later changes, which is why the wait below asks the
  // shell for the state again.
  auto main = r.shell.window_state("main");
  auto splash = r.shell.window_state("splashscreen");
  ASSERT_TRUE(main && splash);
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(splash->visible);
  EXPECT_FALSE(splash->spec.decorations);
  EXPECT_TRUE(splash->spec.centered && main->spec.centered);
  EXPECT_EQ(main->spec.title, std::optional<std::string>("Kovira - 0.17.8-beta"));
  EXPECT_EQ(main->spec.min_size, std::nullopt);
  EXPECT_EQ(splash->spec.min_size, (std::optional<Size>(Size{600, 500})));
  EXPECT_EQ(splash->spec.content, (WindowContent{WindowContent::Kind::App, "splashpage.html"}));
  EXPECT_EQ(main->spec.content, (WindowContent{WindowContent::Kind::App, "index.html"}));

  ASSERT_TRUE(r.shell.pump_until([&] {
    auto m = r.shell.window_state("main");
    return m && m->visible;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_FALSE(r.shell.window_state("splashscreen"));
  const auto log = r.shell.log();
  // An entry that is missing gives the log's size, so the comparison below fails if the splash
  // window's closing was never logged.
  const auto pos = [&](const std::string& s) { return std::find(log.begin(), log.end(), s) - log.begin(); };
  EXPECT_LT(pos("close splashscreen"), pos("show main"));
}

// When main cannot be shown, the error is written and the program keeps running: main stays hidden
// and no exit status is set.
TEST(DesktopTasks, SplashFailureLeavesMainHidden) {
  HeadlessShell::Options o;
  o.failing_show = {"main"};
  Rig r(o);
  ASSERT_EQ(r.start({"-p", std::to_string(free_port())}), std::nullopt);
  ASSERT_TRUE(r.shell.pump_until([&] { return r.has_err("failed to show main window: "); }));
  EXPECT_FALSE(r.shell.window_state("main")->visible);
  EXPECT_FALSE(r.shell.exit_status());
}

TEST(DesktopTasks, ClosingTheLastWindowOnlyWritesExitRequested) {
  Rig r;
  ASSERT_EQ(r.start({"-p", std::to_string(free_port())}), std::nullopt);
  // What Desktop::run hands the loop.
  r.shell.set_run_handler([&](Shell& s, RunEvent e) { return handle_run_event(s, e, r.desktop->lines()); });
  // The splash window counts as an open window too. It has to be gone before main and the player
  // can be the last two.
  ASSERT_TRUE(r.shell.pump_until([&] { return !r.shell.window_state("splashscreen"); }));
  ASSERT_TRUE(r.call("main", "open_player_page"));
  r.shell.pump();
  r.shell.user_close("main");
  // The player is still open here, so closing main is not yet the last close. Only the next one
  // raises the event.
  EXPECT_FALSE(r.has_line("ExitRequested"));
  r.shell.user_close("player");
  EXPECT_TRUE(r.has_line("ExitRequested"));
  r.shell.pump();
  // Closing the last window does not end the program. The tray stays, and with it the way to
  // reopen main or exit.
  EXPECT_FALSE(r.shell.exit_status());
  EXPECT_TRUE(r.shell.tray_present());
  EXPECT_FALSE(handle_run_event(r.shell, RunEvent::Ready, r.desktop->lines()));
}

// Runs each command twice. The first call must build the window as specified; the second must find
// it and show it again instead of building another.
TEST(DesktopCommands, OpenOrShowAndUnknownNames) {
  Rig r;
  ASSERT_EQ(r.start({"-p", std::to_string(free_port())}), std::nullopt);
  struct Case {
    const char* command;
    const char* label;
    WindowContent content;
    const char* title;
    std::optional<Size> size;
    bool centered;
    // A null here or in `again_line` means the command writes no such line. The start line is
    // expected on both calls, the other only when the window already exists.
    const char* start_line;
    const char* again_line;
    bool autoplay;  // only the program's own page plays sound without a gesture
  };
  const Case cases[] = {
      {"open_player_page", "player", {WindowContent::Kind::App, "player/index.html"}, "Player", Size{1000, 750}, false,
       "open_player_page", "player window already open", true},
      {"open_vqo_page", "vqo",
       {WindowContent::Kind::External, "https://site.test/kvr/signup/?action=signin&ist=1&next_sessions=1"},
       "Vazuzov Odevuv", std::nullopt, true, nullptr, nullptr, false},
      {"open_account_page", "online_account", {WindowContent::Kind::External, "https://site.test/kvr/c4e1a7b3/account"},
       "Account", std::nullopt, true, "open_account_page", "account window already open", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto first = r.call("main", c.command, R"({"window":"main"})");
    ASSERT_TRUE(first) << first.error().message;
    // The commands return no data, which reaches the page as the JSON text `null`.
    EXPECT_EQ(first.value(), "null");
    r.shell.pump();
    auto st = r.shell.window_state(c.label);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->spec.content, c.content);
    EXPECT_EQ(st->spec.title, std::optional<std::string>(c.title));
    EXPECT_EQ(st->spec.inner_size, c.size);
    EXPECT_EQ(st->spec.min_size, (std::optional<Size>(Size{400, 500})));
    EXPECT_EQ(st->spec.centered, c.centered);
    EXPECT_EQ(st->spec.autoplay, c.autoplay);
    EXPECT_TRUE(st->visible);
    r.shell.user_minimize(c.label);
    // Marks the end of the output so far, so only the second call's lines are compared. For the
    // player these are "open_player_page" and "player window already open"; for `vqo` there are
    // none.
    const std::size_t lines_before = r.out.str().size();
    auto again = r.call("main", c.command);
    ASSERT_TRUE(again);
    const std::string added = r.out.str().substr(lines_before);
    std::string expected;
    if (c.start_line) expected += std::string(c.start_line) + "\n";
    if (c.again_line) expected += std::string(c.again_line) + "\n";
    EXPECT_EQ(added, expected);
    // Shown again, not restored.
    EXPECT_EQ(r.shell.window_state(c.label)->show_requests, 2);
    // Unlike the tray's "show", which restores a minimized main, a repeated command leaves the
    // window minimized.
    EXPECT_TRUE(r.shell.window_state(c.label)->minimized);
  }
  // A name that is not a command is still answered, with an error, so the calling page is not left
  // waiting.
  auto unknown = r.call("main", "open_help_page");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "command open_help_page not found");
}

TEST(DesktopCommands, FailuresAreAnsweredAndReported) {
  Rig r;
  // Has to be changed before start, which copies the settings. Start-up still succeeds; the bad
  // base comes to light only when a command builds an address from it.
  r.settings.site_base = "not a base";
  ASSERT_EQ(r.start({"-p", std::to_string(free_port())}), std::nullopt);
  auto vqo = r.call("main", "open_vqo_page");
  ASSERT_FALSE(vqo);
  EXPECT_EQ(vqo.error().message, "Failed to parse vqo url");
  auto account = r.call("main", "open_account_page");
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().message, "Failed to parse account url");
  EXPECT_TRUE(r.has_err("Failed to parse vqo url\n"));
  // The player is one of the program's own pages and takes no address from the site's base, so it
  // still opens.
  EXPECT_TRUE(r.call("main", "open_player_page"));

  HeadlessShell::Options o;
  o.failing_show = {"player"};
  Rig s(o);
  ASSERT_EQ(s.start({"-p", std::to_string(free_port())}), std::nullopt);
  auto player = s.call("main", "open_player_page");
  ASSERT_FALSE(player);
  EXPECT_EQ(player.error().message, "failed to show player window: show refused");
  EXPECT_TRUE(s.shell.window_state("player"));  // built before the show failed
}

// Closes each window while main is minimized or gone, and checks what is written and whether main
// comes back. Main is brought back only if it still exists; the handler does not build a new one.
TEST(DesktopCommands, CloseHandlersBringMainBack) {
  struct Case {
    const char* command;
    const char* label;
    bool main_gone;
    std::vector<std::string> lines;
    bool main_back;
  };
  const Case cases[] = {
      {"open_player_page", "player", false, {"CLOSE player requested", "show main window opened: true"}, true},
      {"open_player_page", "player", true, {"CLOSE player requested", "show main window opened: false"}, false},
      {"open_account_page", "online_account", false, {"CLOSE online account requested"}, true},
      {"open_vqo_page", "vqo", false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.main_gone ? ", main gone" : ""));
    Rig r;
    ASSERT_EQ(r.start({"-p", std::to_string(free_port())}), std::nullopt);
    ASSERT_TRUE(r.call("main", c.command));
    r.shell.pump();
    // Minimizing gives the handler something to undo. Were main already in front, its return could
    // not be told from nothing having happened.
    if (c.main_gone) r.shell.user_close("main");
    else r.shell.user_minimize("main");
    // Measured after main was closed or minimized, so the comparison covers the output of the
    // second window's closing alone.
    const std::size_t before = r.out.str().size();
    r.shell.user_close(c.label);
    std::string expected;
    for (const auto& l : c.lines) expected += l + "\n";
    EXPECT_EQ(r.out.str().substr(before), expected);
    EXPECT_FALSE(r.shell.window_state(c.label));
    auto main = r.shell.window_state("main");
    EXPECT_EQ(main.has_value(), !c.main_gone);
    if (main) {
      // Main counts as brought back when all three hold. Closing `vqo` leaves it minimized, so the
      // expected value there is false.
      EXPECT_EQ(main->visible && !main->minimized && main->focused, c.main_back);
    }
    // A later call builds a fresh window.
    ASSERT_TRUE(r.call("main", c.command));
    r.shell.pump();
    EXPECT_TRUE(r.shell.window_state(c.label));
  }
}

TEST(DesktopTray, ShowInEachStateOfMain) {
  Rig r;
  ASSERT_EQ(r.start({"-p", std::to_string(free_port())}), std::nullopt);
  EXPECT_EQ(r.shell.tray_menu().size(), 2u);
  EXPECT_EQ(r.shell.tray_menu()[0].id, "show");
  EXPECT_EQ(r.shell.tray_menu()[1].text, "Exit");

  // Never shown yet (before the splash task): shown and focused, no second main.
  r.shell.click_tray("show");
  auto main = r.shell.window_state("main");
  EXPECT_TRUE(main->visible && main->focused);
  // Main and the splash window. A third label would mean that the click had built a second main
  // instead of showing the hidden one.
  EXPECT_EQ(r.shell.labels().size(), 2u);

  // Minimized: shown, restored, focused.
  r.shell.user_minimize("main");
  r.shell.click_tray("show");
  main = r.shell.window_state("main");
  EXPECT_TRUE(main->visible && !main->minimized && main->focused);

  // Clicks on the icon itself do nothing.
  const auto log_size = r.shell.log().size();
  r.shell.tray_event({TrayEvent::Kind::LeftClick, ""});
  r.shell.tray_event({TrayEvent::Kind::DoubleClick, ""});
  r.shell.click_tray("other");
  EXPECT_EQ(r.shell.log().size(), log_size);

  // Closed: a new main from the local server.
  r.shell.user_close("main");
  r.shell.click_tray("show");
  r.shell.pump();
  main = r.shell.window_state("main");
  ASSERT_TRUE(main);
  const std::string app_url = "http://localhost:" + std::to_string(r.desktop->port());
  // The first main shows the program's own `index.html`. The rebuilt one loads the address of the
  // local server, with its own title and sizes.
  EXPECT_EQ(main->spec.content, (WindowContent{WindowContent::Kind::External, app_url}));
  EXPECT_EQ(main->spec.title, std::optional<std::string>("Kovira App - 0.17.8 (beta)"));
  EXPECT_EQ(main->spec.user_agent, main->spec.title);
  EXPECT_EQ(main->spec.inner_size, (std::optional<Size>(Size{1200, 800})));
  EXPECT_EQ(main->spec.min_size, (std::optional<Size>(Size{600, 400})));
  EXPECT_TRUE(main->spec.centered && main->visible && main->focused);
  EXPECT_TRUE(main->spec.autoplay);
  // The replacement is found under the same label, so another click keeps it and its address.
  r.shell.click_tray("show");
  EXPECT_EQ(r.shell.window_state("main")->spec.content.value, app_url);
}

TEST(DesktopTray, ExitStopsTheServerThenRemovesTheTray) {
  Rig r;
  ASSERT_EQ(r.start({"-p", std::to_string(free_port())}), std::nullopt);
  ASSERT_TRUE(r.serving());
  r.shell.click_tray("exit");
  // Checked without pumping: by the time the click returns, the server has been stopped and the
  // exit requested.
  EXPECT_EQ(r.shell.exit_status(), std::optional<int>(0));
  EXPECT_FALSE(r.shell.tray_present());
  {
    std::lock_guard lock(r.probe->mu);
    EXPECT_TRUE(r.probe->stopped);
  }
  const auto log = r.shell.log();
  // Also keeps `log.size() - 2` below from wrapping around on a short log.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "tray removed");
  EXPECT_EQ(log.back(), "exit 0");
}

TEST(DesktopContext, CommandScopesOfPages) {
  auto ctx = make_context(test_settings());
  ASSERT_TRUE(ctx);
  struct Case {
    const char* label;
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "kovira://localhost/index.html", true},
      {"player", "kovira://localhost/player/index.html", true},
      {"vqo", "https://site.test/kvr/signup/", true},
      {"vqo", "http://site.test/kvr/signup/", false},
      {"main", "https://site.test/kvr/signup/", false},
      {"main", "http://localhost:22280/", true},
      {"vqo", "http://localhost:9999/", true},
      {"player", "http://localhost:22280/", false},
      {"main", "http://127.0.0.1:22280/", false},
      {"main", "kovira://elsewhere/index.html", false},
      {"main", "about:blank", false},
      {"main", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipc_allowed(*ctx, c.label, c.url), c.allowed) << c.label << " " << c.url;
  }
}

TEST(DesktopContext, SiteBaseFollowsTheServersVariable) {
  // The variable names the base of the site's account pages, as the server takes it;
  // the windows go to the site's root above it.
  struct Case {
    const char* value;  // null: unset
    const char* site_base;
  };
  // The ending `kvr/c4e1a7b3/` is cut off and whatever precedes it is kept, as with `/sub/`. A
  // value without that ending stays, gaining a final slash if it lacks one. Unset and empty both
  // give the default.
  const Case cases[] = {
      {nullptr, "https://www.kovira.app/"},
      {"", "https://www.kovira.app/"},
      {"http://127.0.0.1:4711/kvr/c4e1a7b3/", "http://127.0.0.1:4711/"},
      {"https://maker.test/sub/kvr/c4e1a7b3/", "https://maker.test/sub/"},
      {"https://maker.test/", "https://maker.test/"},
      {"https://maker.test", "https://maker.test/"},
  };
  const char* before = std::getenv("KOVIRA_SITE_BASE");
  // Copied because the pointer from `getenv` may no longer be valid after the `setenv` and
  // `unsetenv` calls below.
  const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) setenv("KOVIRA_SITE_BASE", c.value, 1);
    else unsetenv("KOVIRA_SITE_BASE");
    // A failed EXPECT does not leave the test, so the restoring lines after the loop still run.
    EXPECT_EQ(build_settings().site_base, c.site_base);
  }
  // The environment belongs to the whole process, so other tests would otherwise see the last
  // case's state.
  if (kept) setenv("KOVIRA_SITE_BASE", kept->c_str(), 1);
  else unsetenv("KOVIRA_SITE_BASE");
}

TEST(DesktopContext, UpdateCheckOffWithoutItsHost) {
  auto off = make_context(test_settings());
  ASSERT_TRUE(off);
  EXPECT_EQ(off->update_endpoint, "");
  HostSettings with_host = test_settings();
  with_host.update_host = "updates.test";
  auto on = make_context(with_host);
  ASSERT_TRUE(on);
  // `%7B%7B` and `%7D%7D` are the percent-encoded `{{` and `}}`, so the placeholders `target` and
  // `current_version` remain in the address unfilled.
  EXPECT_EQ(on->update_endpoint, "https://updates.test/v1-upt/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D");
}

TEST(DesktopContext, EmbeddedPagesOnlyFromTheSet) {
  // Ties the two lists together: a path named in pages.cpp that the server's built-in pages do not
  // hold fails here.
  for (auto path : embedded_paths()) {
    auto file = embedded_page(path);
    ASSERT_TRUE(file) << path;
    EXPECT_FALSE(file->bytes.empty()) << path;
    if (path.ends_with(".html")) {
      EXPECT_EQ(file->content_type, "text/html");
    }
    if (path.ends_with(".js")) {
      EXPECT_EQ(file->content_type, "application/javascript");
    }
  }
  EXPECT_FALSE(embedded_page("/player.html"));
  EXPECT_FALSE(embedded_page("/../index.html"));
  EXPECT_FALSE(embedded_page("/assets/"));
  if (embedded_page("/index.html")) {
    // Compares the pointers and not the contents: the different spellings must lead to the same
    // stored file.
    EXPECT_EQ(embedded_page("/")->bytes.data(), embedded_page("/index.html")->bytes.data());
    EXPECT_EQ(embedded_page("index.html")->bytes.data(), embedded_page("/index.html")->bytes.data());
  }
}

TEST(DesktopContext, IconsArePngsOfTheirSizes) {
  auto ctx = make_context(test_settings());
  ASSERT_TRUE(ctx);
  struct Case {
    const char* name;
    std::string_view png;
    unsigned side;
  };
  for (const Case& c : {Case{"window", ctx->window_icon, 32}, Case{"tray", ctx->tray_icon, 512}}) {
    SCOPED_TRACE(c.name);
    // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4),
    // 33 in all. This keeps the fixed offsets below inside the data.
    ASSERT_GT(c.png.size(), 33u);
    EXPECT_EQ(c.png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(c.png.substr(12, 4), "IHDR");
    auto be32 = [&](std::size_t at) {
      unsigned v = 0;
      // PNG numbers are big-endian. The bytes 00 00 02 00 take `v` through 0, 0, 2 and 512. The
      // cast stops bytes from 0x80 up from being sign-extended where `char` is signed.
      for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(c.png[at + i]);
      return v;
    };
    EXPECT_EQ(be32(16), c.side);
    EXPECT_EQ(be32(20), c.side);
    EXPECT_EQ(static_cast<int>(c.png[24]), 8);  // bits per channel
    EXPECT_EQ(static_cast<int>(c.png[25]), 6);  // RGBA
    // The closing chunk has no data, so its type sits just before the 4-byte checksum, 8 bytes
    // from the end. Finding it there shows that the end symbol in icons.cpp falls exactly at the
    // file's end.
    EXPECT_EQ(c.png.substr(c.png.size() - 8, 4), "IEND");
  }
}

TEST(DesktopContext, ShellOpenRule) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/x", true}, {"http://ab", true},       {"mailto:host@example.com", true},
      {"tel:12345", true},             {"https://", false},       {"https://a", false},
      {"file:///etc/passwd", false},   {"ftp://example.com", false}, {"https://-bad", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_open_allowed(c.url), c.allowed) << c.url;
}

TEST(DesktopText, ElapsedFiguresAreTruncatedAndOptionalsQuoted) {
  // 1999 microseconds count as 1 ms, not 2, and 999 nanoseconds as 0 us: both figures are cut, not
  // rounded.
  EXPECT_EQ(elapsed_text(std::chrono::microseconds(1999)), "1999 us ( 1ms )");
  EXPECT_EQ(elapsed_text(std::chrono::nanoseconds(999)), "0 us ( 0ms )");
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  // The input is `C:\a "b"`. Each backslash and each quote gains a backslash in front, and the
  // result is wrapped in `Some("...")`.
  EXPECT_EQ(debug_optional(std::string(R"(C:\a "b")")), R"(Some("C:\\a \"b\""))");
}

// The variable is decisive when it names a backend, even against the display. Otherwise either
// kind of display selects GTK, and an empty `DISPLAY` counts as none.
TEST(DesktopBackend, ChosenByVariableOrDisplay) {
  EXPECT_EQ(choose_backend("headless", ":0", nullptr), BackendKind::Headless);
  EXPECT_EQ(choose_backend(nullptr, ":0", nullptr), BackendKind::Gtk);
  EXPECT_EQ(choose_backend(nullptr, nullptr, "wayland-0"), BackendKind::Gtk);
  EXPECT_EQ(choose_backend(nullptr, "", nullptr), BackendKind::Headless);
  EXPECT_EQ(choose_backend("gtk", nullptr, nullptr), BackendKind::Gtk);
}

}  // namespace
}  // namespace kovira::desktop
