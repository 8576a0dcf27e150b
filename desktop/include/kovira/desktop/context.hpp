#pragma once
// The fixed application context: package, windows of the start, settings of the
// maker's hosts, the bridge's scopes and the shell-open rule.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovira/desktop/platform.hpp"
#include "kovira/version.hpp"

namespace kovira::desktop {

// The custom scheme that serves the embedded pages, and its host name. The sign-in
// callback the server builds from the host ("localhost") reaches this server.
inline constexpr std::string_view kPageScheme = "kovira";
inline constexpr std::string_view kPageHost = "localhost";

// Settings of the build: the maker's addresses, the update endpoint and its key.
struct HostSettings {
  std::string site_base;      // https, ends with "/"
  std::string api_base;       // https, path "/"
  std::string update_host;    // empty: the update check is off
  std::string update_pubkey;  // base64 of the two-line public-key text
};
HostSettings build_settings();

// One entry of the remote scopes: pages from `scheme`://`host` in these windows
// may call the host.
struct IpcScope {
  std::string scheme;
  std::string host;
  std::vector<std::string> windows;
};

// The built-in icons as PNG files: the windows' (32x32) and the tray's (512x512),
// 8-bit RGBA.
std::string_view window_icon_png();
std::string_view tray_icon_png();

struct AppContext {
  std::string product_name = "Kovira";
  // The package's version (the build's project version).
  std::string version = std::string(kovira::version());
  std::string description = "Kovira Desktop";
  std::string identifier = "app.kovira.kvr";
  std::string default_title = "Kovira";
  std::string_view window_icon = window_icon_png();
  std::string_view tray_icon = tray_icon_png();
  std::vector<WindowSpec> windows;
  std::vector<IpcScope> remote_ipc_scopes;
  std::string update_endpoint;  // braces percent-encoded
  HostSettings settings;
};

// The context with the given settings; its fixed texts are checked (error text).
Expected<AppContext, std::string> make_context(HostSettings settings);

// Whether a page at `page_url` in the window `label` may use the command bridge.
bool ipc_allowed(const AppContext& ctx, std::string_view label, std::string_view page_url);
// The shell-open rule for addresses pages ask to open.
bool shell_open_allowed(std::string_view url);

// The embedded page set: exactly the paths the windows may load.
std::optional<PageFile> embedded_page(std::string_view path);
std::vector<std::string_view> embedded_paths();

}  // namespace kovira::desktop
