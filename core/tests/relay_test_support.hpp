#pragma once
// Fixtures of the cloud relay codec tests: relay replies read from the frame's
// text, and the records that the replies carry, with their texts written out.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec_test_support.hpp"
#include "kovira/codec/codec.hpp"
#include "kovira/json/source.hpp"
#include "kovira/protocol/session.hpp"
#include "kovira/relay/messages.hpp"

namespace relay_test {

using namespace codec_test;

// Reads a reply as the relay connection does: from a text reader standing at the
// value, which must then stand at the end.
inline kovira::json::Result<kovira::protocol::ResponseActions> reply(const std::string& text) {
  kovira::json::TextSource src(text);
  auto r = kovira::relay::read_response_actions(src);
  if (!r) return r;
  auto end = src.finish();
  if (!end) return std::move(end).error();
  return r;
}

// A reply text, and how its read ends: none for success, else the error kind.
struct Case {
  std::string text;
  std::optional<ErrorKind> error = std::nullopt;
};

// Checks that every case reads or fails as it says, with the reader given.
template <class Read>
void expect_outcomes(const std::vector<Case>& cases, Read read) {
  for (const auto& c : cases) {
    auto r = read(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << " -> " << r.error().to_string();
    } else if (r) {
      ADD_FAILURE() << c.text << " read as " << kovira::codec::debug(*r);
    } else {
      EXPECT_EQ(r.error().kind, *c.error) << c.text << " -> " << r.error().to_string();
    }
  }
}

inline void expect_replies(const std::vector<Case>& cases) {
  expect_outcomes(cases, reply);
}

// A reply text and the value it reads as.
struct Decoded {
  std::string text;
  kovira::protocol::ResponseActions value;
};

inline void expect_decoded(const std::vector<Decoded>& rows) {
  for (const auto& row : rows) {
    auto r = reply(row.text);
    ASSERT_TRUE(r) << row.text << " -> " << r.error().to_string();
    EXPECT_TRUE(*r == row.value) << row.text << " -> " << kovira::codec::debug(*r);
  }
}

// The value of a payload inside a role reply of the given kind.
inline std::string in_reply(const std::string& kind, const std::string& type,
                            const std::string& payload) {
  return R"({"kind":")" + kind + R"(","type":")" + type + R"(","payload":)" + payload + "}";
}

// ---------------------------------------------------------------------------
// Records that the replies carry

// A staff player view with its seven required members only.
inline kovira::protocol::StaffPlayerView player_view() {
  kovira::protocol::StaffPlayerView v;
  v.options = player_options();
  v.join_code = "ABCD";
  v.location_code = "LOC";
  v.volume = 80;
  v.play_state = kovira::PlayState::Playing;
  v.player_id = "p1";
  v.last_active = 5;
  return v;
}

// The members of that view, without the braces, so that cases can add keys.
inline const std::string kPlayerViewMembers =
    R"("options":)" + kPlayerOptions +
    R"(,"joinCode":"ABCD","locationCode":"LOC","volume":80,"playState":"playing",)"
    R"("playerId":"p1","lastActive":5)";
inline const std::string kPlayerView = "{" + kPlayerViewMembers + "}";

inline kovira::protocol::PlaylistView playlist() {
  return {uuid(kIdA), "Main", {requested_song()}, 0, 9};
}
inline const std::string kPlaylist =
    R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"Main","songs":[)" + kRequestedSong +
    R"(],"idx":0,"lastUpdated":9})";

inline kovira::Guest guest() {
  return {uuid(kIdB), "ann", 1, 2, 3, 4, 5};
}
inline const std::string kGuest =
    R"({"id":"a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8","name":"ann","createdAtS":1,)"
    R"("lastSongRequestS":2,"lastSangAtS":3,"requestCount":4,"singCount":5})";

inline kovira::protocol::StaffPlayerSessionUpdate session() {
  return {
      player_view(), playlist(), playlist(), kovira::PlaylistMode::Random, kovira::SessionMode::Std,
      {guest()},     1};
}
// Its members without the braces, "connectedPlayers" last.
inline const std::string kSessionMembers =
    R"("playerState":)" + kPlayerView + R"(,"playlist":)" + kPlaylist + R"(,"requestedSongs":)" +
    kPlaylist + R"(,"playlistMode":"random","sessionMode":"std","guests":[)" + kGuest +
    R"(],"connectedPlayers":1)";
inline const std::string kSession = "{" + kSessionMembers + "}";

// A player state with its ten required members only.
inline kovira::PlayerState short_player_state() {
  kovira::PlayerState s;
  s.last_active_s = 5;
  s.options = player_options();
  s.join_code = "ABCD";
  s.volume = 80;
  s.play_state = kovira::PlayState::Ready;
  s.is_logged_in = true;
  s.location_id = "loc";
  s.location_code = "LC";
  s.media_server = kovira::media_server::Local{"http://h"};
  return s;
}
inline const std::string kShortPlayerStateMembers =
    R"("lastActiveS":5,"options":)" + kPlayerOptions +
    R"(,"joinCode":"ABCD","volume":80,"playState":"ready","isLoading":false,"isLoggedIn":true,)"
    R"("locationId":"loc","locationCode":"LC","mediaServer":{"type":"local","url":"http://h"})";
inline const std::string kShortPlayerState = "{" + kShortPlayerStateMembers + "}";

}  // namespace relay_test

namespace relay_test {

// One tag of a role's replies: its text, its payload's text ("null" for a tag
// without data) and the reply it reads as.
struct TagRow {
  std::string tag;
  std::string payload;
  kovira::protocol::ResponseActions value;
};

// Each row reads alike with the tag first, with the payload first, and in the array
// form with the tag's text or its position (the row's index).
inline void expect_every_tag(const std::string& kind, const std::vector<TagRow>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const std::string k = "\"" + kind + "\"";
    const std::string t = "\"" + r.tag + "\"";
    const std::vector<std::string> texts = {
        "{\"kind\":" + k + ",\"type\":" + t + ",\"payload\":" + r.payload + "}",
        "{\"payload\":" + r.payload + ",\"type\":" + t + ",\"kind\":" + k + "}",
        "[" + k + "," + t + "," + r.payload + "]",
        "[" + k + "," + std::to_string(i) + "," + r.payload + "]",
    };
    for (const auto& text : texts) {
      auto got = reply(text);
      ASSERT_TRUE(got) << text << " -> " << got.error().to_string();
      EXPECT_TRUE(*got == r.value) << text << " -> " << kovira::codec::debug(*got);
    }
  }
}

// A record text and how its held read ends.
template <class T>
void expect_held(const std::vector<Case>& cases) {
  expect_outcomes(cases, [](const std::string& text) { return held<T>(text); });
}

}  // namespace relay_test
