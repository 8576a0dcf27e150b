#pragma once
// The desktop program: start-up, the set-up step with its server and splash
// tasks, the run events, the window commands and the tray menu.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kovira/app/config.hpp"
#include "kovira/desktop/context.hpp"
#include "kovira/desktop/platform.hpp"
#include "kovira/desktop/server.hpp"

namespace kovira::desktop {

// Standard output and error shared by the threads, one whole line at a time.
class Lines {
 public:
  Lines(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  void out(const std::string& line);
  void err(const std::string& line);

 private:
  std::mutex mu_;
  std::ostream& out_;
  std::ostream& err_;
};

// What start-up takes from the machine; the tests put their own values here.
struct DesktopServices {
  std::function<std::optional<std::string>()> local_ipv4;
  std::function<std::optional<std::string>()> data_home;  // the per-user data folder
  std::function<std::optional<std::string>()> exe_dir;
  CreateServer create_server;
  HostSettings settings;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::chrono::milliseconds splash_delay{1500};
  std::chrono::milliseconds shutdown_deadline{5000};
  bool check_updates = true;
  bool watch_signals = false;  // SIGTERM and SIGINT run the orderly exit
  bool control_stdin = false;  // lines on standard input drive the tray and windows
  std::size_t task_threads = 4;
};
DesktopServices system_services();

// The values of the desktop's configuration overrides.
struct Overrides {
  std::uint16_t port = 0;
  std::string p_addr;
  std::optional<std::string> data_home;
  HostSettings settings;
};
// Applies the desktop's overrides to `config` in their order.
void apply_overrides(app::Config& config, const Overrides& o);

// The multi-line text of the configuration, one field per line.
std::string config_text(const app::Config& config);

// "Lauching app" and "App Spawned" figures: whole microseconds and milliseconds.
std::string elapsed_text(std::chrono::nanoseconds elapsed);

// The debug form of an optional text: None, or Some("...") with \ and " escaped.
std::string debug_optional(const std::optional<std::string>& text);

// The state of the running server task, shared with the orderly exit.
struct ServerSlot {
  std::mutex mu;
  std::shared_ptr<LocalServer> server;
  bool stop_requested = false;
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();
};

// The tray handler's bound values.
struct TrayState {
  std::string app_url;
  std::string version;
  std::function<void()> exit;  // the orderly exit
  Lines* lines = nullptr;
};
class Desktop {
 public:
  Desktop(Shell& shell, DesktopServices services);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Start-up up to the event loop. Returns the exit status when start-up ends
  // there: 0 for a help request, 2 for a refused command line, 101 for a fatal
  // failure (message on standard error).
  std::optional<int> start(int argc, const char* const* argv);
  // Runs the event loop with the run-event callback; the process's exit status.
  int run();
  // The tray's "exit" and SIGTERM: the server's orderly shutdown within the
  // deadline, the tray icon removed, then the process ends with `status`.
  void exit_in_order(int status);

  std::uint16_t port() const { return port_; }
  const std::string& p_addr() const { return p_addr_; }
  const std::string& app_url() const { return app_url_; }
  const AppContext& context() const { return ctx_; }
  // The configuration as the set-up step printed it.
  const app::Config& printed_config() const { return printed_; }
  boost::asio::thread_pool& runtime() { return pool_; }
  Lines& lines() { return lines_; }

 private:
  Status setup_desktop_app(Shell& shell);
  void start_local_server(app::Config config);
  void close_splash_show_main(std::shared_ptr<Window> splash, std::shared_ptr<Window> main);
  void watch_signals();
  void read_control();

  Shell& shell_;
  DesktopServices services_;
  Lines lines_;
  boost::asio::thread_pool pool_;
  std::chrono::steady_clock::time_point start_time_;
  AppContext ctx_;
  app::Config config_;
  app::Config printed_;
  std::optional<boost::asio::ip::tcp::acceptor> listener_;
  std::uint16_t port_ = 0;
  std::string p_addr_;
  std::string app_url_;
  std::shared_ptr<ServerSlot> slot_;
  bool server_started_ = false;
  TrayState tray_;
  struct Background;
  std::unique_ptr<Background> background_;
};

// The run-event callback: true lets the loop end. The last window closing writes
// "ExitRequested" and keeps the loop running.
bool handle_run_event(Shell& shell, RunEvent event, Lines& lines);

void handle_tray_event(Shell& shell, const TrayEvent& event, const TrayState& state);

// Command dispatch: the three window commands run as tasks on `runtime`; any other
// name is rejected with "command {} not found". Every call is answered.
void desktop_invoke_handler(Shell& shell, const AppContext& ctx, boost::asio::thread_pool& runtime,
                            Lines& lines, Invocation call);

// The commands themselves (run on a task thread): null on success, else the
// message that was also written to standard error.
Expected<void, std::string> open_vqo_page(Shell& shell, const AppContext& ctx, Lines& lines);
Expected<void, std::string> open_player_page(Shell& shell, const AppContext& ctx, Lines& lines);
Expected<void, std::string> open_account_page(Shell& shell, const AppContext& ctx, Lines& lines);

// Close handlers of the player and account windows.
void on_player_window_event(Shell& shell, Lines& lines, WindowEvent event);
void on_account_window_event(Shell& shell, Lines& lines, WindowEvent event);

// Binds a listener on 0.0.0.0 and `port` (0: any free port).
Expected<boost::asio::ip::tcp::acceptor, std::string> bind_listener(boost::asio::thread_pool& pool,
                                                                     std::uint16_t port);

}  // namespace kovira::desktop
