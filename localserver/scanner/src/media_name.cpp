/*
 * Finds artist and title in a media file's name by cutting the stem at its dashes and choosing
 * pieces by their number and the format. The extension is checked first, so a type that is neither
 * zip nor audio or video is refused before the name is looked at; a stem without a dash is refused
 * next. Both refusals carry the type and the stem.
 */
#include "kovira/scanner/media_name.hpp"

#include <vector>

#include "kovira/log.hpp"
#include "kovira/text/ascii.hpp"

namespace kovira::scanner {

namespace {

// Both ends are included, so `last` must be a valid index. The dashes lost in the split come back:
// pieces 1 to 2 of "A-B-C" give "B-C".
std::string join_parts(const std::vector<std::string_view>& parts, std::size_t first,
                       std::size_t last) {
  std::string out;
  for (std::size_t i = first; i <= last; ++i) {
    if (i > first) out.push_back('-');
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

MediaNameResult parse_media_file_name(std::string filename, std::string_view stem,
                                      std::string_view extension, MediaNameFormat format) {
  std::string without_extension(stem);
  const std::string ext = text::to_ascii_lower(extension);
  MediaType kind = ext == "zip" ? MediaType(media::ZipUnchecked{}) : media_type_from_text(ext);
  if (!is<media::ZipUnchecked>(kind) && !is_audio_video_type(kind))
    return MediaNameInfoError{std::string(kNotAllowedMediaFile), std::move(kind),
                              std::move(without_extension)};

  // The pieces are views into the caller's stem, not into `without_extension`, which is moved from
  // later. Empty pieces count: "A--B" makes three.
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t dash = stem.find('-', from);
    parts.push_back(stem.substr(from, dash == std::string_view::npos ? dash : dash - from));
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  const std::size_t n = parts.size();
  if (n < 2)
    return MediaNameInfoError{std::string(kFailedToParseFilename), std::move(kind),
                              std::move(without_extension)};
  if (n >= 5) {
    static const auto logger = log::target("kovira::scanner::media_name_info");
    logger->debug("Handling extra dashes in filename: {} | parse len: {}", filename, n);
  }

  const auto clean = [&](std::size_t i) { return strip_karaoke_markers(parts[i]); };
  const auto joined = [&](std::size_t first, std::size_t last) {
    return strip_karaoke_markers(join_parts(parts, first, last));
  };
  std::string artist;
  std::string title;
  switch (format) {
    case MediaNameFormat::ArtistTitle:
      if (n == 2) {
        artist = clean(0);
        title = clean(1);
      } else if (n == 4) {
        // Of four pieces the first and last are dropped: "A-B-C-D" gives artist "B" and title "C".
        artist = clean(1);
        title = clean(2);
      } else {
        artist = clean(0);
        title = joined(1, n - 1);
      }
      break;
    case MediaNameFormat::TitleArtist:
      if (n == 2) {
        artist = clean(1);
        title = clean(0);
      } else if (n == 4) {
        artist = clean(2);
        title = clean(1);
      } else {
        artist = clean(n - 1);
        title = joined(0, n - 2);
      }
      break;
    case MediaNameFormat::CreatorTrackArtistTitle:
    case MediaNameFormat::DiveBar:
      if (n == 2) {
        artist = clean(0);
        title = clean(1);
      } else if (n == 3) {
        artist = clean(1);
        title = clean(2);
      } else if (n == 4) {
        artist = clean(2);
        title = clean(3);
      } else {
        // From five pieces on, the title takes all that follows the third: "A-B-C-D-E" gives
        // artist "C" and title "D-E".
        artist = clean(2);
        title = joined(3, n - 1);
      }
      break;
  }
  return MediaNameInfo{std::move(kind), std::move(filename), std::move(without_extension),
                       std::move(artist), std::move(title)};
}

}  // namespace kovira::scanner
