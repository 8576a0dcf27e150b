// The GTK backend: GtkWindows holding WebKitGTK views, the embedded pages on the
// "kovira" scheme, the page-to-host bridge, and the tray through an app indicator.
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "kovira/descriptors.hpp"
#include "kovira/desktop/context.hpp"
#include "kovira/desktop/headless.hpp"
#include "kovira/desktop/platform.hpp"

namespace kovira::desktop {

namespace {

// Runs `fn` on the main loop later, from any thread.
void idle(std::function<void()> fn) {
  // The closure is boxed on the heap because GLib passes only a pointer. The destroy notify
  // deletes the box once the source is removed, so the callback itself must not free it.
  auto* boxed = new std::function<void()>(std::move(fn));
  // G_PRIORITY_DEFAULT ranks this work with ordinary events rather than behind redraws, as the
  // usual idle priority would. Sources of equal priority run in the order they were added, which
  // GWindow::op relies on.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The bridge every page of a window gets before its own scripts run.
std::string bridge_script(std::uint16_t port) {
  return "(() => {\n"
         "  const post = (m) => window.webkit.messageHandlers.kovira.postMessage(m);\n"
         "  Object.defineProperty(window, '__KOVIRA_SHELL__', { value: Object.freeze({\n"
         "    port: " + std::to_string(port) + ",\n"
         "    invoke: (command, args) => post({ kind: 'invoke', command: String(command), args: args ?? {} }),\n"
         "    openUrl: (url) => post({ kind: 'open', url: String(url) }),\n"
         "  }), configurable: false, writable: false });\n"
         "})();\n";
}

// An image of PNG bytes; null when they do not decode.
GdkPixbuf* pixbuf_of(std::string_view png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* out = nullptr;
  // Close is part of decoding: it tells the loader that no more bytes follow, so an image cut
  // short can fail there even though the write succeeded.
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns its pixbuf, so a reference of our own is taken before the loader goes. The
    // caller must unref the result.
    if (out) g_object_ref(out);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

// The indicator takes its icon as a file: the tray's image is written into the user's
// cache folder. Its path, or empty when it cannot be written. (The indicator is given
// the file's whole path, not a theme folder: its fallback tray reads past the end of
// the theme's search path when it has a folder of its own.)
std::string write_tray_icon(std::string_view png) {
  if (png.empty()) return {};
  gchar* dir = g_build_filename(g_get_user_cache_dir(), "kovira", "icons", nullptr);
  // A folder that exists already counts as success (0). The result is tested only after both GLib
  // strings are freed, so neither return path leaks them.
  const int made = g_mkdir_with_parents(dir, 0700);
  gchar* file = g_build_filename(dir, "kovira-tray.png", nullptr);
  g_free(dir);
  std::string out = file;
  g_free(file);
  if (made != 0) return {};
  return replace_file(out, png) ? out : std::string();
}

class GtkShell;

// The state behind one window, shared by the shell's map, the GWindow handles and queued work. The
// GTK signals carry it as a raw pointer, so something must hold a reference for as long as the
// widget can emit.
struct WinState {
  std::string label;
  WindowSpec spec;
  GtkShell* shell = nullptr;
  GtkWidget* window = nullptr;  // main thread only
  WebKitWebView* view = nullptr;
  // Set once by destroyed() and never cleared. It is atomic because GWindow::op reads it from any
  // thread.
  std::atomic<bool> gone{false};
  // Guards `handler` alone. Callers copy or move the handler out and call it unlocked, so that it
  // may register another one without deadlock.
  std::mutex mu;
  std::function<void(WindowEvent)> handler;
  // The evaluations sent to the page that it has not answered (main thread only). A
  // window that closes first answers them as one that is gone: "no such window".
  std::map<std::uint64_t, std::function<void(Answer)>> evaluations;
  // The source of the keys in `evaluations`. It is incremented before use, so the first script
  // gets 1 and no id is used twice within a window.
  std::uint64_t evaluations_sent = 0;
};

class GtkShell final : public Shell {
 public:
  Status build(ShellBuild build, ShellHandlers handlers) override;
  int run(std::function<bool(Shell&, RunEvent)> on_run_event) override {
    // Stored before the loop starts, since destroyed() asks this handler whether closing the last
    // window ends the program.
    run_handler_ = std::move(on_run_event);
    gtk_main();
    return 0;
  }
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Expected<std::shared_ptr<Window>, std::string> build_window(const WindowSpec& spec) override;
  void remove_tray() override {
    // The indicator is touched on the main thread only, so the work is queued from elsewhere. The
    // pointer is nulled, which makes a second removal do nothing.
    auto drop = [this] {
      if (indicator_) {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
        indicator_ = nullptr;
      }
    };
    if (on_main()) drop();
    else idle(drop);
  }
  void post(std::function<void()> fn) override { idle(std::move(fn)); }
  void exit(int status) override {
    // _Exit skips the flushing of stdio buffers, along with atexit handlers and static
    // destructors, so buffered output would be lost without these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  void evaluate(std::string_view label, std::string script,
                std::function<void(Answer)> done) override;
  void snapshot(std::string_view label, std::string png_path, std::function<void(Status)> done) override;

  // Meaningful only after build() has recorded its thread. That must be the thread that later
  // calls run().
  bool on_main() const { return std::this_thread::get_id() == main_thread_; }
  void create(const std::shared_ptr<WinState>& st);
  void destroyed(WinState* st);
  void message(WinState* st, JSCValue* value, WebKitScriptMessageReply* reply);
  void serve_page(WebKitURISchemeRequest* request);
  // The returned reference keeps the state alive after the lock is released, even if the window is
  // destroyed meanwhile; callers still have to check `view` or `window`.
  std::shared_ptr<WinState> find(std::string_view label) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  ShellBuild build_;
  ShellHandlers handlers_;
  std::function<bool(Shell&, RunEvent)> run_handler_;
  std::thread::id main_thread_;
  WebKitWebContext* context_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  // Guards `windows_` only. It is not recursive, so callbacks that may come back to get_window or
  // build_window are called without it.
  std::mutex mu_;
  // Holds a label from build_window until destroyed(), also while the widget is still waiting to
  // be made. The transparent comparator lets find() search by string_view without building a
  // string.
  std::map<std::string, std::shared_ptr<WinState>, std::less<>> windows_;
};

// A light handle: each get_window makes a new one, and all handles for a window share its state. A
// handle may outlive the window; its operations then return an error.
class GWindow final : public Window {
 public:
  explicit GWindow(std::shared_ptr<WinState> st) : st_(std::move(st)) {}
  const std::string& label() const override { return st_->label; }
  Status show() override {
    return op([](WinState& s) { gtk_widget_show(s.window); });
  }
  Status close() override {
    return op([](WinState& s) { gtk_widget_destroy(s.window); });
  }
  Status unminimize() override {
    return op([](WinState& s) { gtk_window_deiconify(GTK_WINDOW(s.window)); });
  }
  Status set_focus() override {
    return op([](WinState& s) { gtk_window_present(GTK_WINDOW(s.window)); });
  }
  std::string page_url() const override {
    // The view belongs to the main thread, so other threads get an empty string, as does a window
    // whose view is not made yet or is already gone.
    if (!st_->shell->on_main() || !st_->view) return {};
    const char* uri = webkit_web_view_get_uri(st_->view);
    return uri ? uri : "";
  }
  void on_window_event(std::function<void(WindowEvent)> handler) override {
    std::lock_guard lock(st_->mu);
    st_->handler = std::move(handler);
  }

 private:
  // Runs `fn` at once on the main thread, or queues it. An empty status therefore means that the
  // request was accepted, not that it was carried out.
  Status op(void (*fn)(WinState&)) {
    if (st_->gone) return std::string("the window is gone");
    auto st = st_;
    auto run = [st, fn] {
      // Checked again at the time of running, because the window may have been destroyed while the
      // request was queued. The captured `st` also keeps the state alive when `fn` itself destroys
      // the window.
      if (!st->gone && st->window) fn(*st);
    };
    // A window still being made takes the request after its creation, which was
    // posted before.
    if (st->shell->on_main() && st->window) run();
    else idle(run);
    return {};
  }
  std::shared_ptr<WinState> st_;
};

// Must run before anything else and on the thread that will run the loop. The thread id, the build
// data and the web context come first because build_window and create() read them; `setup` comes
// last, so it finds the windows and the tray in place.
Status GtkShell::build(ShellBuild build, ShellHandlers handlers) {
  main_thread_ = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) return std::string("failed to build the application: no display");
  build_ = std::move(build);
  handlers_ = std::move(handlers);

  context_ = webkit_web_context_new();
  // `this` is handed over raw, so the shell must live as long as the context can ask for pages.
  webkit_web_context_register_uri_scheme(
      context_, std::string(kPageScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkShell*>(self)->serve_page(r); }, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  // Marked secure, the scheme does not count as mixed content for secure pages; CORS-enabled lets
  // cross-origin requests to it be made under the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());

  // Every window, those made later included, shows the program's icon.
  if (GdkPixbuf* icon = pixbuf_of(build_.window_icon)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  for (const auto& spec : build_.windows) {
    // The first window that fails ends the build, before the tray is made and `setup` is called.
    if (auto made = build_window(spec); !made) return "failed to build the application: " + made.error();
  }

  const std::string tray_file = write_tray_icon(build_.tray_icon);
  // Without a written file the indicator gets the name of a themed icon instead of a path.
  indicator_ = app_indicator_new("kovira", tray_file.empty() ? "audio-x-generic" : tray_file.c_str(),
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : handlers_.tray_menu) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    // The item owns this copy of the id, and g_free runs when the item is finalized. The click
    // handler can thus read the id without depending on where the menu entry was stored.
    g_object_set_data_full(G_OBJECT(mi), "kovira-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "kovira-id"));
                       if (shell->handlers_.on_tray) {
                         shell->handlers_.on_tray(*shell, TrayEvent{TrayEvent::Kind::MenuItemClick, id});
                       }
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

  if (handlers_.setup) return handlers_.setup(*this);
  return {};
}

std::shared_ptr<Window> GtkShell::get_window(std::string_view label) {
  auto st = find(label);
  if (!st) return nullptr;
  return std::make_shared<GWindow>(std::move(st));
}

Expected<std::shared_ptr<Window>, std::string> GtkShell::build_window(const WindowSpec& spec) {
  auto st = std::make_shared<WinState>();
  st->label = spec.label;
  st->spec = spec;
  st->shell = this;
  {
    // Check and insertion share one lock, so of two threads asking for the same label just one
    // succeeds. The label is taken before the widget exists: a second request fails even while the
    // first is still queued.
    std::lock_guard lock(mu_);
    if (windows_.count(spec.label) != 0) return "a window with the label `" + spec.label + "` already exists";
    windows_.emplace(spec.label, st);
  }
  if (on_main()) create(st);
  else idle([this, st] { create(st); });
  // From another thread the handle is returned before the widget is made. Operations on it queue
  // up behind create().
  return std::shared_ptr<Window>(std::make_shared<GWindow>(st));
}

// Makes the widgets on the main thread, for build_window alone. The bridge, the message handler
// and the signals are all in place before the load starts, so the first page already finds them.
void GtkShell::create(const std::shared_ptr<WinState>& st) {
  const WindowSpec& spec = st->spec;
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // A window without a title of its own takes the program's default.
  gtk_window_set_title(GTK_WINDOW(w), (spec.title ? *spec.title : build_.default_title).c_str());
  if (spec.inner_size) gtk_window_set_default_size(GTK_WINDOW(w), spec.inner_size->width, spec.inner_size->height);
  if (spec.min_size) {
    GdkGeometry g{};
    g.min_width = spec.min_size->width;
    g.min_height = spec.min_size->height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (spec.centered) gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(GTK_WINDOW(w), spec.decorations);
  gtk_window_set_resizable(GTK_WINDOW(w), spec.resizable);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string script = bridge_script(build_.server_port);
  // Only the top frame gets the bridge object. Injection at document start puts it there before
  // the page's own scripts look for it; the null lists set no limit by address.
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  // Connected before the handler is registered, so no message can arrive without a receiver.
  // Returning TRUE tells WebKit that the reply is dealt with, now or later.
  g_signal_connect(ucm, "script-message-with-reply-received::kovira",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* s = static_cast<WinState*>(data);
                     s->shell->message(s, value, reply);
                     return TRUE;
                   }),
                   st.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "kovira", nullptr);

  // WebKit's default policy refuses media with sound that no gesture started; the
  // setting "media-playback-requires-user-gesture" does not lift it, the policy does.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
      "autoplay", spec.autoplay ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr);
  // Context, content manager and policies can be set only while the view is constructed. The view
  // keeps its own references, so the local ones to the policies and the manager are dropped right
  // after.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            ucm, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(ucm);
  if (spec.user_agent) webkit_settings_set_user_agent(webkit_web_view_get_settings(view), spec.user_agent->c_str());
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
  st->window = w;
  st->view = view;

  // Covers closing by the user: the handler hears CloseRequested, then GTK destroys the window and
  // "destroy" follows. GWindow::close() destroys the widget directly, so it brings no
  // CloseRequested.
  g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* s = static_cast<WinState*>(data);
                     std::function<void(WindowEvent)> h;
                     {
                       std::lock_guard lock(s->mu);
                       h = s->handler;
                     }
                     if (h) h(WindowEvent::CloseRequested);
                     return FALSE;  // the close goes on
                   }),
                   st.get());
  g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<WinState*>(data);
                     s->shell->destroyed(s);
                   }),
                   st.get());

  const std::string url = spec.content.kind == WindowContent::Kind::App
                              ? std::string(kPageScheme) + "://" + std::string(kPageHost) + "/" + spec.content.value
                              : spec.content.value;
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (spec.visible) gtk_widget_show(w);
}

// The one place where a window leaves the map. The order is: free the label, mark the state gone,
// fail the pending evaluations, tell the handler, then ask whether to exit.
void GtkShell::destroyed(WinState* st) {
  std::shared_ptr<WinState> keep;
  bool last = false;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(st->label);
    // GTK may emit "destroy" more than once, and the label may belong to a newer window by then.
    // Comparing the pointer makes sure that only this state's own entry is removed.
    if (it == windows_.end() || it->second.get() != st) return;
    keep = it->second;
    windows_.erase(it);
    // Taken under the lock right after the removal. A window that a callback builds further down
    // does not change it.
    last = windows_.empty();
  }
  keep->gone = true;
  keep->window = nullptr;
  keep->view = nullptr;
  // The page goes with the window: what it still owed is answered now, and its own
  // answers, should any come, find nothing to answer.
  for (auto& waiting : std::exchange(keep->evaluations, {})) waiting.second(ShellError{"no such window"});
  std::function<void(WindowEvent)> h;
  {
    std::lock_guard lock(keep->mu);
    h = std::move(keep->handler);
  }
  if (h) h(WindowEvent::Destroyed);
  // Only a handler that returns true ends the program, and exit() does not return. With no
  // handler, or on false, the loop goes on without windows.
  if (last && run_handler_ && run_handler_(*this, RunEvent::ExitRequested)) exit(0);
  // The state may be referenced by queued signal data until the widget is gone.
  idle([keep] {});
}

namespace {

// Missing properties and those that are not strings both give an empty string, so a malformed call
// ends in a refusal or an empty command rather than a coerced value.
std::string js_string(JSCValue* obj, const char* key) {
  JSCValue* v = jsc_value_object_get_property(obj, key);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

}  // namespace

// Answers one postMessage from the page. Refusals are sent at once; accepted calls take their own
// reference on the reply and settle it later on the main loop.
void GtkShell::message(WinState* st, JSCValue* value, WebKitScriptMessageReply* reply) {
  const char* uri = st->view ? webkit_web_view_get_uri(st->view) : nullptr;
  const std::string page = uri ? uri : "";
  auto refuse = [reply](const std::string& why) { webkit_script_message_reply_return_error_message(reply, why.c_str()); };
  if (!jsc_value_is_object(value)) return refuse("a call is an object");
  // Decided for each message by the window's label and the address shown at that moment, so a
  // window that navigates elsewhere is judged anew. With no `ipc_allowed` set, every call is
  // refused.
  if (!build_.ipc_allowed || !build_.ipc_allowed(st->label, page)) return refuse("this page may not call the host");
  const std::string kind = js_string(value, "kind");
  if (kind == "open") {
    const std::string url = js_string(value, "url");
    if (!build_.open_allowed || !build_.open_allowed(url)) return refuse("this address may not be opened");
    // Started the programs' one way: the opener gets the standard descriptors alone
    // (its standard input is the program's, as the control lines have it).
    auto started = start_process({"xdg-open", url});
    if (!started) return refuse(started.error());
    // The page learns whether the address opened once the opener has ended (it may
    // wait for the browser it started); the main loop goes on meanwhile.
    webkit_script_message_reply_ref(reply);
    // jsc_value_get_context lends the context without a reference. One is taken because the null
    // answer is built in it after this handler has returned.
    JSCContext* jsctx = jsc_value_get_context(value);
    g_object_ref(jsctx);
    struct Open {
      WebKitScriptMessageReply* reply;
      JSCContext* jsctx;
    };
    // The watch reaps the child and then calls back on the main loop, so nothing else may wait for
    // this pid. The callback owns `Open` and gives back both references.
    g_child_watch_add(*started, +[](GPid pid, gint status, gpointer data) {
      std::unique_ptr<Open> open(static_cast<Open*>(data));
      g_spawn_close_pid(pid);
      std::string why;
      // `status` is the raw wait status, not the exit code: an opener that exits with 3 arrives as
      // 768, and WEXITSTATUS makes it 3 again.
      if (WIFSIGNALED(status)) {
        why = "no program could open the address (xdg-open was ended by a signal)";
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "no program could open the address (xdg-open ended with " + std::to_string(WEXITSTATUS(status)) + ")";
      }
      if (why.empty()) {
        JSCValue* null = jsc_value_new_null(open->jsctx);
        webkit_script_message_reply_return_value(open->reply, null);
        g_object_unref(null);
      } else {
        webkit_script_message_reply_return_error_message(open->reply, why.c_str());
      }
      webkit_script_message_reply_unref(open->reply);
      g_object_unref(open->jsctx);
    }, new Open{reply, jsctx});
    return;
  }
  if (kind != "invoke") return refuse("unknown call");
  // Stays "{}" when the property has no JSON form, as with undefined, so the command receives an
  // object's text in that case.
  std::string args = "{}";
  if (JSCValue* a = jsc_value_object_get_property(value, "args")) {
    if (char* json = jsc_value_to_json(a, 0)) {
      args = json;
      g_free(json);
    }
    g_object_unref(a);
  }
  webkit_script_message_reply_ref(reply);
  JSCContext* jsctx = jsc_value_get_context(value);
  g_object_ref(jsctx);
  // The reply closure owns the two references taken above and releases them when it runs. It must
  // therefore be called exactly once for each call, from whichever thread.
  Invocation call{js_string(value, "command"), args, get_window(st->label),
                  [reply, jsctx](Answer answer) {
                    // Answered on the main loop, whichever thread finished the call.
                    idle([reply, jsctx, answer = std::move(answer)] {
                      if (answer) {
                        JSCValue* v = jsc_value_new_from_json(jsctx, answer.value().c_str());
                        webkit_script_message_reply_return_value(reply, v);
                        if (v) g_object_unref(v);
                      } else {
                        webkit_script_message_reply_return_error_message(reply, answer.error().message.c_str());
                      }
                      webkit_script_message_reply_unref(reply);
                      g_object_unref(jsctx);
                    });
                  }};
  if (handlers_.on_invoke) handlers_.on_invoke(*this, std::move(call));
  else call.reply(ShellError{"no commands"});
}

void GtkShell::serve_page(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Only the pages' own host is served.
  const std::string prefix = std::string(kPageScheme) + "://" + std::string(kPageHost) + "/";
  std::optional<PageFile> file;
  if (uri && std::string_view(uri).rfind(prefix, 0) == 0 && build_.pages) file = build_.pages(path ? path : "/");
  // A foreign host, no page source and an unknown path all end in the same not-found error.
  if (!file) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "404");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  // The response takes the bare type: "text/html; charset=utf-8" is cut to "text/html". Without a
  // semicolon, find gives npos and the whole string stays.
  const std::string type(file->content_type.substr(0, file->content_type.find(';')));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Main thread only, as it uses the view and the evaluations without a lock. `done` is called once:
// by the script's result, or by destroyed() if the window goes first.
void GtkShell::evaluate(std::string_view label, std::string script,
                        std::function<void(Answer)> done) {
  auto st = find(label);
  if (!st || !st->view) return done(ShellError{"no such window"});
  const std::uint64_t id = ++st->evaluations_sent;
  st->evaluations.emplace(id, std::move(done));
  struct Sent {
    std::shared_ptr<WinState> st;
    std::uint64_t id;
  };
  // The length -1 means the script ends at its first NUL. With no world named, it runs in the
  // page's own and sees the page's variables.
  webkit_web_view_evaluate_javascript(
      st->view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* o, GAsyncResult* r, gpointer data) {
        std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), r, &error);
        Answer answer = ShellError{"script failed"};
        if (v) {
          char* s = jsc_value_to_string(v);
          // The answer is the value's string form, not JSON: the script 1+1 answers "2", and a
          // plain object "[object Object]".
          answer = std::string(s ? s : "");
          g_free(s);
          g_object_unref(v);
        } else if (error) {
          answer = ShellError{error->message};
        }
        g_clear_error(&error);
        // Answered already when its window closed first.
        auto& waiting = sent->st->evaluations;
        auto it = waiting.find(sent->id);
        if (it == waiting.end()) return;
        // Taken out of the map before the call, so `done` may start another evaluation or close
        // the window without touching a live iterator.
        auto done = std::move(it->second);
        waiting.erase(it);
        done(std::move(answer));
      },
      new Sent{st, id});
}

// Main thread only. It pictures the visible part of the page, not its full length, and reports
// through `done` after the file is written or a step has failed.
void GtkShell::snapshot(std::string_view label, std::string png_path, std::function<void(Status)> done) {
  auto st = find(label);
  if (!st || !st->view) return done(std::string("no such window"));
  struct Job {
    std::string path;
    std::function<void(Status)> done;
  };
  auto* job = new Job{std::move(png_path), std::move(done)};
  webkit_web_view_get_snapshot(
      st->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* o, GAsyncResult* r, gpointer data) {
        // Takes the job back from the C callback, so each return below frees it.
        std::unique_ptr<Job> j(static_cast<Job*>(data));
        GError* error = nullptr;
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o), r, &error);
        if (!s) {
          std::string why = error ? error->message : "snapshot failed";
          g_clear_error(&error);
          return j->done(why);
        }
        const auto rc = cairo_surface_write_to_png(s, j->path.c_str());
        cairo_surface_destroy(s);
        if (rc != CAIRO_STATUS_SUCCESS) return j->done(std::string(cairo_status_to_string(rc)));
        j->done(Status{});
      },
      job);
}

}  // namespace

std::unique_ptr<Shell> make_shell(BackendKind kind) {
  if (kind == BackendKind::Headless) {
    HeadlessShell::Options o;
    // Makes exit() end the process at once, as GtkShell::exit does; otherwise it would only store
    // a status for run() to return.
    o.end_process = true;
    return std::make_unique<HeadlessShell>(std::move(o));
  }
  return std::make_unique<GtkShell>();
}

}  // namespace kovira::desktop
