// The window commands, their close handlers and the tray menu.
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include "kovira/desktop/desktop.hpp"

namespace kovira::desktop {

namespace {

// Selects the event function that open_or_show attaches to a new window; None attaches nothing.
enum class CloseHandler { None, Player, Account };

// One secondary window and the texts of its command.
struct CommandWindow {
  const char* label;
  bool local;            // an embedded page, else a path after the web-site base
  // For a local page its path among the embedded pages; otherwise the text appended to site_base,
  // so it has no leading slash.
  const char* content;
  const char* title;
  std::optional<Size> size;
  bool centered;
  CloseHandler close;
  // Null here or in already_line prints nothing.
  const char* start_line;
  const char* already_line;
  // Read only when an external address fails to parse, so a local page may leave it null.
  const char* address_failure;
  const char* build_failure;
  const char* show_failure;
};

const CommandWindow kVqo{"vqo", false, "kvr/signup/?action=signin&ist=1&next_sessions=1", "Vazuzov Odevuv",
                         std::nullopt, true, CloseHandler::None, nullptr, nullptr, "Failed to parse vqo url",
                         "failed to build vqo window", "failed to show vqo window"};
const CommandWindow kPlayer{"player", true, "player/index.html", "Player", Size{1000, 750}, false,
                            CloseHandler::Player, "open_player_page", "player window already open", nullptr,
                            "failed to build player window", "failed to show player window"};
const CommandWindow kAccount{"online_account", false, "kvr/c4e1a7b3/account", "Account", std::nullopt, true,
                             CloseHandler::Account, "open_account_page", "account window already open",
                             "Failed to parse account url", "failed to build account window",
                             "failed to show account window"};

// Logs the message and returns it as the error, so the log and the page that called get the same
// text.
Expected<void, std::string> fail(Lines& lines, std::string message) {
  lines.err(message);
  return message;
}

// Keeps one window per label: an existing one is only shown, without reloading its page or
// applying the spec again. Otherwise the spec is filled from the table entry, the window is built,
// its close handler attached and the window shown. Each failure is logged and returned with the
// text of the step that failed.
Expected<void, std::string> open_or_show(Shell& shell, const AppContext& ctx, Lines& lines, const CommandWindow& w) {
  if (w.start_line) lines.out(w.start_line);
  if (auto existing = shell.get_window(w.label)) {
    if (w.already_line) lines.out(w.already_line);
    if (auto shown = existing->show(); !shown) return fail(lines, std::string(w.show_failure) + ": " + shown.error());
    return {};
  }
  WindowSpec spec;
  spec.label = w.label;
  // The program's own page plays without a gesture; the maker's site keeps the default.
  spec.autoplay = w.local;
  if (w.local) {
    spec.content = {WindowContent::Kind::App, w.content};
  } else {
    // Plain concatenation: site_base has to end in a slash, which build_settings adds when the
    // environment replaces the base without one.
    const std::string address = ctx.settings.site_base + w.content;
    if (!boost::urls::parse_absolute_uri(address)) return fail(lines, w.address_failure);
    spec.content = {WindowContent::Kind::External, address};
  }
  spec.title = w.title;
  spec.inner_size = w.size;
  spec.min_size = Size{400, 500};
  spec.centered = w.centered;
  spec.resizable = true;
  spec.visible = true;
  auto built = shell.build_window(spec);
  if (!built) return fail(lines, std::string(w.build_failure) + ": " + built.error());
  auto window = std::move(built).value();
  if (w.close == CloseHandler::Player) {
    // The handler keeps references, so the shell and lines must outlive the window.
    window->on_window_event([&shell, &lines](WindowEvent e) { on_player_window_event(shell, lines, e); });
  } else if (w.close == CloseHandler::Account) {
    window->on_window_event([&shell, &lines](WindowEvent e) { on_account_window_event(shell, lines, e); });
  }
  if (auto shown = window->show(); !shown) return fail(lines, std::string(w.show_failure) + ": " + shown.error());
  return {};
}

// Show, restore, focus: each step only after the one before succeeded.
bool bring_back(Window& w) { return w.show() && w.unminimize() && w.set_focus(); }

}  // namespace

// The three commands share one signature so that desktop_invoke_handler can pick them through a
// function pointer.
Expected<void, std::string> open_vqo_page(Shell& shell, const AppContext& ctx, Lines& lines) {
  return open_or_show(shell, ctx, lines, kVqo);
}
Expected<void, std::string> open_player_page(Shell& shell, const AppContext& ctx, Lines& lines) {
  return open_or_show(shell, ctx, lines, kPlayer);
}
Expected<void, std::string> open_account_page(Shell& shell, const AppContext& ctx, Lines& lines) {
  return open_or_show(shell, ctx, lines, kAccount);
}

// An unknown command is answered at once on the calling thread; a known one is answered from a
// pool thread. The commands take no arguments, so args_json is not read. The posted task holds
// shell, ctx and lines by reference, and they must live until it has run.
void desktop_invoke_handler(Shell& shell, const AppContext& ctx, boost::asio::thread_pool& runtime, Lines& lines,
                            Invocation call) {
  using Command = Expected<void, std::string> (*)(Shell&, const AppContext&, Lines&);
  // Stays null unless the name matches exactly, which is how an unknown command is told apart.
  Command command = nullptr;
  if (call.command == "open_vqo_page") command = open_vqo_page;
  if (call.command == "open_player_page") command = open_player_page;
  if (call.command == "open_account_page") command = open_account_page;
  if (command == nullptr) {
    call.reply(ShellError{"command " + call.command + " not found"});
    return;
  }
  // Each call is a task of its own, off the main loop; a failure answers too.
  boost::asio::post(runtime, [&shell, &ctx, &lines, command, reply = std::move(call.reply)] {
    auto done = command(shell, ctx, lines);
    // An Answer holds JSON text, so success without a value is the word null. The error needs the
    // ShellError wrapper, as a bare string would count as success.
    if (done) reply(std::string("null"));
    else reply(ShellError{done.error()});
  });
}

// Closing the player brings the main window back. Destroyed is ignored, so one close does this
// once.
void on_player_window_event(Shell& shell, Lines& lines, WindowEvent event) {
  if (event != WindowEvent::CloseRequested) return;
  lines.out("CLOSE player requested");
  auto main = shell.get_window("main");
  // False both when there is no main window and when one of the three steps failed.
  const bool opened = main && bring_back(*main);
  lines.out(std::string("show main window opened: ") + (opened ? "true" : "false"));
}

// Like the player's handler, except that the outcome of bringing main back is not printed.
void on_account_window_event(Shell& shell, Lines& lines, WindowEvent event) {
  if (event != WindowEvent::CloseRequested) return;
  lines.out("CLOSE online account requested");
  if (auto main = shell.get_window("main")) bring_back(*main);
}

// Acts on menu clicks only. For "show", an existing main window is brought back and nothing is
// built, even if a step of that fails; only a missing one is created anew.
void handle_tray_event(Shell& shell, const TrayEvent& event, const TrayState& state) {
  if (event.kind != TrayEvent::Kind::MenuItemClick) return;
  if (event.id == "show") {
    if (auto main = shell.get_window("main")) {
      bring_back(*main);
      return;
    }
    WindowSpec spec;
    // The label matters beyond the lookup: ipc_allowed admits pages from localhost only in windows
    // labelled main or vqo.
    spec.label = "main";
    // The rebuilt window loads the page from the local server, while the main window of the start
    // shows the embedded index.html.
    spec.content = {WindowContent::Kind::External, state.app_url};
    spec.title = "Kovira App - " + state.version + " (beta)";
    spec.user_agent = spec.title;
    spec.inner_size = Size{1200, 800};
    spec.min_size = Size{600, 400};
    spec.centered = true;
    spec.visible = true;
    spec.autoplay = true;
    auto built = shell.build_window(spec);
    if (!built) {
      if (state.lines) state.lines->err("failed to create window: " + built.error());
      return;
    }
    (void)built.value()->show();
    (void)built.value()->set_focus();
  } else if (event.id == "exit") {
    // Desktop::start sets this to exit_in_order(0), which stops the server before the shell exits.
    if (state.exit) state.exit();
  }
}

}  // namespace kovira::desktop
