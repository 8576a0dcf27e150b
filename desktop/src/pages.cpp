// Lookup of the embedded page files (the bytes come from a generated source).
#include <string_view>

#include "kovira/desktop/context.hpp"

namespace kovira::desktop {

namespace pages {
struct Entry {
  std::string_view path;
  std::string_view bytes;
};
extern const Entry kEntries[];
extern const std::size_t kEntryCount;
}  // namespace pages

namespace {

std::string_view content_type(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},              {".woff", "font/woff"},
      {".png", "image/png"},
  };
  for (const auto& t : kTypes) {
    if (path.size() >= t.ext.size() && path.substr(path.size() - t.ext.size()) == t.ext) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace

std::optional<PageFile> embedded_page(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (std::size_t i = 0; i < pages::kEntryCount; ++i) {
    const auto& e = pages::kEntries[i];
    if (e.path == path || (path.front() != '/' && e.path.substr(1) == path)) {
      return PageFile{e.bytes, content_type(e.path)};
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> embedded_paths() {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < pages::kEntryCount; ++i) out.push_back(pages::kEntries[i].path);
  return out;
}

}  // namespace kovira::desktop
