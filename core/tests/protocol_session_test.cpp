/*
 * Pins the JSON form of the two session envelopes, Actions and ResponseActions, in which kind
 * picks a vocabulary and type picks a tag inside it. The reply vocabularies go row by row through
 * check_vocabulary, which writes a value, compares the text and reads several spellings back.
 * Tables of single inputs then fix which spellings are refused and with which error, what a reply
 * looks like once written back, and how debug prints it.
 */
#include <gtest/gtest.h>

#include "kovira/protocol/session.hpp"
#include "protocol_test_support.hpp"

using namespace kovira::protocol;
using namespace proto_test;
using kovira::codec::debug;
using kovira::codec::to_json;
using K = kovira::json::ErrorKind;

namespace {

// Makes the wrapper that check_vocabulary applies to a row's value. It wraps twice, first in the
// alternative Alt that stands for the kind, then in ResponseActions, so with replies::Guest an
// Ok{} row becomes {"kind":"guest","type":"OK"}.
template <class Alt>
auto wrap_as() {
  return [](const auto& v) { return ResponseActions(Alt{v}); };
}

}  // namespace

// Positions count from 0 in the order guest, staff, player, viewer, so a held kind of 1 reads as
// staff and 4 is the first one out of range. An empty array reports the missing kind rather than a
// wrong length, while a bare string is a wrong type.
TEST(ProtocolSession, ActionsEnvelope) {
  expect_reads<Actions>(
      {
          {R"({"type":"PLAY","kind":"staff"})"},
          {R"({"kind":"guest","type":"PLAY"})"},
          // A position names the kind only in a held value.
          {R"({"kind":1,"type":"PLAY"})", Road::held},
          {R"({"kind":1,"type":"PLAY"})", Road::text, K::WrongType},
          {R"({"kind":4,"type":"PLAY"})", Road::held, K::OutOfRange, "variant index 0 <= i < 4"},
          {R"({"kind":"Staff","type":"PLAY"})", Road::both, K::UnknownTag,
           "unknown variant `Staff`, expected one of `guest`, `staff`, `player`, `viewer`"},
          {R"({"kind":"noop"})", Road::both, K::UnknownTag},
          {R"({"type":"PLAY"})", Road::both, K::MissingKey, "missing field `kind`"},
          {R"({"kind":"staff","kind":"staff","type":"PLAY"})", Road::both, K::RepeatedKey,
           "duplicate field `kind`"},
          {R"({"kind":"staff"})", Road::both, K::MissingKey, "missing field `type`"},
          {"[]", Road::both, K::MissingKey, "missing field `kind`"},
          {R"("staff")", Road::both, K::WrongType, "internally tagged enum Actions"},
          // One malformed member fails the whole envelope.
          {R"({"kind":"staff","type":"VOLUME","payload":[1]})", Road::both, K::WrongType},
      },
      "Actions");
  // The tag of one vocabulary is no tag of another.
  auto guest = read_on<Actions>(Road::text, R"({"kind":"guest","type":"REQUEST_SNAPSHOT"})");
  ASSERT_TRUE(guest);
  EXPECT_EQ(*guest, Actions(actions::Guest{guest::RequestSnapshot{}}));
  // Staff has only the plural REQUEST_SNAPSHOTS, so the tag a guest could use just above must fail
  // here.
  EXPECT_FALSE(read_on<Actions>(Road::text, R"({"kind":"staff","type":"REQUEST_SNAPSHOT"})"));
}

TEST(ProtocolSession, GuestReplies) {
  using namespace guest_reply;
  const std::string rs = kRequestedSong;
  // Row order matters, because check_vocabulary uses a row's index as the tag's position in the
  // array form. SEARCH_RESULT is row 12, so ["guest",12,payload] must read as SearchResult. The
  // closing false means that a position standing for the tag inside an object must be refused on
  // the held road.
  check_vocabulary<ResponseActions, GuestResponseAction>(
      "guest",
      {
          {Ok{}, "OK"},
          {Announcement{"hello"}, "ANNOUNCEMENT", "\"hello\""},
          {Error{"no"}, "ERROR", "\"no\""},
          {Status{guest_view()}, "STATUS", kGuestView},
          {UpdatePlayState{kovira::PlayState::Paused}, "UPDATE_PLAY_STATE", "\"paused\""},
          {Joined{guest_view()}, "JOINED", kGuestView},
          {SessionClosed{}, "SESSION_CLOSED"},
          {UpdatePlaylist{{}}, "UPDATE_PLAYLIST", "[]"},
          {UpdatePlaylistNextUp{requested_song()}, "UPDATE_PLAYLIST_NEXT_UP", rs},
          {UpdatePlaylistLastUp{requested_song()}, "UPDATE_PLAYLIST_LAST_UP", rs},
          {UpdatePlaylistNextSongs{{requested_song()}}, "UPDATE_PLAYLIST_NEXT_SONGS",
           "[" + rs + "]"},
          {UpdatePlaylistSongs{{playlist_songs(), kovira::PlayState::Idle}},
           "UPDATE_PLAYLIST_SONGS", R"({"songs":)" + kPlaylistSongs + R"(,"playState":"idle"})"},
          {SearchResult{{{{"i", 3, "t", "a"}}, "q"}}, "SEARCH_RESULT",
           R"({"songs":[{"index":"i","id":3,"title":"t","artist":"a"}],"query":"q"})"},
      },
      wrap_as<replies::Guest>(), false);
}

TEST(ProtocolSession, PlayerReplies) {
  using namespace player_reply;
  const std::string rs = kRequestedSong;
  // Some tags are shared with guests but carry another payload: UPDATE_PLAYLIST_SONGS holds the
  // song record directly here, whereas the guest form puts it under songs beside a playState.
  // VOLUME is row 10, so ["player",10,100] must read as Volume{100}.
  check_vocabulary<ResponseActions, PlayerResponseActions>(
      "player",
      {
          {Ok{}, "OK"},
          {Announcement{"a"}, "ANNOUNCEMENT", "\"a\""},
          {Joined{player_state()}, "JOINED", kPlayerState},
          {JoinError{"Session Join Failed"}, "JOIN_ERROR", "\"Session Join Failed\""},
          {NewSession{{"WXYZ", player_options()}}, "NEW_SESSION",
           R"({"sessionCode":"WXYZ","options":)" + kPlayerOptions + "}"},
          {Play{}, "PLAY"},
          {Pause{}, "PAUSE"},
          {Stop{}, "STOP"},
          {Next{}, "NEXT"},
          {SkipSongs{3}, "SKIP_SONGS", "3"},
          {Volume{100}, "VOLUME", "100"},
          {AddSong{requested_song()}, "ADD_SONG", rs},
          {AddSongNext{requested_song()}, "ADD_SONG_NEXT", rs},
          {UpdatePlaylist{{requested_song()}}, "UPDATE_PLAYLIST", "[" + rs + "]"},
          {UpdatePlaylistLastUp{requested_song()}, "UPDATE_PLAYLIST_LAST_UP", rs},
          {UpdatePlaylistSongs{playlist_songs()}, "UPDATE_PLAYLIST_SONGS", kPlaylistSongs},
          {UpdateState{player_state()}, "UPDATE_STATE", kPlayerState},
          {UpdateSettings{player_options()}, "UPDATE_SETTINGS", kPlayerOptions},
      },
      wrap_as<replies::Player>(), false);
}

TEST(ProtocolSession, StaffAndViewerReplies) {
  using namespace staff_reply;
  // JOINED_STAFF and JOINED_KVR take the same members, so one text serves both rows and only the
  // tag tells them apart.
  const std::string joined = R"({"id":")" + kIdB + R"(","sessions":[)" + kSessionUpdate + "]}";
  const std::string playlist_update =
      R"({"sessionId":")" + kIdA + R"(","playlist":)" + kPlaylistView + "}";
  // CONNECTION_CLOSED has an optional payload: its empty value is still written as "payload":null,
  // unlike OK, which has no payload key, and the true flag lets it read without that key. The
  // other rows with data must then fail with a missing payload.
  check_vocabulary<ResponseActions, StaffResponseAction>(
      "staff",
      {
          {Ok{}, "OK"},
          {Pong{}, "PONG"},
          {JoinedStaff{uuid(kIdB), {session_update()}}, "JOINED_STAFF", joined},
          {JoinStaffError{"bad"}, "JOIN_STAFF_ERROR", "\"bad\""},
          {JoinedKvr{uuid(kIdB), {session_update()}}, "JOINED_KVR", joined},
          {JoinKvrError{"connection failed"}, "JOIN_KVR_ERROR", "\"connection failed\""},
          {ConnectionClosed{}, "CONNECTION_CLOSED", "null", true},
          {UpdatePlayerView{staff_player_view()}, "UPDATE_PLAYER_VIEW", kStaffPlayerView},
          {UpdateSessionRequestList{{uuid(kIdA), playlist_view()}}, "UPDATE_SESSION_REQUEST_LIST",
           playlist_update},
          {UpdateSessionPlaylist{{uuid(kIdA), playlist_view()}}, "UPDATE_SESSION_PLAYLIST",
           playlist_update},
          {PlayerSessionUpdate{session_update()}, "PLAYER_SESSION_UPDATE", kSessionUpdate},
          {UpdatePlayerOptions{{uuid(kIdA), player_options()}}, "UPDATE_PLAYER_OPTIONS",
           R"({"sessionId":")" + kIdA + R"(","options":)" + kPlayerOptions + "}"},
          {NewSession{{uuid(kIdB), session_update()}}, "NEW_SESSION",
           R"({"prevId":")" + kIdB + R"(","session":)" + kSessionUpdate + "}"},
          {UpdateAllSessions{{}}, "UPDATE_ALL_SESSIONS", "[]"},
      },
      wrap_as<replies::Staff>(), false);
  // Viewer replies have a single tag, so its only position is 0, as in ["viewer",0,payload].
  check_vocabulary<ResponseActions, ViewerResponseActions>(
      "viewer",
      {{viewer_reply::State{{uuid(kIdA), "http://q", playlist_songs()}}, "STATE",
        R"({"sessionId":")" + kIdA + R"(","qrUrl":"http://q","playlistSongs":)" + kPlaylistSongs +
            "}"}},
      wrap_as<replies::Viewer>(), false);
}

// Replies are stricter about the kind than Actions: a number is a wrong type on both roads. Arrays
// need their exact length, so ["failedJoin"] fails although an object may leave reason out. A tag
// without data may also be spelt as a one-key object holding null or {}, yet "payload":{} beside a
// plain "OK" is refused.
TEST(ProtocolSession, ReplyReadingRules) {
  const std::string kinds =
      "expected one of `noop`, `failedJoin`, `guest`, `player`, `staff`, `viewer`";
  // Limits are tested at the first value outside them: position 13, since the guest tags run from
  // 0 to 12, and volume 256, one above the largest 8-bit value. Names match by exact case, so
  // Noop, ok and Paused are unknown.
  expect_reads<ResponseActions>(
      {
          {R"({"kind":"noop"})"},
          {R"({"type":"OK","kind":"noop","payload":5})"},
          {R"(["noop"])"},
          {R"(["noop",null])", Road::both, K::WrongLength},
          {R"({"reason":"Session Join Failed","kind":"failedJoin"})"},
          {R"({"kind":"failedJoin","reason":7})", Road::both, K::WrongType},
          {R"({"kind":"failedJoin","reason":"a","reason":"b"})", Road::both, K::RepeatedKey},
          {R"(["failedJoin","x"])"},
          {R"(["failedJoin"])", Road::both, K::WrongLength},
          {R"({"kind":"Noop"})", Road::both, K::UnknownTag, "unknown variant `Noop`, " + kinds},
          {R"({"kind":0})", Road::both, K::WrongType},
          {R"([0])", Road::both, K::WrongType},
          {"{}", Road::both, K::MissingKey, "missing field `kind`"},
          {R"({"kind":"noop","kind":"noop"})", Road::both, K::RepeatedKey},
          {R"({"kind":"guest","type":{"OK":null}})"},
          {R"({"kind":"guest","type":{"OK":{}}})"},
          {R"({"kind":"guest","type":{"OK":1}})", Road::both, K::WrongType},
          {R"({"kind":"guest","type":"OK","payload":{}})", Road::both, K::WrongType},
          {R"({"kind":"guest","type":"ok"})", Road::both, K::UnknownTag},
          {R"({"kind":"guest"})", Road::both, K::MissingKey, "missing field `type`"},
          {R"(["guest",13,null])", Road::both, K::OutOfRange, "variant index 0 <= i < 13"},
          {R"({"kind":"player","type":"VOLUME","payload":256})", Road::both, K::OutOfRange},
          {R"({"kind":"player","payload":"x","sessionId":1,"type":"JOIN_ERROR"})"},
          {R"({"kind":"staff","type":"JOINED_KVR","payload":{"sessions":[]}})", Road::both,
           K::MissingKey, "missing field `id`"},
          {R"({"kind":"viewer","type":"OK"})", Road::both, K::UnknownTag,
           "unknown variant `OK`, expected `STATE`"},
          {R"({"kind":"guest","type":"UPDATE_PLAY_STATE","payload":"Paused"})", Road::both,
           K::UnknownTag, "`playing`, `paused`, `idle`, `ready`, `loading`, `error`"},
      },
      "ResponseActions");
  // Inputs that read but differ from the written form, each with the text it comes back as. The
  // viewer row gives only an upper-case sessionId; it returns in lower case, with qrUrl and
  // playlistSongs added as null.
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {R"({"kind":"failedJoin"})", R"({"kind":"failedJoin","reason":null})"},
      {R"({"kind":"noop","x":1})", R"({"kind":"noop"})"},
      {R"({"kind":"staff","type":"CONNECTION_CLOSED"})",
       R"({"kind":"staff","type":"CONNECTION_CLOSED","payload":null})"},
      {R"({"payload":[],"kind":"staff","type":"UPDATE_ALL_SESSIONS"})",
       R"({"kind":"staff","type":"UPDATE_ALL_SESSIONS","payload":[]})"},
      {R"({"kind":"viewer","type":"STATE","payload":{"sessionId":"67E55044-10B1-426F-9247-BB680E5FE0C8"}})",
       R"({"kind":"viewer","type":"STATE","payload":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","qrUrl":null,"playlistSongs":null}})"},
  };
  for (const auto& r : rows) {
    auto got = read_on<ResponseActions>(Road::text, r.in);
    // A failed ASSERT leaves the test, so the next line cannot dereference a failed read.
    ASSERT_TRUE(got) << r.in << " -> " << got.error().to_string();
    EXPECT_EQ(to_json(*got), r.out);
  }
  // The kind decides between tags that several vocabularies share.
  auto player = read_on<ResponseActions>(
      Road::text,
      R"({"kind":"player","type":"NEW_SESSION","payload":{"sessionCode":"C","options":)" +
          kPlayerOptions + "}}");
  ASSERT_TRUE(player) << player.error().to_string();
  // Staff has a NEW_SESSION too, with prevId and session as its payload, so holding the player
  // alternative shows that the kind was followed.
  EXPECT_TRUE(std::holds_alternative<replies::Player>(*player));
}

// Debug text uses the C++ names, not the wire tags. A tag without data prints bare, a single
// payload goes in parentheses and named members go in braces; ids have no quotes, and an optional
// prints as Some(...) or None.
TEST(ProtocolSession, DiagnosticForms) {
  EXPECT_EQ(debug(ResponseActions(replies::Noop{})), "Noop");
  EXPECT_EQ(debug(ResponseActions(replies::FailedJoin{"No Credentials"})),
            "FailedJoin { reason: Some(\"No Credentials\") }");
  EXPECT_EQ(debug(ResponseActions(replies::Staff{staff_reply::JoinedKvr{uuid(kIdB), {}}})),
            "Staff(JoinedKvr { id: " + kIdB + ", sessions: [] })");
  EXPECT_EQ(debug(ResponseActions(replies::Staff{staff_reply::ConnectionClosed{}})),
            "Staff(ConnectionClosed(None))");
  EXPECT_EQ(debug(ResponseActions(replies::Player{player_reply::Volume{7}})), "Player(Volume(7))");
  EXPECT_EQ(debug(Actions(actions::Viewer{viewer_action::RequestSnapshot{}})),
            "Viewer(RequestSnapshot)");
}
