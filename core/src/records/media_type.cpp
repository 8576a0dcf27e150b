/*
 * Converts media types to and from their database texts and decides what kind of song two media
 * parts make together. The text table, the variant's alternatives and the maker table share one
 * order, which every conversion relies on. Types outside the table travel as Ext with their own
 * text.
 */
#include "kovira/records/media_type.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira {

namespace media {
KOVIRA_LARGE_VARIANT_MEMBERS(MediaType)
KOVIRA_ENUM(MediaType, external(TagCase::camel), Cdg, Mp3, Mp4, Ass, Lrc, ZipUnchecked, ZipUnknown,
            ZipMp3Cdg, ZipMp3Ass, ZipMp3Lrc, Youtube, Other, Ext)
}  // namespace media

// media_pair_kind yields only some of these: NoMedia and the Lrc and Ass kinds do not come from
// it.
KOVIRA_UNIT_ENUM(SongMediaKind, unit(TagCase::lower), NoMedia, Mp4, Mp3Cdg, Mp3Lrc, Mp3Ass,
                 ZipUnchecked, ZipMp3Cdg, ZipMp3Lrc, ZipMp3Ass, Stream, Unsupported, Unknown)

namespace {

// Database texts of the variants without data, in variant order.
constexpr std::string_view kDbTexts[] = {"cdg",         "mp3",         "mp4",         "ass",
                                         "lrc",         "zip",         "zip-unknown", "zip-mp3-cdg",
                                         "zip-mp3-ass", "zip-mp3-lrc", "youtube",     "other"};

template <std::size_t I>
MediaType make_at() {
  return MediaType(std::in_place_index<I>);
}

}  // namespace

std::string_view media_type_text(const MediaType& t) {
  // Ext must be handled first: it is the last alternative and has no entry in kDbTexts, so its
  // index would run past the table.
  if (const auto* ext = std::get_if<media::Ext>(&t)) return ext->value;
  return kDbTexts[t.index()];
}

std::string media_type_display(const MediaType& t) {
  return std::string(media_type_text(t));
}

MediaType media_type_from_text(std::string_view text) {
  // Empty text means ZipUnknown, whereas an absent text gives Other through
  // media_type_from_opt_text.
  if (text.empty()) return media::ZipUnknown{};
  // Stops the build when an alternative is added without a text. It checks the count, not the
  // order.
  static_assert(std::size(kDbTexts) == std::variant_size_v<MediaType::variant_type> - 1);
  // Every database text reads back as the kind it was written from; "zip" is
  // ZipUnchecked's text.
  using Maker = MediaType (*)();
  // Entry i builds alternative i, so "mp4", found at index 2, runs make_at<2> and gives Mp4.
  static constexpr Maker makers[] = {make_at<0>, make_at<1>, make_at<2>,  make_at<3>,
                                     make_at<4>, make_at<5>, make_at<6>,  make_at<7>,
                                     make_at<8>, make_at<9>, make_at<10>, make_at<11>};
  for (std::size_t i = 0; i < std::size(kDbTexts); ++i)
    if (kDbTexts[i] == text) return makers[i]();
  // Matching is exact and case-sensitive, so "MP3" ends up here as an Ext holding "MP3".
  return media::Ext{std::string(text)};
}

MediaType media_type_from_opt_text(const std::optional<std::string>& text) {
  return text ? media_type_from_text(*text) : media_type_default();
}

MediaType media_type_default() {
  return media::Other{};
}

bool is_audio_video_type(const MediaType& t) {
  return is<media::Mp3>(t) || is<media::Mp4>(t);
}

bool is_sidecar_type(const MediaType& t) {
  return is<media::Cdg>(t) || is<media::Ass>(t) || is<media::Lrc>(t);
}

bool is_playable_part_type(const MediaType& t) {
  return is_audio_video_type(t) || is_sidecar_type(t);
}

// The order of the two arguments does not change the result. The tests run from specific to
// general, and an earlier match hides the later ones.
SongMediaKind media_pair_kind(const MediaType& m, const MediaType& s) {
  using namespace media;
  if (is<Cdg>(m)) {
    if (is<Mp3>(s)) return SongMediaKind::Mp3Cdg;
    if (is<ZipMp3Cdg>(s)) return SongMediaKind::ZipMp3Cdg;
    return SongMediaKind::Unsupported;
  }
  // A zip already holding both parts wins over whatever stands beside it.
  if (is<ZipMp3Cdg>(m)) return SongMediaKind::ZipMp3Cdg;
  if (is<Mp3>(m) && is<Cdg>(s)) return SongMediaKind::Mp3Cdg;
  if (is<ZipMp3Cdg>(s)) return SongMediaKind::ZipMp3Cdg;
  if (is<Cdg>(s)) return SongMediaKind::Unsupported;
  // An mp4 counts as a whole song only when the other part is Other; mp4 with mp3 falls through to
  // Unsupported.
  if ((is<Mp4>(m) && is<Other>(s)) || (is<Other>(m) && is<Mp4>(s))) return SongMediaKind::Mp4;
  auto unsupported_part = [](const MediaType& t) {
    return is<Mp3>(t) || is<Mp4>(t) || is<Ass>(t) || is<Lrc>(t) || is<ZipMp3Ass>(t) ||
           is<ZipMp3Lrc>(t);
  };
  // Runs before the zip and stream tests, so Mp3 with ZipUnchecked is Unsupported, not
  // ZipUnchecked.
  if (unsupported_part(m) || unsupported_part(s)) return SongMediaKind::Unsupported;
  auto zip = [](const MediaType& t) { return is<ZipUnchecked>(t) || is<ZipUnknown>(t); };
  if (zip(m) || zip(s)) return SongMediaKind::ZipUnchecked;
  if (is<Youtube>(m) || is<Youtube>(s)) return SongMediaKind::Stream;
  return SongMediaKind::Unknown;
}

}  // namespace kovira
