/*
 * Starts the desktop program, runs it and stops it in order. start() loads the configuration,
 * binds the listener, derives the addresses from the port it got and has the shell build the
 * windows; the shell then calls setup_desktop_app, which posts the server to the thread pool, sets
 * the splash timer and starts the background duties. run() has to come after a start() that
 * returned no status. The server task and the two ways of stopping, exit_in_order and the
 * destructor, meet in slot_, whose mutex guards the server pointer and the stop flag.
 */
#include "kovira/desktop/desktop.hpp"

#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <filesystem>
#include <iostream>
#include <ostream>

#include "kovira/app/logger.hpp"
#include "kovira/app/platform.hpp"
#include "kovira/codec/codec.hpp"
#include "kovira/text/utf8.hpp"
#include "kovira/sockets.hpp"
#include "background.hpp"

namespace kovira::desktop {

namespace asio = boost::asio;
using asio::ip::tcp;

// Pool tasks and the main loop both print, so one mutex keeps lines whole across both streams. The
// flush lets a reader on a pipe see each line at once.
void Lines::out(const std::string& line) {
  std::lock_guard lock(mu_);
  out_ << line << '\n' << std::flush;
}

void Lines::err(const std::string& line) {
  std::lock_guard lock(mu_);
  err_ << line << '\n' << std::flush;
}

namespace {

// Paths come from the environment; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p) { return text::utf8_lossy(p.string()); }

// The link names the running program's file; if it cannot be read there is no folder, and start-up
// goes on without one.
std::optional<std::string> exe_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path().string();
}

}  // namespace

DesktopServices system_services() {
  DesktopServices s;
  s.local_ipv4 = app::local_ipv4;
  // The per-user data folder: $XDG_DATA_HOME, else ~/.local/share.
  s.data_home = []() -> std::optional<std::string> {
    // Drops the last folder of the default path, because the callers append their own.
    auto dir = app::default_data_dir();
    if (!dir) return std::nullopt;
    return std::filesystem::path(*dir).parent_path().string();
  };
  s.exe_dir = exe_folder;
  // The deadline is handed over here, so changing shutdown_deadline on the returned services later
  // affects only the wait in exit_in_order.
  s.create_server = default_server(s.shutdown_deadline);
  s.settings = build_settings();
  s.out = &std::cout;
  s.err = &std::cerr;
  s.watch_signals = true;
  const char* control = std::getenv("KOVIRA_DESKTOP_CONTROL");
  s.control_stdin = control != nullptr && std::string_view(control) == "stdin";
  return s;
}

// Replaces loaded settings with what the desktop needs, whatever the user configured. It has to
// run after the listener is bound, because the allowed origins contain the final port: for 8080
// one of them is "localhost:8080".
void apply_overrides(app::Config& c, const Overrides& o) {
  const std::string port = std::to_string(o.port);
  const std::string page_origin = std::string(kPageScheme) + "://" + std::string(kPageHost);
  // The list below is what the server admits; any origin is never allowed.
  c.cors_allow_any_origin = false;
  c.cors_allowed_origins = {o.p_addr, page_origin, page_origin + ":" + port, "http://localhost:" + port,
                            "localhost:" + port};
  c.address = "0.0.0.0";
  c.port = o.port;
  c.localnet = true;
  c.debug = false;
  if (o.data_home) {
    c.db_path = path_text(std::filesystem::path(*o.data_home) / "kvr");
  } else {
    // A path from the loaded configuration is dropped too, not kept as a fallback.
    c.db_path.reset();
  }
  c.serve_desktop = true;
  c.server_address = o.settings.api_base;
  // build_settings strips this same folder from the end of KOVIRA_SITE_BASE; the two strings have
  // to stay equal for the server to get its base back.
  c.zqa_base_url = o.settings.site_base + "kvr/c4e1a7b3/";
}

// Splits only at commas of the top level. "Config { a: 1, b: [2, 3] }" becomes a line for "a: 1,"
// and a line for "b: [2, 3]," between "Config {" and "}", as the comma inside the brackets is at
// depth 1.
std::string config_text(const app::Config& config) {
  // The record's debug form, one member per line.
  const std::string flat = codec::debug(config);
  const auto open = flat.find(" { ");
  // Text that does not have this form is returned unchanged.
  if (open == std::string::npos || flat.size() < 2 || flat.substr(flat.size() - 2) != " }") return flat;
  std::string out = flat.substr(0, open) + " {\n";
  // The 5 is the length of " { " plus " }". In the example above, 26 - 6 - 5 leaves the 15
  // characters of the members.
  const std::string body = flat.substr(open + 3, flat.size() - open - 5);
  int depth = 0;
  bool quoted = false;
  std::string member;
  auto flush = [&] {
    out += "    " + member + ",\n";
    member.clear();
  };
  for (std::size_t i = 0; i < body.size(); ++i) {
    char ch = body[i];
    // Brackets and commas inside a string do not count. A backslash is copied together with the
    // character after it, so an escaped quote does not end the string.
    if (quoted) {
      member += ch;
      if (ch == '\\' && i + 1 < body.size()) member += body[++i];
      else if (ch == '"') quoted = false;
      continue;
    }
    if (ch == '"') quoted = true;
    if (ch == '[' || ch == '{' || ch == '(') ++depth;
    if (ch == ']' || ch == '}' || ch == ')') --depth;
    if (depth == 0 && ch == ',' && i + 1 < body.size() && body[i + 1] == ' ') {
      flush();
      ++i;
      continue;
    }
    member += ch;
  }
  // The last member has no comma after it, so the loop leaves it here.
  if (!member.empty()) flush();
  return out + "}";
}

// Both numbers are cut, not rounded: 1234567 ns gives "1234 us ( 1ms )".
std::string elapsed_text(std::chrono::nanoseconds elapsed) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return std::to_string(us) + " us ( " + std::to_string(ms) + "ms )";
}

// Only backslashes and quotes are escaped: a"b becomes Some("a\"b"). Other characters pass through
// as they are.
std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (char ch : *text) {
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch;
  }
  return out + "\")";
}

namespace {

// Whether another program listens on `port` of the IPv6 loopback. The pages reach
// the server as "localhost", which the webview tries on ::1 before 127.0.0.1, so
// such a port is not free for this server even when 0.0.0.0 binds.
bool held_on_ipv6_loopback(asio::thread_pool& pool, std::uint16_t port) {
  // Tests the port by binding to it; the probe is closed on return. Each step runs only if the one
  // before succeeded, so the first error reaches the end, and any error but address_in_use counts
  // as not held.
  tcp::acceptor probe(pool.get_executor());
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::address_v6::loopback(), port);
  open_socket(probe, ep.protocol(), ec);
  if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
  // Keeps the probe to IPv6, apart from the IPv4 listener that bind_listener already has on the
  // same port.
  if (!ec) probe.set_option(asio::ip::v6_only(true), ec);
  if (!ec) probe.bind(ep, ec);
  // Without IPv6 nothing can be reached there.
  return ec == asio::error::address_in_use;
}

}  // namespace

// A given port gets one try; port 0 gets up to 16, attempts 0 to 15. An error on the IPv4 side
// ends the search at once. The returned acceptor is already listening.
Expected<tcp::acceptor, std::string> bind_listener(asio::thread_pool& pool, std::uint16_t port) {
  // A port picked by the system may be one that is held on ::1; a few tries find another.
  for (int attempt = 0;; ++attempt) {
    tcp::acceptor acceptor(pool.get_executor());
    boost::system::error_code ec;
    const tcp::endpoint ep(asio::ip::address_v4::any(), port);
    open_socket(acceptor, ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec.message();
    // The port is read back from the socket because the argument may be 0.
    if (!held_on_ipv6_loopback(pool, acceptor.local_endpoint().port())) return acceptor;
    if (port != 0 || attempt == 15) return std::string("the port is in use on the IPv6 loopback");
  }
}

// lines_ and pool_ are built from the member services_, not from the moved parameter, so services_
// must be declared before them.
Desktop::Desktop(Shell& shell, DesktopServices services)
    : shell_(shell),
      services_(std::move(services)),
      lines_(services_.out ? *services_.out : std::cout, services_.err ? *services_.err : std::cerr),
      pool_(services_.task_threads),
      slot_(std::make_shared<ServerSlot>()) {}

// The background goes first, so no new signal or control line is taken. The stop flag is set under
// the lock for a server that is still being created, and shutdown() makes a running serve()
// return; without that, join() would wait for it without end.
Desktop::~Desktop() {
  background_.reset();
  std::shared_ptr<LocalServer> server;
  {
    std::lock_guard lock(slot_->mu);
    slot_->stop_requested = true;
    server = slot_->server;
  }
  if (server) server->shutdown();
  // Waiting timers (the splash task) are dropped, not waited for.
  pool_.stop();
  pool_.join();
}

// Returns the exit status when start-up is over early, or nothing when run() may follow.
std::optional<int> Desktop::start(int argc, const char* const* argv) {
  start_time_ = std::chrono::steady_clock::now();

  auto loaded = app::load_config(argc, argv);
  if (!loaded) {
    const app::ConfigExit& e = loaded.error();
    std::string text = e.message;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (e.to_stderr) lines_.err(text);
    else lines_.out(text);
    return e.status;
  }
  config_ = std::move(loaded).value();

  // The port check binds the listener itself, which the server task then serves:
  // no other program can take the port in between.
  auto listener = bind_listener(pool_, config_.port);
  // The port asked for is only a preference: if it cannot be had, any free one will do, and only a
  // failure of that too ends the start.
  if (!listener) {
    lines_.err("port " + std::to_string(config_.port) + " is not available, trying to find free port");
    listener = bind_listener(pool_, 0);
    if (!listener) {
      lines_.err("failed to pick port");
      return 101;
    }
  }
  // The port asked for, or (asked for 0, or taken) the one the system picked.
  config_.port = listener->local_endpoint().port();
  // Everything below that contains the port is built from this value, so it must come after the
  // binding.
  port_ = config_.port;
  listener_.emplace(std::move(listener).value());

  std::string address;
  if (auto ip = services_.local_ipv4 ? services_.local_ipv4() : std::nullopt) {
    address = *ip;
  } else {
    lines_.out("failed to get local ip address, using localhost");
    address = "localhost";
  }
  p_addr_ = address + ":" + std::to_string(port_);

  apply_overrides(config_, Overrides{port_, p_addr_, services_.data_home ? services_.data_home() : std::nullopt,
                                     services_.settings});

  auto ctx = make_context(services_.settings);
  if (!ctx) {
    lines_.err(ctx.error());
    return 101;
  }
  ctx_ = std::move(ctx).value();
  config_.version = ctx_.version;

  app_url_ = "http://localhost:" + std::to_string(port_);
  lines_.out("app_url: " + app_url_ + " p_addr: " + p_addr_);
  if (!boost::urls::parse_absolute_uri(app_url_)) {
    lines_.err("failed to parse url");
    return 101;
  }
  // handle_tray_event receives this by reference on later clicks, so it is a member and is filled
  // before the handlers exist.
  tray_ = TrayState{app_url_, ctx_.version, [this] { exit_in_order(0); }, &lines_};
  lines_.out("Lauching app " + elapsed_text(std::chrono::steady_clock::now() - start_time_));

  ShellHandlers handlers;
  handlers.tray_menu = {{"show", "Show"}, {"exit", "Exit"}};
  handlers.on_tray = [this](Shell& s, const TrayEvent& e) { handle_tray_event(s, e, tray_); };
  handlers.on_invoke = [this](Shell& s, Invocation call) {
    desktop_invoke_handler(s, ctx_, pool_, lines_, std::move(call));
  };
  handlers.setup = [this](Shell& s) { return setup_desktop_app(s); };

  ShellBuild build;
  build.windows = ctx_.windows;
  build.pages = embedded_page;
  build.ipc_allowed = [this](std::string_view label, std::string_view url) { return ipc_allowed(ctx_, label, url); };
  build.open_allowed = shell_open_allowed;
  build.server_port = port_;
  build.default_title = ctx_.default_title;
  build.window_icon = ctx_.window_icon;
  build.tray_icon = ctx_.tray_icon;

  // build() calls the set-up step, which calls background_->start(), so the object has to exist
  // before it.
  background_ = std::make_unique<Background>(*this, shell_, services_);
  // An error text from setup_desktop_app also comes back here.
  auto built = shell_.build(std::move(build), std::move(handlers));
  if (!built) {
    lines_.err(built.error());
    return 101;
  }
  return std::nullopt;
}

int Desktop::run() {
  return shell_.run([this](Shell& s, RunEvent e) { return handle_run_event(s, e, lines_); });
}

Status Desktop::setup_desktop_app(Shell& shell) {
  // Both windows are looked up before anything is started, so a missing one ends the start with no
  // server task running.
  auto splash = shell.get_window("splashscreen");
  if (!splash) return std::string("failed to get splashscreen window");
  auto main = shell.get_window("main");
  if (!main) return std::string("failed to get main window");

  std::string p;
  if (auto dir = services_.exe_dir ? services_.exe_dir() : std::nullopt) {
    p = path_text(std::filesystem::path(*dir) / "kvr");
  }
  std::optional<std::string> pp;
  if (auto home = services_.data_home ? services_.data_home() : std::nullopt) {
    pp = path_text(std::filesystem::path(*home) / ctx_.identifier / "kvr");
  }
  // config_ is moved into the server task below and must not be read afterwards; this copy
  // remains.
  printed_ = config_;
  lines_.out("config: " + config_text(config_) + " P: " + p + " PP: " + debug_optional(pp));
  lines_.out("local_addr_p: " + p_addr_);

  // Set before the task is posted, so that an exit from now on waits for the server.
  server_started_ = true;
  // The socket is already listening, so connections made before serve() starts wait in its
  // backlog.
  asio::post(pool_, [this, config = std::move(config_)]() mutable { start_local_server(std::move(config)); });

  lines_.out("App Spawned " + elapsed_text(std::chrono::steady_clock::now() - start_time_));
  close_splash_show_main(std::move(splash), std::move(main));
  if (background_) background_->start();
  return {};
}

// Runs as one pool task, and serve() holds its thread until the server stops, so commands and
// timers need further threads. Each way out sets done once, and the failing ones set it before
// asking the shell to exit, so a wait in exit_in_order can end.
void Desktop::start_local_server(app::Config config) {
  app::init_logger(config.debug);
  // Only checks that the address is valid; the socket was bound in start().
  if (auto addr = app::listen_socket_addr(config); !addr) {
    lines_.err("Failed to start server: " + addr.error());
    slot_->done.set_value();
    shell_.exit(1);
    return;
  }
  auto created = services_.create_server(std::move(config));
  if (!created) {
    lines_.err("Failed to create app: " + created.error());
    slot_->done.set_value();
    shell_.exit(1);
    return;
  }
  std::shared_ptr<LocalServer> server = std::move(created).value();
  bool stop = false;
  {
    // Storing the server and reading the flag under one lock closes the gap between creation and a
    // stop: either the stopping side finds the server, or this task sees the flag and calls
    // shutdown() itself.
    std::lock_guard lock(slot_->mu);
    slot_->server = server;
    stop = slot_->stop_requested;
  }
  if (stop) server->shutdown();
  auto served = server->serve(std::move(*listener_));
  bool stopping = false;
  {
    // Read again because a stop may have come during serve(); an error is then part of stopping
    // and is not reported.
    std::lock_guard lock(slot_->mu);
    stopping = slot_->stop_requested;
  }
  slot_->done.set_value();
  if (!served && !stopping) {
    lines_.err("Failed to start server: " + served.error());
    shell_.exit(1);
  }
}

// The handler holds the timer's own pointer, without which the timer would be destroyed on return
// and the wait cancelled. If the splash window cannot be closed, the main window is not shown.
void Desktop::close_splash_show_main(std::shared_ptr<Window> splash, std::shared_ptr<Window> main) {
  auto timer = std::make_shared<asio::steady_timer>(pool_, services_.splash_delay);
  timer->async_wait([this, timer, splash = std::move(splash), main = std::move(main)](boost::system::error_code ec) {
    if (ec) return;
    if (auto closed = splash->close(); !closed) {
      lines_.err("failed to close splashscreen window: " + closed.error());
      return;
    }
    if (auto shown = main->show(); !shown) lines_.err("failed to show main window: " + shown.error());
  });
}

// Blocks its caller, for at most shutdown_deadline, until the server task is done, then exits even
// if it is not.
void Desktop::exit_in_order(int status) {
  std::shared_ptr<LocalServer> server;
  {
    std::lock_guard lock(slot_->mu);
    slot_->stop_requested = true;
    server = slot_->server;
  }
  // Called outside the lock, because the server task takes the same mutex after serve() returns.
  if (server) server->shutdown();
  // Without a server task nothing would set done and the whole deadline would pass, hence the
  // check of server_started_.
  if (server_started_ && slot_->finished.wait_for(services_.shutdown_deadline) != std::future_status::ready) {
    lines_.err("the local server did not stop in time");
  }
  // The tray goes first, as exit() may end the process.
  shell_.remove_tray();
  shell_.exit(status);
}

// Only prints; the answer is false for both events.
bool handle_run_event(Shell&, RunEvent event, Lines& lines) {
  if (event == RunEvent::ExitRequested) lines.out("ExitRequested");
  return false;
}

}  // namespace kovira::desktop
