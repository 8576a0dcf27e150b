#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kovira/codec/codec.hpp"

namespace kovira {

// The kind of one media file or sidecar.
namespace media {
KOVIRA_UNIT_VARIANT(Cdg);
KOVIRA_UNIT_VARIANT(Mp3);
KOVIRA_UNIT_VARIANT(Mp4);
KOVIRA_UNIT_VARIANT(Ass);
KOVIRA_UNIT_VARIANT(Lrc);
KOVIRA_UNIT_VARIANT(ZipUnchecked);
KOVIRA_UNIT_VARIANT(ZipUnknown);
KOVIRA_UNIT_VARIANT(ZipMp3Cdg);
KOVIRA_UNIT_VARIANT(ZipMp3Ass);
KOVIRA_UNIT_VARIANT(ZipMp3Lrc);
KOVIRA_UNIT_VARIANT(Youtube);
KOVIRA_UNIT_VARIANT(Other);
// Any other extension or stored text, kept as it is.
KOVIRA_NEWTYPE_VARIANT(Ext, std::string);
}  // namespace media

namespace media {
KOVIRA_LARGE_VARIANT(MediaType, media::Cdg, media::Mp3, media::Mp4, media::Ass, media::Lrc, media::ZipUnchecked,
                 media::ZipUnknown, media::ZipMp3Cdg, media::ZipMp3Ass, media::ZipMp3Lrc,
                 media::Youtube, media::Other, media::Ext);
}  // namespace media
using media::MediaType;

namespace media {
KOVIRA_CODEC(MediaType)
}  // namespace media

// What the player can do with a song's pair of media file and sidecar.
enum class SongMediaKind : std::uint8_t {
  NoMedia,
  Mp4,
  Mp3Cdg,
  Mp3Lrc,
  Mp3Ass,
  ZipUnchecked,
  ZipMp3Cdg,
  ZipMp3Lrc,
  ZipMp3Ass,
  Stream,
  Unsupported,
  Unknown,
};
KOVIRA_CODEC(SongMediaKind)

template <class K>
bool is(const MediaType& t) {
  return std::holds_alternative<K>(t);
}

// The database text ("zip-mp3-cdg"; Ext gives its own text).
std::string media_type_display(const MediaType& t);
// The same text in place: it lives as long as `t` does.
std::string_view media_type_text(const MediaType& t);
// An extension or stored text to its kind; case matters. The empty text is
// ZipUnknown; unrecognised texts are Ext.
MediaType media_type_from_text(std::string_view text);
// Absent gives Other.
MediaType media_type_from_opt_text(const std::optional<std::string>& text);
MediaType media_type_default();

bool is_audio_video_type(const MediaType& t);
bool is_sidecar_type(const MediaType& t);
bool is_playable_part_type(const MediaType& t);
SongMediaKind media_pair_kind(const MediaType& media, const MediaType& sidecar);

}  // namespace kovira
