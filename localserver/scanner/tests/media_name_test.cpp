// Reading file names as songs: the parts each format takes, the kind the
// extension gives, and the diagnostic forms of both results.
#include "kovira/scanner/media_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace kovira;
using namespace kovira::scanner;
using codec::debug;

namespace {

using F = MediaNameFormat;

// Splits at the last dot and drops it. The name must contain a dot: without one, both halves would
// be the whole name. A trailing dot gives an empty extension, and ".mp3" gives an empty stem.
std::pair<std::string, std::string> split_name(const std::string& name) {
  const auto dot = name.rfind('.');
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// Passes the extension in the case it was written, so ignoring case is left to the parser under
// test.
MediaNameResult parse(const std::string& name, F format) {
  auto [stem, ext] = split_name(name);
  return parse_media_file_name(name, stem, ext, format);
}

}  // namespace

// Runs names with different numbers of dash-separated parts through the four formats, since the
// part count decides which parts become artist and title.
TEST(MediaName, PartsByFormat) {
  struct Row {
    const char* name;
    F format;
    const char* artist;
    const char* title;
  };
  // A dash separates parts even without spaces around it: "XY1001-01 - Artist - Title" has four
  // parts, and "Alpha-Beta - Song" has three, giving the artist "Alpha". An extra part may be kept
  // or dropped by format: with three parts, ArtistTitle joins the last two into the title, while
  // DiveBar drops the first.
  const Row rows[] = {
      // Two parts.
      {"Artist - Title.mp3", F::ArtistTitle, "Artist", "Title"},
      {"Title - Artist.mp4", F::TitleArtist, "Artist", "Title"},
      {"Artist - Title.mp3", F::CreatorTrackArtistTitle, "Artist", "Title"},
      {"Artist - Title.mp3", F::DiveBar, "Artist", "Title"},
      {"-Title.mp3", F::ArtistTitle, "", "Title"},
      // Three parts: the last two (or first two) are joined back, then cleaned.
      {"Alpha-Beta - Song.mp3", F::ArtistTitle, "Alpha", "Beta - Song"},
      {"Artist - Title - Remix.mp3", F::ArtistTitle, "Artist", "Title - Remix"},
      {"Title - Part - Artist.mp3", F::TitleArtist, "Artist", "Title - Part"},
      {"XY1001 - Artist - Title.mp3", F::CreatorTrackArtistTitle, "Artist", "Title"},
      {"XY1001 - Artist - Title.mp3", F::DiveBar, "Artist", "Title"},
      // Four parts: the outer two are dropped, or creator and track lead.
      {"01 - Artist - Title - Extra.mp3", F::ArtistTitle, "Artist", "Title"},
      {"01 - Title - Artist - Extra.mp3", F::TitleArtist, "Artist", "Title"},
      {"XY1001-01 - Artist - Title.mp3", F::CreatorTrackArtistTitle, "Artist", "Title"},
      {"XY1001-01 - Artist - Title.mp3", F::DiveBar, "Artist", "Title"},
      // Five parts and more.
      {"A - B - C - D - E.mp3", F::ArtistTitle, "A", "B - C - D - E"},
      {"A - B - C - D - Artist.mp3", F::TitleArtist, "Artist", "A - B - C - D"},
      {"XY - 01 - Artist - Title - Live.mp3", F::CreatorTrackArtistTitle, "Artist", "Title - Live"},
      {"XY - 01 - Artist - Title - Live - 2.mp4", F::DiveBar, "Artist", "Title - Live - 2"},
      {"A - B - C - D - E (Karaoke).mp3", F::ArtistTitle, "A", "B - C - D - E"},
      // Cleaning of each part.
      {"Artist - Title (Karaoke Version).mp3", F::ArtistTitle, "Artist", "Title"},
      {"Artist_Name - Song_Title.mp3", F::ArtistTitle, "Artist Name", "Song Title"},
      {"Artist - Discover.mp3", F::ArtistTitle, "Artist", "Discover"},
      // The extension's case does not matter; zip names parse too.
      {"Artist - Title.MP3", F::ArtistTitle, "Artist", "Title"},
      {"Artist - Title.zip", F::ArtistTitle, "Artist", "Title"},
      {"Artist - Title.ZIP", F::ArtistTitle, "Artist", "Title"},
  };
  for (const auto& r : rows) {
    auto result = parse(r.name, r.format);
    // The pointer refers into result, which therefore has to stay a named local while info is in
    // use.
    const auto* info = std::get_if<MediaNameInfo>(&result);
    ASSERT_NE(info, nullptr) << r.name << " " << debug(r.format);
    // The expected text is wrapped in an optional, so the empty artist of "-Title.mp3" must be
    // present as an empty string and not be missing.
    EXPECT_EQ(info->artist, std::optional<std::string>(r.artist)) << r.name;
    EXPECT_EQ(info->title, std::optional<std::string>(r.title)) << r.name;
    EXPECT_EQ(info->filename, r.name);
    // Cleaning affects artist and title alone: the stem of "Artist_Name - Song_Title.mp3" keeps
    // its underscores.
    EXPECT_EQ(info->without_extension, split_name(r.name).first);
  }
}

// The kind is reported on success and on failure alike, so both outcomes are checked against the
// same column.
TEST(MediaName, KindFromExtension) {
  struct Row {
    const char* name;
    MediaType kind;
    const char* error;  // nullptr: the name parses
  };
  // The extension is judged before the parts: "Song.cdg" has no dash either, yet it gets the
  // message about the media file. An extension without a kind of its own is kept in lower case, so
  // "JPG" becomes Ext "jpg". An empty extension gives ZipUnknown and is refused.
  const Row rows[] = {
      {"A - B.mp3", media::Mp3{}, nullptr},
      {"A - B.Mp4", media::Mp4{}, nullptr},
      {"A - B.zip", media::ZipUnchecked{}, nullptr},
      {"A - B.Zip", media::ZipUnchecked{}, nullptr},
      {"Song.mp3", media::Mp3{}, "Failed to parse filename"},
      {"Song.MP3", media::Mp3{}, "Failed to parse filename"},
      {".mp3", media::Mp3{}, "Failed to parse filename"},
      {"Song.cdg", media::Cdg{}, "Not an allowed media file"},
      {"A - B.CDG", media::Cdg{}, "Not an allowed media file"},
      {"A - B.ass", media::Ass{}, "Not an allowed media file"},
      {"A - B.lrc", media::Lrc{}, "Not an allowed media file"},
      {"A - B.JPG", media::Ext{"jpg"}, "Not an allowed media file"},
      {"A - B.", media::ZipUnknown{}, "Not an allowed media file"},
  };
  for (const auto& r : rows) {
    auto result = parse(r.name, F::ArtistTitle);
    if (!r.error) {
      const auto* info = std::get_if<MediaNameInfo>(&result);
      ASSERT_NE(info, nullptr) << r.name;
      EXPECT_EQ(info->media_type, r.kind) << r.name;
      // A parsed name holds no error, so the checks below do not apply to it.
      continue;
    }
    const auto* err = std::get_if<MediaNameInfoError>(&result);
    ASSERT_NE(err, nullptr) << r.name;
    EXPECT_EQ(err->message, r.error) << r.name;
    EXPECT_EQ(err->media_type, r.kind) << r.name;
    // The stem is filled in on failure too, even when it is empty as for ".mp3".
    EXPECT_EQ(err->without_extension, split_name(r.name).first) << r.name;
  }
}

// Pins the exact text of both results. The adjacent raw strings join into one line, so the space
// before each closing delimiter is part of the expected output.
TEST(MediaName, DiagnosticForms) {
  auto err = parse("Song.cdg", F::ArtistTitle);
  // std::get throws if the parse gave the other alternative, which fails the test.
  EXPECT_EQ(debug(std::get<MediaNameInfoError>(err)),
            R"(MediaNameInfoError { message: "Not an allowed media file", media_type: Cdg, )"
            R"(without_extension: "Song" })");
  // Artist and title are optionals and print inside Some(...), unlike the plain strings beside
  // them.
  auto ok = parse("A - B.mp4", F::ArtistTitle);
  EXPECT_EQ(
      debug(std::get<MediaNameInfo>(ok)),
      R"(MediaNameInfo { media_type: Mp4, filename: "A - B.mp4", without_extension: "A - B", )"
      R"(artist: Some("A"), title: Some("B") })");
}
