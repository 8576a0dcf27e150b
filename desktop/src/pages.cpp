// The page files the windows may load: a fixed set, taken from the pages built
// into the server.
#include <array>
#include <string_view>

#include "kovira/app/desktop_parts.hpp"
#include "kovira/desktop/context.hpp"

namespace kovira::desktop {

namespace {

// Keep the count equal to the entries: a larger one leaves empty views, on which `substr(1)` in
// embedded_page throws.
constexpr std::array<std::string_view, 20> kPaths = {
    "/index.html",
    "/splashpage.html",
    "/player/index.html",
    "/3dare.svg",
    "/mc-sm.svg",
    "/assets/index.js",
    "/assets/index2.js",
    "/assets/styles.js",
    "/assets/style.css",
    "/assets/player.js",
    "/assets/jszip.min.js",
    "/assets/Songlist.js",
    "/assets/SongStoredList.js",
    "/assets/favicon.svg",
    "/assets/favicon2.svg",
    "/assets/mc-sm.svg",
    "/assets/noto-music-all-400-normal.woff",
    "/assets/noto-music-music-400-normal.woff2",
    "/assets/noto-music-latin-400-normal.woff2",
    "/assets/noto-music-latin-ext-400-normal.woff2",
};

}  // namespace

std::optional<PageFile> embedded_page(std::string_view path) {
  // Replacing an empty path first also makes `path.front()` below valid.
  if (path.empty() || path == "/") path = "/index.html";
  for (std::string_view p : kPaths) {
    // Paths match whole and unnormalized: "assets/index.js" finds "/assets/index.js", while
    // "/../index.html" finds nothing.
    if (p == path || (path.front() != '/' && p.substr(1) == path)) {
      auto file = app::built_in_page(p.substr(1));
      if (!file) return std::nullopt;
      return PageFile{file->bytes, file->content_type};
    }
  }
  return std::nullopt;
}

// The vector is new on each call, but its views refer to string literals and stay valid for the
// whole run.
std::vector<std::string_view> embedded_paths() { return {kPaths.begin(), kPaths.end()}; }

}  // namespace kovira::desktop
