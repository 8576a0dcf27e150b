/*
 * Checks the view records that the session messages carry, apart from any envelope. Sample values
 * are written and read back against their fixed texts. The same texts are then damaged in one
 * place, by dropping, renaming or changing a member, to show which members are required and which
 * error a bad one gives.
 */
#include <gtest/gtest.h>

#include "kovira/protocol/views.hpp"
#include "protocol_test_support.hpp"

using namespace kovira::protocol;
using namespace proto_test;
using kovira::codec::to_json;
using K = kovira::json::ErrorKind;

TEST(ProtocolViews, RoundTrips) {
  // The extra "{}" is another text for the same value: the four members are optional, so an empty
  // object reads as an empty record.
  expect_trips<PlaylistSongs>(
      {{{}, R"({"currentSong":null,"nextSong":null,"upcomingSongs":null,"lastSong":null})", {"{}"}},
       {playlist_songs(), kPlaylistSongs}},
      "PlaylistSongs");
  expect_trips<PlaylistView>({{playlist_view(), kPlaylistView}, {empty_view(), kEmptyView}},
                             "PlaylistView");
  expect_trips<StaffPlayerView>({{staff_player_view(), kStaffPlayerView}}, "StaffPlayerView");
  expect_trips<StaffPlayerSessionUpdate>({{session_update(), kSessionUpdate}},
                                         "StaffPlayerSessionUpdate");
  expect_trips<NewSessionData>(
      {{{uuid(kIdB), session_update()},
        R"({"prevId":")" + kIdB + R"(","session":)" + kSessionUpdate + "}"}},
      "NewSessionData");
  expect_trips<StaffPlaylistUpdate>(
      {{{uuid(kIdA), playlist_view()},
        R"({"sessionId":")" + kIdA + R"(","playlist":)" + kPlaylistView + "}"}},
      "StaffPlaylistUpdate");
  expect_trips<SessionPlayerOptionsUpdate>(
      {{{uuid(kIdA), player_options()},
        R"({"sessionId":")" + kIdA + R"(","options":)" + kPlayerOptions + "}"}},
      "SessionPlayerOptionsUpdate");
  // The additional text swaps the two keys, as their order must not matter when reading.
  expect_trips<PlayerNewSession>(
      {{{"WXYZ", player_options()},
        R"({"sessionCode":"WXYZ","options":)" + kPlayerOptions + "}",
        {R"({"options":)" + kPlayerOptions + R"(,"sessionCode":"WXYZ"})"}}},
      "PlayerNewSession");
  expect_trips<GuestSessionView>({{guest_view(), kGuestView}}, "GuestSessionView");
  expect_trips<GuestPlaylistUpdate>(
      {{{playlist_songs(), kovira::PlayState::Loading},
        R"({"songs":)" + kPlaylistSongs + R"(,"playState":"loading"})"}},
      "GuestPlaylistUpdate");
}

TEST(ProtocolViews, ReadingRules) {
  // The staff view without one member at a time.
  auto view_without = [](const std::string& key) {
    // Parses the sample again on each call, so removing a member never affects another row. The
    // members are taken by reference; erasing from a copy would leave the text unchanged.
    auto v = kovira::json::parse(kStaffPlayerView);
    auto& members = v->object();
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
    return kovira::json::to_text(*v);
  };
  // The session id and current song may be absent, the player id and last activity may not. The
  // array holds 3 of the 12 elements and fails on length.
  expect_reads<StaffPlayerView>(
      {
          {view_without("sessionId")},
          {view_without("currentSong")},
          {view_without("playerId"), Road::both, K::MissingKey, "missing field `playerId`"},
          {view_without("lastActive"), Road::both, K::MissingKey, "missing field `lastActive`"},
          {"[" + kPlayerOptions + R"(,"ABCD","LOC"])", Road::both, K::WrongLength,
           "struct StaffPlayerView with 12 elements"},
      },
      "StaffPlayerView");
  std::string renamed = kStaffPlayerView;
  // The count 12 is the length of the key with its quotes. PlayerState spells this member
  // lastActiveS, but here that is an unknown key, so lastActive counts as missing.
  renamed.replace(renamed.find("\"lastActive\""), 12, "\"lastActiveS\"");
  auto r = read_on<StaffPlayerView>(Road::held, renamed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing field `lastActive`");

  std::string crowded = kSessionUpdate;
  // 300 does not fit the 8-bit player count, whose largest value is 255.
  crowded.replace(crowded.find("\"connectedPlayers\":1"), 20, "\"connectedPlayers\":300");
  std::string odd_mode = kSessionUpdate;
  odd_mode.replace(odd_mode.find("\"sessionMode\":\"std\""), 19, "\"sessionMode\":\"karaoke\"");
  std::string no_guests = kSessionUpdate;
  no_guests.replace(no_guests.find("\"guests\""), 8, "\"guestz\"");
  expect_reads<StaffPlayerSessionUpdate>(
      {
          {crowded, Road::both, K::OutOfRange, "expected u8"},
          {odd_mode, Road::both, K::UnknownTag, "unknown variant `karaoke`"},
      },
      "StaffPlayerSessionUpdate");
  // The damaged update sits one level down, and its missing guests member must still be the error
  // reported.
  expect_reads<NewSessionData>({{R"({"prevId":")" + kIdB + R"(","session":)" + no_guests + "}",
                                 Road::both, K::MissingKey, "missing field `guests`"}},
                               "NewSessionData");
  // An array is a valid spelling of the songs record, but it needs four elements, so one song
  // gives a wrong length and not a wrong type.
  expect_reads<GuestPlaylistUpdate>(
      {{R"({"songs":[)" + kRequestedSong + R"(],"playState":"idle"})", Road::both, K::WrongLength}},
      "GuestPlaylistUpdate");
  expect_reads<GuestSessionView>(
      {{R"({"name":"n","volume":1,"playState":"idle","mode":"std","acceptsMessages":false})"},
       {R"({"name":"n","volume":1,"playState":"Idle","mode":"std","acceptsMessages":false})",
        Road::both, K::UnknownTag}},
      "GuestSessionView");
  // Empty text, an empty list and zeros are still written out; none of them is treated as absent.
  EXPECT_EQ(to_json(PlaylistView{uuid(kIdA), "", {}, 0, 0}),
            R"({"id":")" + kIdA + R"(","name":"","songs":[],"idx":0,"lastUpdated":0})");
}
