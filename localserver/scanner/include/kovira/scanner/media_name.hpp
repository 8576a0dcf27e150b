#pragma once
// Reading a media file's name as a song: its kind from the extension, its artist
// and title from the dash-separated parts.
#include <string>
#include <string_view>
#include <variant>

#include "kovira/records/media_name.hpp"

namespace kovira::scanner {

using MediaNameResult = std::variant<MediaNameInfo, MediaNameInfoError>;

// Reads a file name split by the caller at its last dot into the stem and the
// extension (without the dot). Only mp3, mp4 and zip names read as songs; the
// extension's case does not matter.
MediaNameResult parse_media_file_name(std::string filename, std::string_view stem,
                                      std::string_view extension, MediaNameFormat format);

}  // namespace kovira::scanner
