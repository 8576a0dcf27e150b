#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovira/codec/codec.hpp"
#include "kovira/records/media_type.hpp"

namespace kovira {

// How the dash-separated parts of a media file's name are read.
enum class MediaNameFormat : std::uint8_t {
  ArtistTitle,              // "Artist - Title"
  TitleArtist,              // "Title - Artist"
  CreatorTrackArtistTitle,  // "Creator - Track - Artist - Title"
  DiveBar,                  // "Brand-TrackId - Artist - Title", read like the one above
};
KOVIRA_CODEC(MediaNameFormat)

// A file name that reads as a song.
struct MediaNameInfo {
  MediaType media_type;
  std::string filename;
  std::string without_extension;
  std::optional<std::string> artist;
  std::optional<std::string> title;

  bool operator==(const MediaNameInfo&) const = default;
};
KOVIRA_CODEC(MediaNameInfo)

// A file name that does not: the kind its extension names is kept either way.
struct MediaNameInfoError {
  std::string message;
  MediaType media_type;
  std::string without_extension;

  bool operator==(const MediaNameInfoError&) const = default;
};
KOVIRA_CODEC(MediaNameInfoError)

inline constexpr std::string_view kNotAllowedMediaFile = "Not an allowed media file";
inline constexpr std::string_view kFailedToParseFilename = "Failed to parse filename";

// Removes the karaoke producers' marker words ("Karaoke", "(Instrumental Version)",
// ...) where they stand as words of their own or in brackets, turns underscores
// into spaces, folds "- -" into "-" and trims white space.
std::string strip_karaoke_markers(std::string_view text);

}  // namespace kovira
