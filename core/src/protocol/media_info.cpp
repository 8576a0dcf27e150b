/*
 * Describes the media request, its result and its errors for the codec, and builds two ready-made
 * error results. An error nests two variants: the kind from media_error sits inside
 * media_result::Error. The result uses the keys "kind" and "data", and the media token is marked
 * secret.
 */
#include "kovira/protocol/media_info.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira::protocol {

KOVIRA_RECORD(MediaInfoRequest, camel_case(), playlist_id, playlist_song_id, song_index, song_id,
              player_id, request_id)

namespace media_error {
KOVIRA_ENUM(MediaInfoErrorKind, external(TagCase::camel).int_tags(IntTags::never), MediaNotFound,
            MediaNotSupported, LocationNotFound, NetworkError, Error)
}  // namespace media_error

KOVIRA_RECORD(CurrentMedia, camel_case().secret(&CurrentMedia::media_token), media_type, media_id,
              song_id, media_url, sidecar_url, sidecar_type, media_token, playlist_song_id)

KOVIRA_RECORD(MediaInfo, camel_case(), current_media, request_id, song_id)

namespace media_result {
KOVIRA_ENUM(MediaInfoResult, adjacent(TagCase::lower).keys("kind", "data").int_tags(IntTags::never),
            Found, Error)
}  // namespace media_result

// The inner Error takes over the text by move; the outer one marks the result as failed.
MediaInfoResult media_info_error_text(std::string text) {
  return media_result::Error{media_error::Error{std::move(text)}};
}

MediaInfoResult media_info_not_found() {
  return media_result::Error{media_error::MediaNotFound{}};
}

}  // namespace kovira::protocol
