/*
 * Checks the tags of MediaNameFormat and the cleaning of karaoke words from names. Each tag is
 * read straight from text and also from a parsed value, since the two roads accept slightly
 * different input, and the tables state where they differ. The cleaning rows pair a raw name with
 * its exact result and also fix the order of the cleaning steps.
 */
#include "kovira/records/media_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kovira/json/source.hpp"

using namespace kovira;
using codec::debug;
using codec::read_held;
using codec::read_json;
using codec::to_json;
using json::ErrorKind;

namespace {

using F = MediaNameFormat;

// Parses the whole text first and hands the value to read_held. Malformed JSON comes back as the
// parser's own error, so a failure here can stem from either step.
json::Result<MediaNameFormat> read_buffered(std::string_view text) {
  auto held = json::parse(text);
  if (!held) return std::move(held).error();
  return read_held<MediaNameFormat>(*held);
}

}  // namespace

TEST(MediaNameFormat, TagsOnBothRoads) {
  struct Row {
    F format;
    const char* tag;
    const char* name;
  };
  const Row rows[] = {
      {F::ArtistTitle, "\"ARTIST_TITLE\"", "ArtistTitle"},
      {F::TitleArtist, "\"TITLE_ARTIST\"", "TitleArtist"},
      {F::CreatorTrackArtistTitle, "\"CREATOR_TRACK_ARTIST_TITLE\"", "CreatorTrackArtistTitle"},
      {F::DiveBar, "\"DIVE_BAR\"", "DiveBar"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(to_json(r.format), r.tag);
    EXPECT_EQ(debug(r.format), r.name);
    // A tag may stand alone or as the single key of an object whose value is null; both forms must
    // give the same format.
    for (const std::string& text : {std::string(r.tag), "{" + std::string(r.tag) + ":null}"}) {
      auto direct = read_json<MediaNameFormat>(text);
      auto buffered = read_buffered(text);
      ASSERT_TRUE(direct) << text;
      ASSERT_TRUE(buffered) << text;
      EXPECT_EQ(*direct, r.format);
      EXPECT_EQ(*buffered, r.format);
    }
  }
  auto none = read_json<std::optional<MediaNameFormat>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(MediaNameFormat, Refusals) {
  struct Row {
    // The two flags differ for {"DIVE_BAR":{}} alone: the held road takes an empty object in place
    // of null, the text road refuses it.
    const char* text;
    bool direct_ok;
    bool buffered_ok;
    ErrorKind kind;
  };
  const Row rows[] = {
      {R"("dive_bar")", false, false, ErrorKind::UnknownTag},
      {R"({"DIVE_BAR":{}})", false, true, ErrorKind::WrongType},
      {R"({"ARTIST_TITLE":null,"TITLE_ARTIST":null})", false, false, ErrorKind::WrongType},
      {R"({"DIVE_BAR":1})", false, false, ErrorKind::WrongType},
      {R"({})", false, false, ErrorKind::WrongType},
      {"3", false, false, ErrorKind::WrongType},
      {R"(["DIVE_BAR"])", false, false, ErrorKind::WrongType},
  };
  for (const auto& r : rows) {
    auto direct = read_json<MediaNameFormat>(r.text);
    auto buffered = read_buffered(r.text);
    EXPECT_EQ(direct.ok(), r.direct_ok) << r.text;
    EXPECT_EQ(buffered.ok(), r.buffered_ok) << r.text;
    // The kind is compared for the text road only; for the held road the row just tells whether it
    // reads.
    if (!direct) {
      EXPECT_EQ(direct.error().kind, r.kind) << r.text;
    }
  }
  EXPECT_EQ(read_json<MediaNameFormat>(R"("dive_bar")").error().message,
            "unknown variant `dive_bar`, expected one of `ARTIST_TITLE`, `TITLE_ARTIST`, "
            "`CREATOR_TRACK_ARTIST_TITLE`, `DIVE_BAR`");
}

TEST(KaraokeMarkers, Cleaning) {
  struct Row {
    std::string in;
    std::string out;
  };
  // Matching minds case, so KARAOKE stays. In "Title_Karaoke_Version" the word Karaoke goes first
  // and both underscores then turn into spaces, which leaves two. Repeated dashes are joined in
  // one pass, so "A - - - B" keeps two. Trimming comes before NUL removal: " \0 B" loses its first
  // space, then the NUL, and the space before B remains. The lengths given keep the NULs in the
  // literals.
  const Row rows[] = {
      {"", ""},
      {"  Title  ", "Title"},
      {"Title (Karaoke Version)", "Title"},
      {"Title [Instrumental]", "Title"},
      {"Title(Karaoke)", "Title"},
      {"Title (Karaoke]", "Title"},
      {"Title Karaoke)", "Title"},
      {"Title (Acoustic Video)", "Title"},
      {"Melody cover lyrics", ""},
      {"Lyrics Video", ""},
      // Only words of their own, in any script, or bracketed ones are markers.
      {"Discover", "Discover"},
      {"Recovery", "Recovery"},
      {"Cover2", "Cover2"},
      {"2Cover", "2Cover"},
      {"D\u00e9cover", "D\u00e9cover"},
      {"\u041a\u0430raoke", "\u041a\u0430raoke"},
      {"Karaoke\u00e9", "Karaoke\u00e9"},
      {"(Karaoke)s", "s"},
      {"Karaoke Versions", "Versions"},
      {"KARAOKE", "KARAOKE"},
      // Marker spaces and trimming are Unicode white space.
      {"Title (Karaoke\u2003Version)", "Title"},
      {"Title\u00a0Karaoke\u3000", "Title"},
      // An underscore is no space while markers are matched.
      {"Title_Karaoke_Version", "Title  Version"},
      {"Artist - - Name", "Artist - Name"},
      {"A - - - B", "A - - B"},
      {std::string("A\0B", 3), "AB"},
      {std::string(" \0 B", 4), " B"},
  };
  for (const auto& r : rows) EXPECT_EQ(strip_karaoke_markers(r.in), r.out) << r.in;
}
