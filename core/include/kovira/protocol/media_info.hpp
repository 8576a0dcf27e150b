#pragma once
// The player's media-info exchange: the request for the media of a playlist
// entry and the answer, found or one of the error kinds.
#include <optional>
#include <string>
#include <variant>

#include "kovira/codec/codec.hpp"
#include "kovira/records/media_type.hpp"

namespace kovira::protocol {

// The body of the player's media-info request; every member is a JSON string.
struct MediaInfoRequest {
  std::string playlist_id;
  std::string playlist_song_id;
  std::string song_index;
  std::string song_id;
  std::string player_id;
  std::string request_id;
  bool operator==(const MediaInfoRequest&) const = default;
};
KOVIRA_CODEC(MediaInfoRequest)

// Why the media of an entry cannot be played ("mediaNotFound", {"error":"..."}).
namespace media_error {
KOVIRA_UNIT_VARIANT(MediaNotFound);
KOVIRA_NEWTYPE_VARIANT(MediaNotSupported, std::optional<std::string>);
KOVIRA_UNIT_VARIANT(LocationNotFound);
KOVIRA_UNIT_VARIANT(NetworkError);
KOVIRA_NEWTYPE_VARIANT(Error, std::string);
}  // namespace media_error

using MediaInfoErrorKind =
    std::variant<media_error::MediaNotFound, media_error::MediaNotSupported,
                 media_error::LocationNotFound, media_error::NetworkError, media_error::Error>;

namespace media_error {
KOVIRA_CODEC(MediaInfoErrorKind)
}  // namespace media_error

// The media of one playlist entry and where the player fetches it.
struct CurrentMedia {
  MediaType media_type;
  std::string media_id;
  std::string song_id;
  std::string media_url;
  std::optional<std::string> sidecar_url;
  std::optional<MediaType> sidecar_type;
  std::optional<std::string> media_token;
  std::string playlist_song_id;
  bool operator==(const CurrentMedia&) const = default;
};
KOVIRA_CODEC(CurrentMedia)

struct MediaInfo {
  CurrentMedia current_media;
  std::string request_id;
  std::string song_id;
  bool operator==(const MediaInfo&) const = default;
};
KOVIRA_CODEC(MediaInfo)

// The answer: {"kind":"found","data":MediaInfo} or {"kind":"error","data":KIND}.
namespace media_result {
KOVIRA_NEWTYPE_VARIANT(Found, MediaInfo);
KOVIRA_NEWTYPE_VARIANT(Error, MediaInfoErrorKind);
}  // namespace media_result

using MediaInfoResult = std::variant<media_result::Found, media_result::Error>;

namespace media_result {
KOVIRA_CODEC(MediaInfoResult)
}  // namespace media_result

// The error answer holding the text.
MediaInfoResult media_info_error_text(std::string text);
// The error answer for media that cannot be found.
MediaInfoResult media_info_not_found();

}  // namespace kovira::protocol
