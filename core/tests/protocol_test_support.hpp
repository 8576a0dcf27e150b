#pragma once
// Shared helpers of the session protocol tests: reading on either road, and
// tables of read cases and round trips.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec_test_support.hpp"
#include "kovira/codec/codec.hpp"
#include "kovira/records/player_options.hpp"
#include "kovira/records/song.hpp"

namespace proto_test {

using namespace codec_test;

}  // namespace proto_test

namespace proto_test {

// One tag of a vocabulary: the value, its tag, and its payload's text ("" for a
// variant without data).
template <class V>
struct TagRow {
  V value;
  std::string tag;
  std::string payload = {};
  // The payload is optional: without it the variant reads as holding none.
  bool optional_payload = false;
};

// Checks every row of a vocabulary inside its "kind" envelope: written with "kind"
// first and no payload key for a variant without data; read back on both roads
// from that text, from the payload before the tag with "kind" last, from the array
// form, and (where the vocabulary takes one) from a position in place of the tag;
// without its payload a variant with data fails and one without reads.
template <class Env, class V, class Wrap>
void check_vocabulary(const std::string& kind, const std::vector<TagRow<V>>& rows, Wrap wrap,
                      bool positions_in_objects) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const Env env = wrap(r.value);
    const bool data = !r.payload.empty();
    const std::string tag = "\"" + r.tag + "\"";
    const std::string payload = data ? r.payload : "null";
    const std::string written = "{\"kind\":\"" + kind + "\",\"type\":" + tag +
                                (data ? ",\"payload\":" + r.payload : "") + "}";
    EXPECT_EQ(kovira::codec::to_json(env), written);
    const std::string pos = std::to_string(i);
    std::vector<std::string> reads = {
        written,
        "{\"payload\":" + payload + ",\"type\":" + tag + ",\"kind\":\"" + kind + "\"}",
        "[\"" + kind + "\"," + tag + "," + payload + "]",
        "[\"" + kind + "\"," + pos + "," + payload + "]",
    };
    const std::string positioned =
        "{\"kind\":\"" + kind + "\",\"type\":" + pos + ",\"payload\":" + payload + "}";
    if (positions_in_objects) reads.push_back(positioned);
    for (const auto& text : reads) {
      for (Road road : {Road::text, Road::held}) {
        auto got = read_on<Env>(road, text);
        ASSERT_TRUE(got) << road_name(road) << ": " << text << " -> " << got.error().to_string();
        EXPECT_TRUE(*got == env) << road_name(road) << ": " << text;
      }
    }
    if (!positions_in_objects) {
      auto got = read_on<Env>(Road::held, positioned);
      EXPECT_FALSE(got) << positioned;
    }
    // The vocabulary alone, read from text, takes no position.
    auto direct = kovira::codec::read_json<V>("{\"type\":" + pos + ",\"payload\":" + payload + "}");
    EXPECT_FALSE(direct) << r.tag;
    const std::string bare = "{\"type\":" + tag + ",\"kind\":\"" + kind + "\"}";
    auto without = read_on<Env>(Road::text, bare);
    if (data && !r.optional_payload) {
      ASSERT_FALSE(without) << bare;
      EXPECT_EQ(without.error().message, "missing field `payload`") << bare;
    } else {
      EXPECT_TRUE(without) << bare;
    }
  }
}

}  // namespace proto_test

#include "kovira/protocol/views.hpp"

namespace proto_test {

// Session views and their texts.
inline kovira::protocol::PlaylistView playlist_view() {
  return {uuid(kIdA), "Main", {requested_song()}, 0, 9};
}
inline const std::string kPlaylistView = R"({"id":")" + kIdA + R"(","name":"Main","songs":[)" +
                                         kRequestedSong + R"(],"idx":0,"lastUpdated":9})";

inline kovira::protocol::PlaylistView empty_view() {
  return {uuid(kIdB), "Requests", {}, 0, 0};
}
inline const std::string kEmptyView =
    R"({"id":")" + kIdB + R"(","name":"Requests","songs":[],"idx":0,"lastUpdated":0})";

inline kovira::protocol::StaffPlayerView staff_player_view() {
  kovira::protocol::StaffPlayerView v;
  v.options = player_options();
  v.join_code = "ABCD";
  v.location_code = "LOC";
  v.volume = 80;
  v.play_state = kovira::PlayState::Playing;
  v.session_id = uuid(kIdA);
  v.player_id = "p1";
  v.last_active = 5;
  v.current_song = requested_song();
  return v;
}
inline const std::string kStaffPlayerView =
    R"({"options":)" + kPlayerOptions +
    R"(,"joinCode":"ABCD","locationCode":"LOC","volume":80,"playState":"playing","sessionId":")" +
    kIdA + R"(","playerId":"p1","lastActive":5,"currentSong":)" + kRequestedSong +
    R"(,"nextSong":null,"upcomingSongs":null,"lastSong":null})";

inline kovira::protocol::StaffPlayerSessionUpdate session_update() {
  return {staff_player_view(),
          playlist_view(),
          empty_view(),
          kovira::PlaylistMode::Random,
          kovira::SessionMode::Std,
          {{uuid(kIdB), "ann", 1, 2, 3, 4, 5}},
          1};
}
inline const std::string kSessionUpdate =
    R"({"playerState":)" + kStaffPlayerView + R"(,"playlist":)" + kPlaylistView +
    R"(,"requestedSongs":)" + kEmptyView +
    R"(,"playlistMode":"random","sessionMode":"std","guests":[{"id":")" + kIdB +
    R"(","name":"ann","createdAtS":1,"lastSongRequestS":2,"lastSangAtS":3,"requestCount":4,)"
    R"("singCount":5}],"connectedPlayers":1})";

inline kovira::protocol::GuestSessionView guest_view() {
  return {std::nullopt,
          "Friday",
          30,
          kovira::PlayState::Paused,
          kovira::SessionMode::RequestOnly,
          true,
          std::nullopt,
          requested_song()};
}
inline const std::string kGuestView =
    R"({"id":null,"name":"Friday","volume":30,"playState":"paused","mode":"requestOnly",)"
    R"("acceptsMessages":true,"currentSong":null,"nextSong":)" +
    kRequestedSong + "}";

inline kovira::protocol::PlaylistSongs playlist_songs() {
  return {requested_song(), std::nullopt, std::vector<kovira::RequestedSong>{requested_song()},
          std::nullopt};
}
inline const std::string kPlaylistSongs = R"({"currentSong":)" + kRequestedSong +
                                          R"(,"nextSong":null,"upcomingSongs":[)" + kRequestedSong +
                                          R"(],"lastSong":null})";

inline kovira::PlayerState player_state() {
  kovira::PlayerState s;
  s.last_active_s = 5;
  s.options = player_options();
  s.join_code = "ABCD";
  s.volume = 80;
  s.play_state = kovira::PlayState::Ready;
  s.session_id = uuid(kIdA);
  s.is_logged_in = true;
  s.login_token = "login-token-4";
  s.location_id = "loc";
  s.location_code = "LC";
  s.player_id = "p1";
  s.media_server = kovira::media_server::Local{"http://h"};
  return s;
}
inline const std::string kPlayerState =
    R"({"lastActiveS":5,"options":)" + kPlayerOptions +
    R"(,"joinCode":"ABCD","volume":80,"playState":"ready","currentSong":null,"nextSong":null,)"
    R"("upcomingSongs":null,"lastSong":null,"sessionId":")" +
    kIdA +
    R"(","isLoading":false,"isLoggedIn":true,"loginToken":"login-token-4","locationId":"loc",)"
    R"("locationCode":"LC","playerId":"p1","mediaServer":{"type":"local","url":"http://h"}})";

}  // namespace proto_test
