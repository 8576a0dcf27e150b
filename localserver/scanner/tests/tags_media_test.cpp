// Copying a tag's frames into a scanned song.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovira/scanner/media_tags.hpp"

using namespace kovira;
using namespace kovira::scanner;

namespace {

// The description stays empty, so even a text frame whose identifier is a gain name cannot pass
// for a user text frame.
id3::Frame text(std::string id, std::string value) {
  return {std::move(id), {}, std::move(value)};
}

id3::Frame user(std::string description, std::string value) {
  return {"TXXX", std::move(description), std::move(value)};
}

// A song as the file name left it.
SongScanned named_song() {
  // Artist and title are filled in beforehand so that a row can tell a value left alone from one
  // overwritten by an empty text.
  SongScanned s;
  s.artist = "Name Artist";
  s.title = "Name Title";
  s.filename = "Name Artist - Name Title.mp3";
  s.media_type = media::Mp3{};
  return s;
}

}  // namespace

TEST(TagsMedia, FramesToMembers) {
  struct Row {
    const char* label;
    std::vector<id3::Frame> frames;
    std::string SongScanned::*member;
    std::string expected;
  };
  // Artist and title are trimmed, Unicode spaces included, and a text that is empty after trimming
  // leaves the earlier value. Album is copied untrimmed, but an empty one does not replace it
  // either. Replay gain differs: a later empty value does clear it. Its description must match in
  // case. A length is divided by 1000 and rounded down, so 215999 gives "215" and 999 gives "0";
  // text that is not a number is copied as it stands.
  const Row rows[] = {
      {"artist trimmed", {text("TPE1", "  Artist  ")}, &SongScanned::artist, "Artist"},
      {"artist unicode trim", {text("TPE1", "\u3000Artist\u00a0")}, &SongScanned::artist, "Artist"},
      {"artist of spaces", {text("TPE1", "   ")}, &SongScanned::artist, "Name Artist"},
      {"artist empty", {text("TPE1", "")}, &SongScanned::artist, "Name Artist"},
      {"title", {text("TIT2", " Title ")}, &SongScanned::title, "Title"},
      {"second title wins", {text("TIT2", "One"), text("TIT2", "Two")}, &SongScanned::title, "Two"},
      {"empty title after", {text("TIT2", "One"), text("TIT2", " ")}, &SongScanned::title, "One"},
      {"album untrimmed", {text("TALB", " Album ")}, &SongScanned::album, " Album "},
      {"empty album after", {text("TALB", "A"), text("TALB", "")}, &SongScanned::album, "A"},
      {"year", {text("TYER", "1999")}, &SongScanned::year, "1999"},
      {"recording time ignored", {text("TDRC", "1999-05-01")}, &SongScanned::year, ""},
      {"track", {text("TRCK", "3/12")}, &SongScanned::track, "3/12"},
      {"genre as written", {text("TCON", "(17)")}, &SongScanned::genre, "(17)"},
      // The length frame holds milliseconds; the song keeps whole seconds.
      {"length", {text("TLEN", "215000")}, &SongScanned::duration, "215"},
      {"length rounded down", {text("TLEN", "215999")}, &SongScanned::duration, "215"},
      {"length under a second", {text("TLEN", "999")}, &SongScanned::duration, "0"},
      {"length with plus", {text("TLEN", "+61000")}, &SongScanned::duration, "61"},
      {"length not a number", {text("TLEN", "3:35")}, &SongScanned::duration, "3:35"},
      {"length empty", {text("TLEN", "")}, &SongScanned::duration, ""},
      {"gain", {user("REPLAYGAIN_TRACK_GAIN", "-6.5 dB")}, &SongScanned::replay_gain, "-6.5 dB"},
      {"peak", {user("REPLAYGAIN_TRACK_PEAK", "0.98")}, &SongScanned::replay_peak, "0.98"},
      {"gain emptied",
       {user("REPLAYGAIN_TRACK_GAIN", "-6.5 dB"), user("REPLAYGAIN_TRACK_GAIN", "")},
       &SongScanned::replay_gain,
       ""},
      {"gain description case",
       {user("replaygain_track_gain", "-6.5 dB")},
       &SongScanned::replay_gain,
       ""},
      {"gain in a text frame", {text("REPLAYGAIN_TRACK_GAIN", "1")}, &SongScanned::replay_gain, ""},
  };
  for (const auto& r : rows) {
    // A fresh song for each row, so that no value from an earlier row can satisfy a later one.
    SongScanned song = named_song();
    id3::Tag tag;
    tag.version = 4;
    tag.frames = r.frames;
    read_media_tags(song, tag);
    // The row names the member to check through a pointer to member, so one loop serves all the
    // fields.
    EXPECT_EQ(song.*(r.member), r.expected) << r.label;
  }
}

TEST(TagsMedia, OtherMembersUntouched) {
  SongScanned song = named_song();
  song.path = "/music/a.mp3";
  song.hash = "abc";
  const SongScanned before = song;
  id3::Tag tag;
  // Each of these frames has an identifier or a description that maps to no member, so the whole
  // song must compare equal to the copy taken before the call.
  tag.frames = {text("APIC", ""), text("TPE2", "Band"), text("COMM", "c"), user("Other", "x")};
  read_media_tags(song, tag);
  EXPECT_EQ(song, before);
}
