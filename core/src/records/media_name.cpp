#include "kovira/records/media_name.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kovira/codec/describe.hpp"
#include "kovira/log.hpp"
#include "kovira/text/ascii.hpp"
#include "unicode_text.hpp"

namespace kovira {

KOVIRA_UNIT_ENUM(MediaNameFormat, unit(TagCase::screaming_snake), ArtistTitle, TitleArtist,
                 CreatorTrackArtistTitle, DiveBar)
KOVIRA_RECORD(MediaNameInfo, snake_case(), media_type, filename, without_extension, artist, title)
KOVIRA_RECORD(MediaNameInfoError, snake_case(), message, media_type, without_extension)

namespace {

// RE2's \s is ASCII only: this is the Unicode White_Space class written out.
#define KOVIRA_UNICODE_SPACE \
  R"([\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"

// An optional opening bracket, the marker word, an optional " Version" or
// " Video", an optional closing bracket. Groups: 1 the word, 2 the suffix.
constexpr const char* kMarkerPattern =
    R"([\[\(]?([Aa]coustic|[Kk]araoke|[Ii]nstrumental|[Mm]elody|[Cc]over|[Ll]yrics))"
    "(" KOVIRA_UNICODE_SPACE "[Vv]ersion|" KOVIRA_UNICODE_SPACE R"([Vv]ideo)?[\]\)]?)";

#undef KOVIRA_UNICODE_SPACE

// Built once, on first use, and shared read-only by every thread after that.
const RE2& marker_pattern() {
  static const RE2 re(kMarkerPattern);
  static const bool compiled = [] {
    if (!re.ok()) {
      std::fputs("Karaoke regex failed\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)compiled;
  return re;
}

const RE2& letter_or_digit() {
  static const RE2 re(R"([\pL\pN])");
  return re;
}

// A letter or a digit of any script starts at `pos`.
bool word_char_at(std::string_view s, std::size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return text::is_ascii_alnum(static_cast<char>(b));
  std::size_t len = 0;
  text::decode_utf8_at(s, pos, len);
  return RE2::FullMatch(re2::StringPiece(s.data() + pos, len), letter_or_digit());
}

// Marker words are taken out only where they stand as words of their own, so
// that "Discover" and "Recovery" keep their letters.
std::string remove_markers(std::string_view s) {
  const RE2& re = marker_pattern();
  std::string out;
  out.reserve(s.size());
  std::size_t kept = 0;    // s[kept..] is not yet copied
  std::size_t search = 0;  // where the next match may start
  re2::StringPiece m[3];
  const auto offset = [&](re2::StringPiece p) {
    return static_cast<std::size_t>(p.data() - s.data());
  };
  const auto free_after = [&](std::size_t end) { return end == s.size() || !word_char_at(s, end); };
  while (search < s.size() &&
         re.Match(re2::StringPiece(s.data(), s.size()), search, s.size(), RE2::UNANCHORED, m, 3)) {
    const std::size_t start = offset(m[0]);
    const std::size_t word = offset(m[1]);
    const std::size_t word_end = word + m[1].size();
    const bool free_before = word == 0 || !word_char_at(s, text::previous_start(s, word));
    std::size_t end = 0;
    if (free_before) {
      const std::size_t core_end = m[2].data() ? offset(m[2]) + m[2].size() : word_end;
      if (free_after(core_end)) {
        end = start + m[0].size();
      } else if (m[2].data() && free_after(word_end)) {
        // "Karaoke Versions": the word alone stands free.
        end = word_end;
      }
    }
    if (end == 0) {
      search = start + 1;
      continue;
    }
    out.append(s.substr(kept, start - kept));
    kept = end;
    search = end;
  }
  out.append(s.substr(kept));
  return out;
}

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

std::string strip_karaoke_markers(std::string_view input) {
  std::string s = remove_markers(input);
  for (char& c : s)
    if (c == '_') c = ' ';
  std::string folded;
  folded.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, 3, "- -") == 0) {
      folded.push_back('-');
      i += 3;
    } else {
      folded.push_back(s[i++]);
    }
  }
  std::string out;
  for (char c : text::trim_unicode_space(folded))
    if (c != '\0') out.push_back(c);
  return out;
}

MediaNameResult parse_media_file_name(std::string filename, std::string_view stem,
                                      std::string_view extension, MediaNameFormat format) {
  std::string without_extension(stem);
  const std::string ext = text::to_ascii_lower(extension);
  MediaType kind = ext == "zip" ? MediaType(media::ZipUnchecked{}) : media_type_from_text(ext);
  if (!is<media::ZipUnchecked>(kind) && !is_audio_video_type(kind))
    return MediaNameInfoError{std::string(kNotAllowedMediaFile), std::move(kind),
                              std::move(without_extension)};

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
        artist = clean(2);
        title = joined(3, n - 1);
      }
      break;
  }
  return MediaNameInfo{std::move(kind), std::move(filename), std::move(without_extension),
                       std::move(artist), std::move(title)};
}

}  // namespace kovira
