#include "kovira/records/media_name.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kovira/codec/describe.hpp"
#include "kovira/text/ascii.hpp"
#include "kovira/text/unicode.hpp"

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

// One compiled copy per thread: an RE2 shares its match cache between the
// threads that use it, behind a lock, and the scan's reading threads would
// queue on it for every file name.
const RE2& marker_pattern() {
  thread_local const RE2 re(kMarkerPattern);
  if (!re.ok()) {
    std::fputs("Karaoke regex failed\n", stderr);
    std::abort();
  }
  return re;
}

const RE2& letter_or_digit() {
  thread_local const RE2 re(R"([\pL\pN])");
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

}  // namespace kovira
