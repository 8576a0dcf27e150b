/*
 * Finds files in a table built into the program and names their content types. A table entry holds
 * offsets into one shared blob, and a lookup turns them into ranges over it. A request target is
 * first reduced to a relative path, which can then be looked up by exact match. The content type
 * comes from the extension alone, never from the bytes.
 */
#include "kovira/http/static_pages.hpp"

#include "embedded_table.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kovira::http {

namespace {

std::span<const char> piece(const embedded::Piece& p) {
  if (p.size == 0) return {};
  return {embedded::kBlob + p.offset, p.size};
}

EmbeddedAsset asset_of(const embedded::RawEntry& e) {
  EmbeddedAsset a;
  a.path = e.path;
  // An empty identity body still points into the blob, while an empty br, gzip or deflate piece
  // becomes a span with a null pointer, so an empty file differs from an absent encoding.
  a.bytes =
      e.identity.size ? piece(e.identity) : std::span<const char>(embedded::kBlob, std::size_t{0});
  std::copy(std::begin(e.sha256), std::end(e.sha256), a.sha256.begin());
  a.mtime = e.mtime;
  a.br = piece(e.br);
  a.gzip = piece(e.gzip);
  a.deflate = piece(e.deflate);
  return a;
}

constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "application/javascript"},
    {"mjs", "application/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"txt", "text/plain"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/opus"},
    {"wav", "audio/wav"},
    {"flac", "audio/flac"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"wma", "audio/x-ms-wma"},
    {"mp4", "video/mp4"},
    {"m4v", "video/x-m4v"},
    {"webm", "video/webm"},
    {"mkv", "video/x-matroska"},
    {"avi", "video/x-msvideo"},
    {"mov", "video/quicktime"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"wmv", "video/x-ms-wmv"},
    {"flv", "video/x-flv"},
    {"zip", "application/zip"},
};

}  // namespace

std::optional<EmbeddedAsset> embedded_asset_get(std::string_view path) {
  std::string p(path);
  // Only the asked path is normalised: "css\a.css" finds an entry stored as "css/a.css", and
  // letter case must match.
  std::replace(p.begin(), p.end(), '\\', '/');
  for (std::size_t i = 0; i < embedded::kEntryCount; ++i)
    if (p == embedded::kEntries[i].path) return asset_of(embedded::kEntries[i]);
  return std::nullopt;
}

std::size_t embedded_asset_count() {
  return embedded::kEntryCount;
}

// The index is not checked: it must be below embedded_asset_count().
EmbeddedAsset embedded_asset_at(std::size_t index) {
  return asset_of(embedded::kEntries[index]);
}

std::string static_file_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(path);
  constexpr std::string_view kStatic = "static/";
  if (out.starts_with(kStatic)) {
    // Later occurrences go too once the path starts with the prefix: "/static/a/static/b.js?v=1"
    // gives "a/b.js", while "/a/static/b.js" keeps its "static/".
    for (auto at = out.find(kStatic); at != std::string::npos; at = out.find(kStatic, at))
      out.erase(at, kStatic.size());
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  // Cutting the directories off first keeps the dot of "v1.2/readme" from counting as an
  // extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    const std::string_view ext = name.substr(dot + 1);
    for (const auto& [e, type] : kTypes)
      if (boost::beast::iequals(e, ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace kovira::http
