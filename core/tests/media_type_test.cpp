/*
 * Checks the media kinds of songs: their JSON, database and diagnostic texts, the readers, the
 * classes of kinds and the result of pairing a media with a sidecar. Most tests run over
 * all_kinds, whose order is shared by the tables, so a row or column number is the kind's place in
 * that list. Held values may use the same numbers to name a kind. Adding or moving a kind
 * therefore means changing the list and the tables together.
 */
#include "kovira/records/media_type.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

using namespace kovira;
using codec::debug;
using codec::read_held;
using codec::read_json;
using codec::to_json;

namespace {

// One of each kind, in variant order; Ext holds "webm".
std::vector<MediaType> all_kinds() {
  // The order matters: rows are matched by index, and the held value 7 must name ZipMp3Cdg, the
  // eighth entry. With 13 entries the last position is 12.
  return {media::Cdg{},       media::Mp3{},          media::Mp4{},        media::Ass{},
          media::Lrc{},       media::ZipUnchecked{}, media::ZipUnknown{}, media::ZipMp3Cdg{},
          media::ZipMp3Ass{}, media::ZipMp3Lrc{},    media::Youtube{},    media::Other{},
          media::Ext{"webm"}};
}

}  // namespace

TEST(MediaType, TextForms) {
  struct Row {
    const char* json;
    const char* db;
    const char* diag;
  };
  const Row rows[] = {
      {"\"cdg\"", "cdg", "Cdg"},
      {"\"mp3\"", "mp3", "Mp3"},
      {"\"mp4\"", "mp4", "Mp4"},
      {"\"ass\"", "ass", "Ass"},
      {"\"lrc\"", "lrc", "Lrc"},
      {"\"zipUnchecked\"", "zip", "ZipUnchecked"},
      {"\"zipUnknown\"", "zip-unknown", "ZipUnknown"},
      {"\"zipMp3Cdg\"", "zip-mp3-cdg", "ZipMp3Cdg"},
      {"\"zipMp3Ass\"", "zip-mp3-ass", "ZipMp3Ass"},
      {"\"zipMp3Lrc\"", "zip-mp3-lrc", "ZipMp3Lrc"},
      {"\"youtube\"", "youtube", "Youtube"},
      {"\"other\"", "other", "Other"},
      {"{\"ext\":\"webm\"}", "webm", "Ext(\"webm\")"},
  };
  auto kinds = all_kinds();
  // JSON and database texts differ for the zip kinds, such as zipMp3Cdg and zip-mp3-cdg, so one
  // cannot be read in place of the other.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(to_json(kinds[i]), rows[i].json);
    EXPECT_EQ(media_type_display(kinds[i]), rows[i].db);
    EXPECT_EQ(debug(kinds[i]), rows[i].diag);
    auto back = read_json<MediaType>(rows[i].json);
    ASSERT_TRUE(back) << rows[i].json;
    EXPECT_EQ(*back, kinds[i]);
  }
}

TEST(MediaType, EveryKindSurvivesItsDatabaseText) {
  for (const auto& k : all_kinds()) {
    // Ext has no fixed text, it shows the extension it holds, so it is kept out of this round
    // trip.
    if (is<media::Ext>(k)) continue;
    EXPECT_EQ(media_type_from_text(media_type_display(k)), k) << media_type_display(k);
  }
  // "zip" is ZipUnchecked's text; the empty text is ZipUnknown.
  EXPECT_EQ(media_type_from_text("zip"), MediaType(media::ZipUnchecked{}));
  // Empty and absent are different: an empty text gives ZipUnknown, an absent one Other. Matching
  // minds case, so "MP3" is not Mp3 but an Ext holding those letters.
  EXPECT_EQ(media_type_from_text(""), MediaType(media::ZipUnknown{}));
  EXPECT_EQ(media_type_from_text("MP3"), MediaType(media::Ext{"MP3"}));
  EXPECT_EQ(media_type_from_opt_text(std::nullopt), MediaType(media::Other{}));
  EXPECT_EQ(media_type_from_opt_text(std::string("mp4")), MediaType(media::Mp4{}));
}

TEST(MediaType, Readers) {
  EXPECT_TRUE(read_json<MediaType>("{\"zipMp3Cdg\":null}"));
  // This is the database text of ZipMp3Cdg; the JSON reader knows only the JSON tags.
  auto unknown = read_json<MediaType>("\"zip-mp3-cdg\"");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, json::ErrorKind::UnknownTag);
  EXPECT_EQ(unknown.error().message,
            "unknown variant `zip-mp3-cdg`, expected one of `cdg`, `mp3`, `mp4`, `ass`, `lrc`, "
            "`zipUnchecked`, `zipUnknown`, `zipMp3Cdg`, `zipMp3Ass`, `zipMp3Lrc`, `youtube`, "
            "`other`, `ext`");
  // The ext tag needs a string with it, so the bare tag and a number are both refused, while a
  // plain kind such as mp3 may carry nothing but null.
  EXPECT_EQ(read_json<MediaType>("\"ext\"").error().kind, json::ErrorKind::WrongType);
  EXPECT_EQ(read_json<MediaType>("{\"ext\":5}").error().kind, json::ErrorKind::WrongType);
  EXPECT_EQ(read_json<MediaType>("{\"mp3\":\"x\"}").error().kind, json::ErrorKind::WrongType);
  // A held value may name the kind by its position.
  auto held = json::parse("7");
  EXPECT_EQ(*read_held<MediaType>(*held), MediaType(media::ZipMp3Cdg{}));
  // One past the last position, 12 for Ext. This is OutOfRange, and the text road below takes no
  // positions at all.
  auto far = json::parse("13");
  EXPECT_EQ(read_held<MediaType>(*far).error().kind, json::ErrorKind::OutOfRange);
  EXPECT_FALSE(read_json<MediaType>("7"));
}

TEST(MediaType, Classes) {
  // Each kind adds its name and a space, so the strings show membership and order at once. The
  // playable parts are the audio and video kinds together with the sidecar kinds.
  std::string av, side, part;
  for (const auto& k : all_kinds()) {
    if (is_audio_video_type(k)) av += debug(k) + " ";
    if (is_sidecar_type(k)) side += debug(k) + " ";
    if (is_playable_part_type(k)) part += debug(k) + " ";
  }
  EXPECT_EQ(av, "Mp3 Mp4 ");
  EXPECT_EQ(side, "Cdg Ass Lrc ");
  EXPECT_EQ(part, "Cdg Mp3 Mp4 Ass Lrc ");
}

TEST(MediaType, PairClassification) {
  // Rows: media; columns: sidecar; both in variant order (ext last).
  // U unsupported, Z zipUnchecked, C zipMp3Cdg, S stream, K unknown, M mp3cdg, 4 mp4.
  const char* table[] = {
      "UMUUUUUCUUUUU",  // cdg
      "MUUUUUUCUUUUU",  // mp3
      "UUUUUUUCUUU4U",  // mp4
      "UUUUUUUCUUUUU",  // ass
      "UUUUUUUCUUUUU",  // lrc
      "UUUUUZZCUUZZZ",  // zipUnchecked
      "UUUUUZZCUUZZZ",  // zipUnknown
      "CCCCCCCCCCCCC",  // zipMp3Cdg
      "UUUUUUUCUUUUU",  // zipMp3Ass
      "UUUUUUUCUUUUU",  // zipMp3Lrc
      "UUUUUZZCUUSSS",  // youtube
      "UU4UUZZCUUSKK",  // other
      "UUUUUZZCUUSKK",  // ext
  };
  // Turns a result into its table letter. Kinds that a pair must not give, such as NoMedia, become
  // '?', which is nowhere in the table and so fails the comparison.
  auto letter = [](SongMediaKind k) {
    switch (k) {
      case SongMediaKind::Unsupported:
        return 'U';
      case SongMediaKind::ZipUnchecked:
        return 'Z';
      case SongMediaKind::ZipMp3Cdg:
        return 'C';
      case SongMediaKind::Stream:
        return 'S';
      case SongMediaKind::Unknown:
        return 'K';
      case SongMediaKind::Mp3Cdg:
        return 'M';
      case SongMediaKind::Mp4:
        return '4';
      default:
        return '?';
    }
  };
  auto kinds = all_kinds();
  // Cdg with Mp3 reads table[0][1], an M, and Mp3 with Cdg reads table[1][0], also an M. The whole
  // table is symmetric, so swapping the two sides must not change the result. ZipMp3Cdg on either
  // side gives C whatever the other is.
  for (std::size_t m = 0; m < kinds.size(); ++m)
    for (std::size_t s = 0; s < kinds.size(); ++s)
      EXPECT_EQ(letter(media_pair_kind(kinds[m], kinds[s])), table[m][s])
          << debug(kinds[m]) << " + " << debug(kinds[s]);
}

TEST(SongMediaKind, SyncTextIsLowerCase) {
  EXPECT_EQ(to_json(SongMediaKind::Mp3Cdg), "\"mp3cdg\"");
  EXPECT_EQ(to_json(SongMediaKind::ZipUnchecked), "\"zipunchecked\"");
  EXPECT_EQ(to_json(SongMediaKind::NoMedia), "\"nomedia\"");
  EXPECT_EQ(debug(SongMediaKind::NoMedia), "NoMedia");
  EXPECT_EQ(*read_json<SongMediaKind>("\"unknown\""), SongMediaKind::Unknown);
  // Fails the build, not the test run, if the enum grows beyond one byte.
  static_assert(sizeof(SongMediaKind) == 1);
}
