#pragma once
// The pages built into the program: the host console, the player and their assets,
// each with packed copies made when the program was built.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kovira::http {

struct EmbeddedAsset {
  std::string_view path;
  std::span<const char> bytes;
  std::array<std::uint8_t, 32> sha256;
  std::int64_t mtime = 0;
  // Empty when the file has no such copy.
  std::span<const char> br;
  std::span<const char> gzip;
  std::span<const char> deflate;
};

// The file at a relative path (backslashes read as slashes), matched exactly.
std::optional<EmbeddedAsset> embedded_asset_get(std::string_view path);
// Every file of the set, in table order.
std::size_t embedded_asset_count();
EmbeddedAsset embedded_asset_at(std::size_t index);

// The file path for a request target: its path without the query, leading "/"
// removed, and when it then starts with "static/", every "static/" taken out.
std::string static_file_path(std::string_view target);

// The content type of a file by its extension, in any letter case;
// "application/octet-stream" when it has none that is known.
std::string_view content_type_for(std::string_view path);

}  // namespace kovira::http
