#pragma once
// The headless backend: an in-memory registry of windows, tray, command calls and
// run events. Window state changes happen when the main loop runs the posted work
// (`pump` in tests, `run` in the program without a display).
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "kovira/desktop/platform.hpp"

namespace kovira::desktop {

// One window as the registry holds it.
struct HeadlessWindowState {
  WindowSpec spec;
  bool created = false;  // the main loop has made it
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool has_handler = false;
  int show_requests = 0;
};

// Everything the headless shell was asked to do, in order ("show main", ...).
class HeadlessShell final : public Shell {
 public:
  struct Options {
    std::set<std::string> skip_windows;  // initial windows that are not created
    std::set<std::string> failing_show;  // labels whose show request fails
    bool end_process = false;            // exit() really ends the process
  };
  HeadlessShell();
  explicit HeadlessShell(Options options);
  ~HeadlessShell() override;

  Status build(ShellBuild build, ShellHandlers handlers) override;
  int run(std::function<bool(Shell&, RunEvent)> on_run_event) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Expected<std::shared_ptr<Window>, std::string> build_window(const WindowSpec& spec) override;
  void remove_tray() override;
  void post(std::function<void()> fn) override;
  void exit(int status) override;

  // Test controls, each run on the calling thread as the main loop would.
  void set_run_handler(std::function<bool(Shell&, RunEvent)> on_run_event);
  // Runs the posted work; returns how many items ran.
  int pump();
  // Pumps until `done` holds or about `seconds` passed; whether it held.
  bool pump_until(const std::function<bool()>& done, double seconds = 10);
  void click_tray(const std::string& id);
  void tray_event(const TrayEvent& event);
  // A page in `label` calls `command`; the answer arrives in `reply`.
  void invoke(const std::string& label, const std::string& command, const std::string& args_json,
              std::function<void(Answer)> reply);
  // The user closes the window: its handler sees CloseRequested, then it is gone.
  void user_close(const std::string& label);
  void user_minimize(const std::string& label);

  std::optional<HeadlessWindowState> window_state(const std::string& label);
  std::vector<std::string> labels();
  std::vector<std::string> log();
  bool tray_present();
  std::vector<TrayItem> tray_menu();
  std::optional<int> exit_status();

 private:
  class HWindow;
  friend class HWindow;
  void record(std::string line);
  Status window_op(const std::string& label, const char* op);
  void destroy(const std::string& label);

  Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::map<std::string, HeadlessWindowState, std::less<>> windows_;
  std::map<std::string, std::function<void(WindowEvent)>, std::less<>> handlers_;
  std::vector<std::string> log_;
  ShellHandlers handlers_cb_;
  std::function<bool(Shell&, RunEvent)> run_handler_;
  bool tray_ = false;
  std::vector<TrayItem> tray_menu_;
  std::optional<int> exit_status_;
};

}  // namespace kovira::desktop
