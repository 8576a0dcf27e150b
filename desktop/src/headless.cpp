/*
 * Plays a desktop shell without a display: windows are records in a map, and most operations
 * change a record and append a line to a log. Work for the main loop goes into a queue, which
 * run() drains until an exit status is set and pump() drains until it is empty. User and page
 * actions are fed in through calls such as user_close, click_tray and invoke, which reach the same
 * handlers a real shell would call. One mutex guards the state and is released before any handler
 * runs, since handlers call back into the shell. The base class's default control aids and the
 * choice of backend are here as well.
 */
#include "kovira/desktop/headless.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kovira::desktop {

// Holds only a reference to the shell and a label, looked up anew on each call. It must not
// outlive the shell, and after its window is gone it addresses any later window with the same
// label.
class HeadlessShell::HWindow final : public Window {
 public:
  HWindow(HeadlessShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Status show() override { return shell_.window_op(label_, "show"); }
  Status close() override { return shell_.window_op(label_, "close"); }
  Status unminimize() override { return shell_.window_op(label_, "unminimize"); }
  Status set_focus() override { return shell_.window_op(label_, "focus"); }
  std::string page_url() const override {
    std::lock_guard lock(shell_.mu_);
    auto it = shell_.windows_.find(label_);
    if (it == shell_.windows_.end()) return {};
    const auto& c = it->second.spec.content;
    return c.kind == WindowContent::Kind::App ? "kovira://localhost/" + c.value : c.value;
  }
  void on_window_event(std::function<void(WindowEvent)> handler) override {
    std::lock_guard lock(shell_.mu_);
    // A handler for a window that is gone is dropped, so no stale entry waits in `handlers_` for a
    // later window of that label.
    if (auto it = shell_.windows_.find(label_); it != shell_.windows_.end()) {
      it->second.has_handler = true;
      shell_.handlers_[label_] = std::move(handler);
    }
  }

 private:
  HeadlessShell& shell_;
  std::string label_;
};

HeadlessShell::HeadlessShell() : HeadlessShell(Options{}) {}
HeadlessShell::HeadlessShell(Options options) : options_(std::move(options)) {}
HeadlessShell::~HeadlessShell() = default;

void HeadlessShell::record(std::string line) { log_.push_back(std::move(line)); }

Status HeadlessShell::build(ShellBuild build, ShellHandlers handlers) {
  {
    std::lock_guard lock(mu_);
    handlers_cb_ = std::move(handlers);
    for (auto& spec : build.windows) {
      // A skipped label gets no record, so get_window returns null for it and the caller's
      // handling of an absent window can be exercised.
      if (options_.skip_windows.count(spec.label) != 0) continue;
      HeadlessWindowState st;
      st.spec = spec;
      st.created = true;
      st.visible = spec.visible;
      windows_.emplace(spec.label, std::move(st));
      record("create " + spec.label);
    }
    tray_ = true;
    tray_menu_ = handlers_cb_.tray_menu;
    record("tray");
  }
  // Called after the lock is released, because `setup` is given the shell and its methods take the
  // same mutex.
  if (handlers_cb_.setup) return handlers_cb_.setup(*this);
  return {};
}

// Blocks between pieces of work. An exit status wins over queued work: whatever is still in the
// queue then does not run.
int HeadlessShell::run(std::function<bool(Shell&, RunEvent)> on_run_event) {
  set_run_handler(std::move(on_run_event));
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || exit_status_; });
      if (exit_status_) return *exit_status_;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

// Apart from run(), so that a caller driving the queue with pump() can also answer ExitRequested.
void HeadlessShell::set_run_handler(std::function<bool(Shell&, RunEvent)> on_run_event) {
  std::lock_guard lock(mu_);
  run_handler_ = std::move(on_run_event);
}

std::shared_ptr<Window> HeadlessShell::get_window(std::string_view label) {
  std::lock_guard lock(mu_);
  if (windows_.find(label) == windows_.end()) return nullptr;
  return std::make_shared<HWindow>(*this, std::string(label));
}

Expected<std::shared_ptr<Window>, std::string> HeadlessShell::build_window(const WindowSpec& spec) {
  std::lock_guard lock(mu_);
  if (windows_.find(spec.label) != windows_.end()) {
    return "a window with the label `" + spec.label + "` already exists";
  }
  HeadlessWindowState st;
  st.spec = spec;
  windows_.emplace(spec.label, std::move(st));
  record("build " + spec.label);
  // The window itself is made by the main loop, as the shell posts it there.
  queue_.push_back([this, label = spec.label] {
    std::lock_guard lock(mu_);
    if (auto it = windows_.find(label); it != windows_.end()) {
      it->second.created = true;
      if (it->second.spec.visible) it->second.visible = true;
      record("create " + label);
    }
  });
  cv_.notify_all();
  return std::shared_ptr<Window>(std::make_shared<HWindow>(*this, spec.label));
}

// Shared by the handle's operations; the name doubles as the log entry, so show on "main" is
// logged as "show main".
Status HeadlessShell::window_op(const std::string& label, const char* op) {
  std::string name(op);
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::string("window not found");
    auto& st = it->second;
    if (name == "show") {
      // Counted before the refusal below, so attempts that fail are included.
      ++st.show_requests;
      if (options_.failing_show.count(label) != 0) {
        record("show " + label + " failed");
        return std::string("show refused");
      }
      st.visible = true;
    } else if (name == "unminimize") {
      st.minimized = false;
    } else if (name == "focus") {
      // Clearing the others first keeps at most one window focused.
      for (auto& [l, w] : windows_) w.focused = false;
      st.focused = true;
    }
    record(name + " " + label);
    if (name != "close") return {};
  }
  // Closing from the program: the window goes without a close request.
  post([this, label] { destroy(label); });
  return {};
}

void HeadlessShell::destroy(const std::string& label) {
  std::function<void(WindowEvent)> handler;
  bool last = false;
  std::function<bool(Shell&, RunEvent)> run_handler;
  {
    std::lock_guard lock(mu_);
    // Makes destruction happen once: if close was asked twice before the loop turned, the second
    // run finds nothing and sends no event.
    if (windows_.erase(label) == 0) return;
    if (auto h = handlers_.find(label); h != handlers_.end()) {
      // Handler and run handler are taken out under the lock and called after it, so both may
      // build windows or post work.
      handler = std::move(h->second);
      handlers_.erase(h);
    }
    record("destroyed " + label);
    last = windows_.empty();
    run_handler = run_handler_;
  }
  if (handler) handler(WindowEvent::Destroyed);
  if (last && run_handler && run_handler(*this, RunEvent::ExitRequested)) exit(0);
}

void HeadlessShell::remove_tray() {
  std::lock_guard lock(mu_);
  tray_ = false;
  record("tray removed");
}

void HeadlessShell::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(fn));
  cv_.notify_all();
}

void HeadlessShell::exit(int status) {
  if (options_.end_process) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  std::lock_guard lock(mu_);
  // The first status stands: after exit(2) and exit(0), run() returns 2, though both are logged.
  if (!exit_status_) exit_status_ = status;
  record("exit " + std::to_string(status));
  cv_.notify_all();
}

// Returns how many functions ran, including those queued meanwhile: one that posts a second gives
// 2. Work that keeps reposting itself would never let it return.
int HeadlessShell::pump() {
  int n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return n;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++n;
  }
}

// Pumps and tests at least once, even with 0 seconds. The time is checked only between rounds, so
// one long function can overrun it.
bool HeadlessShell::pump_until(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::unique_lock lock(mu_);
    // Wakes for new work, and after 20 ms anyway, so a condition that another thread changes
    // without posting is noticed too.
    cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !queue_.empty(); });
  }
}

void HeadlessShell::click_tray(const std::string& id) { tray_event({TrayEvent::Kind::MenuItemClick, id}); }

void HeadlessShell::tray_event(const TrayEvent& event) {
  if (handlers_cb_.on_tray) handlers_cb_.on_tray(*this, event);
}

void HeadlessShell::invoke(const std::string& label, const std::string& command, const std::string& args_json,
                           std::function<void(Answer)> reply) {
  Invocation call{command, args_json, get_window(label), std::move(reply)};
  if (handlers_cb_.on_invoke) handlers_cb_.on_invoke(*this, std::move(call));
}

// The user's way to close: the handler hears CloseRequested and then Destroyed, all within this
// call and without the queue.
void HeadlessShell::user_close(const std::string& label) {
  std::function<void(WindowEvent)> handler;
  {
    std::lock_guard lock(mu_);
    if (windows_.find(label) == windows_.end()) return;
    record("close requested " + label);
    // Copied, not moved, since destroy() still needs the stored handler for the Destroyed event.
    if (auto h = handlers_.find(label); h != handlers_.end()) handler = h->second;
  }
  if (handler) handler(WindowEvent::CloseRequested);
  destroy(label);
}

void HeadlessShell::user_minimize(const std::string& label) {
  std::lock_guard lock(mu_);
  if (auto it = windows_.find(label); it != windows_.end()) {
    it->second.minimized = true;
    // Focus is lost with minimizing and does not come back with "unminimize"; that takes a "focus"
    // of its own.
    it->second.focused = false;
  }
}

// Returns a copy, which can be read without the lock but does not follow later changes.
std::optional<HeadlessWindowState> HeadlessShell::window_state(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HeadlessShell::labels() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [l, w] : windows_) out.push_back(l);
  return out;
}

std::vector<std::string> HeadlessShell::log() {
  std::lock_guard lock(mu_);
  return log_;
}

bool HeadlessShell::tray_present() {
  std::lock_guard lock(mu_);
  return tray_;
}

std::vector<TrayItem> HeadlessShell::tray_menu() {
  std::lock_guard lock(mu_);
  return tray_menu_;
}

std::optional<int> HeadlessShell::exit_status() {
  std::lock_guard lock(mu_);
  return exit_status_;
}

// Shared defaults of the control aids.
void Shell::evaluate(std::string_view, std::string, std::function<void(Answer)> done) {
  done(ShellError{"scripts need a webview"});
}
void Shell::snapshot(std::string_view, std::string, std::function<void(Status)> done) {
  done(std::string("pictures need a webview"));
}

// An exact "headless" or "gtk" wins over the displays; any other value is ignored. A display
// variable set to an empty string counts as unset: no backend named, display "" and Wayland
// "wayland-0" gives Gtk, while both empty gives Headless.
BackendKind choose_backend(const char* backend_variable, const char* display, const char* wayland_display) {
  if (backend_variable != nullptr && std::string_view(backend_variable) == "headless") return BackendKind::Headless;
  if (backend_variable != nullptr && std::string_view(backend_variable) == "gtk") return BackendKind::Gtk;
  const bool has_display = (display != nullptr && *display != '\0') || (wayland_display != nullptr && *wayland_display != '\0');
  return has_display ? BackendKind::Gtk : BackendKind::Headless;
}

}  // namespace kovira::desktop
