/*
 * Tests the way a scanned file becomes a stored song. The scan record holds its values as texts,
 * taken from a parsed file name or set directly; building turns it into a stored song with a media
 * part, validation lists what is missing, and finishing fills empty names before it records that
 * list. Attaching a sidecar and building from row values lead to the same validation messages.
 * Message lists are compared whole, so their order counts as well as their words.
 */
#include "kovira/records/song_scanned.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace kovira;
using Messages = std::vector<std::string>;

namespace {

// The file name is the same for each kind, even Mp4; the Finish rows rely on it when a name falls
// back to "A - B.mp3".
SongMedia media_of(MediaType kind, std::uint32_t duration, bool with_sidecar) {
  SongMedia m{};
  m.path = "/music/A - B.mp3";
  m.filename = "A - B.mp3";
  m.hash = "h";
  m.duration = duration;
  m.media_type = std::move(kind);
  if (with_sidecar) {
    m.sidecar_path = "/music/A - B.cdg";
    m.sidecar_media_type = media::Cdg{};
  }
  return m;
}

SongStored song_of(std::string artist, std::string title, std::optional<SongMedia> media) {
  SongStored s{};
  s.artist_name = std::move(artist);
  s.title = std::move(title);
  s.media = std::move(media);
  return s;
}

}  // namespace

TEST(SongScanned, FromNameInfo) {
  SongScanned s = song_from_name_info(
      MediaNameInfo{media::Mp3{}, "Artist - Title.mp3", "Artist - Title", "Artist", "Title"});
  SongScanned expected;
  expected.artist = "Artist";
  expected.title = "Title";
  expected.filename = "Artist - Title.mp3";
  expected.media_type = media::Mp3{};
  EXPECT_EQ(s, expected);

  // A file name that gave no artist or title yields empty texts here; falling back to the file
  // name happens later, in finish_scanned_song.
  MediaNameInfo bare{media::Mp4{}, "x.mp4", "x", std::nullopt, std::nullopt};
  SongScanned empty = song_from_name_info(bare);
  EXPECT_EQ(empty.artist, "");
  EXPECT_EQ(empty.title, "");
}

TEST(SongScanned, DiagnosticForm) {
  SongScanned song;
  song.artist = "A";
  song.filename = "A - B.mp3";
  song.duration = "215";
  song.media_type = media::Mp3{};
  EXPECT_EQ(codec::debug(song),
            "SongScanned { artist: \"A\", title: \"\", "
            "album: \"\", year: \"\", track: \"\", "
            "genre: \"\", path: \"\", filename: \"A - "
            "B.mp3\", hash: \"\", replay_gain: \"\", "
            "replay_peak: \"\", duration: \"215\", "
            "media_type: Mp3, title_artist: None, "
            "title_title: None }");
}

TEST(SongScanned, BuildStored) {
  SongScanned s;
  s.artist = "Artist";
  s.title = "Title";
  s.album = "Album";
  s.year = "1999";
  s.track = "3/12";
  s.genre = "Pop";
  s.path = "/m/Artist - Title.mp3";
  s.filename = "Artist - Title.mp3";
  s.hash = "abc";
  s.replay_gain = "";
  s.replay_peak = "0.98";
  s.duration = "215";
  s.media_type = media::Mp3{};
  s.title_title = "Alt Title";

  SongMedia m{};
  m.path = "/m/Artist - Title.mp3";
  m.filename = "Artist - Title.mp3";
  m.hash = "abc";
  m.replay_gain = "";
  m.replay_peak = "0.98";
  m.duration = 215;
  m.media_type = media::Mp3{};
  SongStored expected{};
  expected.artist_name = "Artist";
  expected.title = "Title";
  expected.album = "Album";
  expected.year = "1999";
  expected.track = "3/12";
  expected.genre = "Pop";
  expected.alt_title = "Alt Title";
  expected.media = m;
  EXPECT_EQ(build_scanned_song(s), expected);
}

TEST(SongScanned, DurationTexts) {
  struct Row {
    const char* text;
    std::uint32_t seconds;
  };
  // The whole text must be decimal digits, with an optional leading plus sign, and fit 32 bits;
  // otherwise the duration is 0. So "3:35" gives neither 3 nor 215 seconds, and one past
  // 4294967295 gives 0, not the largest value.
  const Row rows[] = {
      {"215", 215},
      {"+215", 215},
      {"3:35", 0},
      {"-5", 0},
      {"", 0},
      {"+", 0},
      {"4294967295", 4294967295u},
      {"4294967296", 0},
      {" 215", 0},
      {"99999999999999999999999", 0},
  };
  for (const auto& r : rows) {
    SongScanned s;
    s.duration = r.text;
    // The media part is read unchecked, so it must exist even when the scan record holds only a
    // duration.
    EXPECT_EQ(build_scanned_song(s).media->duration, r.seconds) << r.text;
  }
}

TEST(SongScanned, Check) {
  struct Row {
    const char* label;
    SongStored song;
    Messages messages;
  };
  SongStored alt_marker = song_of("Artist", "T", media_of(media::Mp4{}, 10, false));
  // An added marker still counts as the same artist, while "artist" against "Artist" is reported,
  // because case matters in the comparison.
  alt_marker.alt_artist = "Artist (Karaoke)";
  SongStored alt_case = song_of("Artist", "T", media_of(media::Mp4{}, 10, false));
  alt_case.alt_artist = "artist";
  // Without media, the sidecar and duration are not asked about. With it, a duration of 0 counts
  // as missing, and Mp3 needs a sidecar while Mp4 and ZipUnchecked do not.
  const Row rows[] = {
      {"no media", song_of("A", "T", std::nullopt), {"missing media"}},
      {"nothing",
       song_of("", "", std::nullopt),
       {"missing media", "missing artist", "missing title"}},
      {"mp3 alone",
       song_of("A", "T", media_of(media::Mp3{}, 0, false)),
       {"missing sidecar", "missing duration"}},
      {"mp3 paired", song_of("A", "T", media_of(media::Mp3{}, 200, true)), {}},
      {"mp4 without duration",
       song_of("A", "T", media_of(media::Mp4{}, 0, false)),
       {"missing duration"}},
      {"zip without sidecar", song_of("A", "T", media_of(media::ZipUnchecked{}, 5, false)), {}},
      {"alt artist with a marker", alt_marker, {}},
      {"alt artist in another case", alt_case, {"alt artist and artist do not match"}},
  };
  for (const auto& r : rows) EXPECT_EQ(validate_song_record(r.song), r.messages) << r.label;
}

TEST(SongScanned, Finish) {
  struct Row {
    const char* label;
    SongStored song;
    std::string artist;
    std::string title;
    std::optional<Messages> annotations;
  };
  // Both the alternatives and the media's file name are present here, so this row shows that the
  // alternatives win.
  SongStored from_alt = song_of("", "", media_of(media::Mp4{}, 10, false));
  from_alt.alt_artist = "Alt Artist";
  from_alt.alt_title = "Alt Title";
  // Names are filled before the check, so a song repaired this way has no annotations. The file
  // name is used whole, extension included. With no media or alternatives there is nothing to fill
  // from, so the names stay empty and are reported.
  const Row rows[] = {
      {"sound song", song_of("A", "T", media_of(media::Mp4{}, 10, false)), "A", "T", std::nullopt},
      {"from the file name", song_of("", "", media_of(media::Mp4{}, 10, false)), "A - B.mp3",
       "A - B.mp3", std::nullopt},
      {"from the alternatives", from_alt, "Alt Artist", "Alt Title", std::nullopt},
      {"no media", song_of("", "", std::nullopt), "", "",
       Messages{"missing media", "missing artist", "missing title"}},
      {"mp3 waiting", song_of("A", "T", media_of(media::Mp3{}, 10, false)), "A", "T",
       Messages{"missing sidecar"}},
  };
  for (const auto& r : rows) {
    SongStored s = r.song;
    finish_scanned_song(s);
    EXPECT_EQ(s.artist_name, r.artist) << r.label;
    EXPECT_EQ(s.title, r.title) << r.label;
    EXPECT_EQ(s.annotations, r.annotations) << r.label;
  }
}

TEST(SongScanned, AttachSidecar) {
  SongStored bare = song_of("A", "T", std::nullopt);
  // With no media yet, a placeholder of type Other with an empty path is made to hold the sidecar;
  // it has no duration, hence the one message below.
  attach_to_pending_media(bare, "/m/A - T.cdg", std::nullopt, media::Cdg{});
  ASSERT_TRUE(bare.media);
  EXPECT_EQ(bare.media->media_type, MediaType(media::Other{}));
  EXPECT_EQ(bare.media->path, "");
  EXPECT_EQ(bare.media->sidecar_path, std::optional<std::string>("/m/A - T.cdg"));
  EXPECT_EQ(bare.media->sidecar_filename, std::nullopt);
  EXPECT_EQ(validate_song_record(bare), Messages{"missing duration"});

  SongStored paired = song_of("A", "T", media_of(media::Mp3{}, 10, true));
  paired.media->sidecar_filename = "old.cdg";
  // Existing media keeps its path while the old sidecar's path and name are replaced.
  attach_to_pending_media(paired, "/n/A - T.cdg", "A - T.cdg", media::Cdg{});
  EXPECT_EQ(paired.media->path, "/music/A - B.mp3");
  EXPECT_EQ(paired.media->sidecar_path, std::optional<std::string>("/n/A - T.cdg"));
  EXPECT_EQ(paired.media->sidecar_filename, std::optional<std::string>("A - T.cdg"));
  EXPECT_EQ(paired.media->sidecar_media_type, std::optional<MediaType>(media::Cdg{}));
}

TEST(SongScanned, RecordFromRows) {
  SongStored sound = build_song_record(7, "T", "t", "A", media_of(media::Mp4{}, 10, false),
                                       std::nullopt, std::string("A"));
  EXPECT_EQ(sound.id, 7u);
  EXPECT_EQ(sound.title_norm, "t");
  EXPECT_EQ(sound.alt_title, "");
  EXPECT_EQ(sound.alt_artist, "A");
  // A sound record gets an empty list here, whereas finish_scanned_song leaves the annotations
  // unset.
  EXPECT_EQ(sound.annotations, std::optional<Messages>(Messages{}));

  // The empty title is reported although the media has a file name, since this path does not fill
  // names in.
  SongStored poor = build_song_record(8, "", "", "A", media_of(media::Mp3{}, 0, false),
                                      std::nullopt, std::nullopt);
  EXPECT_EQ(poor.annotations, std::optional<Messages>(Messages{
                                  "missing sidecar", "missing duration", "missing title"}));
}
