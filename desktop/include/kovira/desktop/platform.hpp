#pragma once
// The platform layer of the desktop program: windows with webviews, the tray, the
// page-to-host command bridge and the main loop, behind one interface with a GTK
// backend and a headless one.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovira/expected.hpp"

namespace kovira::desktop {

using Status = Expected<void, std::string>;

// A rejected command call, or a script or picture request that failed.
struct ShellError {
  std::string message;
};
// A JSON value, or a rejection.
using Answer = Expected<std::string, ShellError>;

// Logical pixels, width x height.
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// What a window shows: one of the embedded pages by its path ("index.html"), or an
// absolute address.
struct WindowContent {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string value;
  bool operator==(const WindowContent&) const = default;
};

struct WindowSpec {
  std::string label;
  WindowContent content;
  std::optional<std::string> title;  // absent: the shell's default title
  std::optional<std::string> user_agent;
  std::optional<Size> inner_size;    // absent: the window system's default
  std::optional<Size> min_size;
  bool centered = false;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  // Its pages may start media with sound without a gesture of the user (the program's
  // own pages: the player starts each song as soon as it has loaded).
  bool autoplay = false;
  bool operator==(const WindowSpec&) const = default;
};

enum class WindowEvent { CloseRequested, Destroyed };

// The loop's events: ExitRequested when the last window is gone.
enum class RunEvent { Ready, ExitRequested };

struct TrayItem {
  std::string id;
  std::string text;
};

struct TrayEvent {
  enum class Kind { MenuItemClick, LeftClick, RightClick, DoubleClick };
  Kind kind = Kind::MenuItemClick;
  std::string id;  // the item's id for MenuItemClick
};

// A handle on one window. Every operation may be called from any thread: off the
// main thread it is posted to the main loop and reports only whether the loop
// took it.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status close() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  // The address the window's page was loaded from (empty before it loaded).
  virtual std::string page_url() const = 0;
  // Attaches the handler that receives this window's events on the main thread.
  virtual void on_window_event(std::function<void(WindowEvent)> handler) = 0;
};

// One page-to-host command call. `reply` answers it exactly once: with a JSON
// value, or with an error text (a rejection).
struct Invocation {
  std::string command;
  std::string args_json;
  std::shared_ptr<Window> window;
  std::function<void(Answer)> reply;
};

class Shell;

// What the shell calls back into: all on the main thread except `on_invoke`,
// which is called on the main thread and must hand its work off at once.
struct ShellHandlers {
  std::vector<TrayItem> tray_menu;
  std::function<void(Shell&, const TrayEvent&)> on_tray;
  std::function<void(Shell&, Invocation)> on_invoke;
  // Called once after the initial windows exist; an error text ends start-up.
  std::function<Status(Shell&)> setup;
};

// Whether a page in a window may call the host: the label and the page's address.
using IpcGate = std::function<bool(std::string_view label, std::string_view page_url)>;
// Whether a page may ask the shell to open an address with the default program.
using OpenGate = std::function<bool(std::string_view url)>;

// An embedded page file: its bytes and content type, or absent.
struct PageFile {
  std::string_view bytes;
  std::string_view content_type;
};
using PageLookup = std::function<std::optional<PageFile>(std::string_view path)>;

// What the shell needs to build itself: the windows of the start, the embedded
// pages, the bridge's gates and the port the pages learn.
struct ShellBuild {
  std::vector<WindowSpec> windows;
  PageLookup pages;
  IpcGate ipc_allowed;
  OpenGate open_allowed;
  std::uint16_t server_port = 0;
  std::string default_title;
  // PNG files: every window's icon and the tray's.
  std::string_view window_icon;
  std::string_view tray_icon;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Creates the initial windows and the tray, then calls the set-up step.
  virtual Status build(ShellBuild build, ShellHandlers handlers) = 0;
  // Runs the main loop; returns only when the process is ending (the status).
  virtual int run(std::function<bool(Shell&, RunEvent)> on_run_event) = 0;

  // The window with this label, if it exists.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Registers the label and creates the window (posted to the main loop when
  // called elsewhere). A label that is already registered is refused.
  virtual Expected<std::shared_ptr<Window>, std::string> build_window(const WindowSpec& spec) = 0;
  virtual void remove_tray() = 0;
  // Runs `fn` on the main loop.
  virtual void post(std::function<void()> fn) = 0;
  // Ends the process with `status` (the headless backend of the tests records it).
  virtual void exit(int status) = 0;

  // Test and control aids: the page's result of a script, and a picture of the
  // window's page as PNG. Both answer on the main thread.
  virtual void evaluate(std::string_view label, std::string script,
                        std::function<void(Answer)> done);
  virtual void snapshot(std::string_view label, std::string png_path,
                        std::function<void(Status)> done);
};

// The backend for this process: "headless" when KOVIRA_DESKTOP_BACKEND says so or
// when no display is set, GTK otherwise.
enum class BackendKind { Gtk, Headless };
BackendKind choose_backend(const char* backend_variable, const char* display, const char* wayland_display);
std::unique_ptr<Shell> make_shell(BackendKind kind);

}  // namespace kovira::desktop
