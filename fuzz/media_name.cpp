// A file name through the name parser, in the format its first byte picks. The
// scanner hands over only valid UTF-8 names split at their last dot, so this
// does too; what comes back is valid UTF-8 and reads back equal from its JSON.
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "kovira/scanner/media_name.hpp"
#include "kovira/text/ascii.hpp"
#include "kovira/text/utf8.hpp"
#include "round_trip.hpp"
#include "targets.hpp"

using namespace kovira;
using namespace kovira::scanner;

namespace {

void check_text(const std::optional<std::string>& s) {
  if (s && !text::is_valid_utf8(*s)) std::abort();
}

}  // namespace

int kovira_fuzz_media_name(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto format = static_cast<MediaNameFormat>(data[0] % 4);
  const std::string filename(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!text::is_valid_utf8(filename)) return 0;
  const auto dot = filename.rfind('.');
  if (dot == std::string::npos) return 0;
  const std::string stem = filename.substr(0, dot);
  const std::string ext = filename.substr(dot + 1);

  const auto parsed = parse_media_file_name(filename, stem, ext, format);
  if (const auto* info = std::get_if<MediaNameInfo>(&parsed)) {
    if (info->filename != filename) std::abort();
    check_text(info->artist);
    check_text(info->title);
    check_text(info->without_extension);
    const auto lower = text::to_ascii_lower(ext);
    if (lower != "mp3" && lower != "mp4" && lower != "zip") std::abort();
    fuzz::round_trip<MediaNameInfo>(codec::to_json(*info));
  } else {
    const auto& error = std::get<MediaNameInfoError>(parsed);
    check_text(error.without_extension);
    fuzz::round_trip<MediaNameInfoError>(codec::to_json(error));
  }
  if (!text::is_valid_utf8(strip_karaoke_markers(stem))) std::abort();
  return 0;
}
