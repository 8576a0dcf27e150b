// The relay's replies as it sends them: the envelope with "kind", and every reply
// of the staff, guest, player and viewer roles.
#include <gtest/gtest.h>

#include "kovira/relay/frames.hpp"
#include "relay_test_support.hpp"

using namespace kovira::protocol;
using namespace relay_test;
using kovira::relay::ClientResponse;
using K = kovira::json::ErrorKind;

namespace {

// Lets a table row pass a bare reply such as staff_reply::Pong{}: it converts to the staff variant
// at the call, is wrapped in its role, and comes back as the envelope type that the helpers
// compare.
ResponseActions as_staff(StaffResponseAction a) {
  return replies::Staff{std::move(a)};
}
// Reply names such as Ok and Announcement exist in more than one role's namespace, so the wrapper
// and the namespace used in a row must name the same role.
ResponseActions as_guest(GuestResponseAction a) {
  return replies::Guest{std::move(a)};
}
ResponseActions as_player(PlayerResponseActions a) {
  return replies::Player{std::move(a)};
}
ResponseActions as_viewer(ViewerResponseActions a) {
  return replies::Viewer{std::move(a)};
}

// A guest view with the id and both songs unset. It must stay in step with kRelayGuestView, since
// the tests use the two as value and text of the same thing.
GuestSessionView relay_guest_view() {
  return {std::nullopt,
          "Friday",
          30,
          kovira::PlayState::Paused,
          kovira::SessionMode::RequestOnly,
          true,
          std::nullopt,
          std::nullopt};
}
// Unset members are left out here, not written as null. Tests below derive variants by replacing
// pieces such as 30, true or "name", so changing one of those pieces also means changing the
// replacements that search for it.
const std::string kRelayGuestView =
    R"({"name":"Friday","volume":30,"playState":"paused","mode":"requestOnly","acceptsMessages":true})";

}  // namespace

// Accepted spellings of the envelope. It may be an object with its members in varying order, or an
// array holding the kind first and then the content: the reason for failedJoin, the type and
// payload for a role.
TEST(RelayReplies, EnvelopeForms) {
  // A noop ignores whatever stands beside its kind, even a payload of 5. An absent reason and a
  // null one give the same empty FailedJoin. The type can be a name, an object with that name as
  // its single key over null or {}, or, in the array form, a position: 0 in ["guest",0,null]
  // selects OK. Unknown members such as "sessionId" are skipped whatever their shape, before or
  // after the type.
  expect_decoded({
      {R"({"kind":"noop"})", replies::Noop{}},
      {R"({"type":"OK","kind":"noop","payload":5})", replies::Noop{}},
      {R"(["noop"])", replies::Noop{}},
      {" \t\r\n{\"kind\":\"noop\"}", replies::Noop{}},
      {R"({"reason":"Session Join Failed","kind":"failedJoin"})",
       replies::FailedJoin{"Session Join Failed"}},
      {R"({"kind":"failedJoin"})", replies::FailedJoin{}},
      {R"({"kind":"failedJoin","reason":null})", replies::FailedJoin{}},
      {R"({"kind":"failedJoin","why":1,"reason":"x"})", replies::FailedJoin{"x"}},
      {R"(["failedJoin","x"])", replies::FailedJoin{"x"}},
      {R"(["failedJoin",null])", replies::FailedJoin{}},
      {R"({"kind":"guest","type":"OK"})", as_guest(guest_reply::Ok{})},
      {R"({"kind":"guest","type":"OK","payload":null})", as_guest(guest_reply::Ok{})},
      {R"({"kind":"guest","type":{"OK":null}})", as_guest(guest_reply::Ok{})},
      {R"({"kind":"guest","type":{"OK":{}}})", as_guest(guest_reply::Ok{})},
      {R"(["guest","OK",null])", as_guest(guest_reply::Ok{})},
      {R"(["guest",0,null])", as_guest(guest_reply::Ok{})},
      {R"({"kind":"staff","type":"CONNECTION_CLOSED"})",
       as_staff(staff_reply::ConnectionClosed{std::nullopt})},
      {R"({"kind":"player","payload":"Session Join Failed","type":"JOIN_ERROR"})",
       as_player(player_reply::JoinError{"Session Join Failed"})},
      {R"({"sessionId":[1,{"a":null}],"kind":"player","type":"JOIN_ERROR","payload":"x"})",
       as_player(player_reply::JoinError{"x"})},
      {R"({"kind":"player","type":"JOIN_ERROR","sessionId":7,"payload":"x","more":{}})",
       as_player(player_reply::JoinError{"x"})},
  });
}

// Each refused text is paired with the kind of error it must give, so these rows also fix which
// check speaks first when several could.
TEST(RelayReplies, EnvelopeFailures) {
  // Arrays need their exact length: ["failedJoin"] is too short although the object form may omit
  // the reason, while [] has no kind at all and reports a missing key. Tags match exactly, so
  // "Noop" and " noop" are unknown. The guest role has positions 0 to 12, which makes 13 out of
  // range, but -1 is a wrong type. A position is refused in the object form, as is a number for
  // the kind. Repeats fail even when both values are null or equal.
  expect_replies({
      {R"(["noop",null])", K::WrongLength},
      {R"({"kind":"failedJoin","reason":7})", K::WrongType},
      {R"({"kind":"failedJoin","reason":"a","reason":"b"})", K::RepeatedKey},
      {R"(["failedJoin"])", K::WrongLength},
      {R"(["failedJoin","x","y"])", K::WrongLength},
      {R"({"kind":"noop","kind":"noop"})", K::RepeatedKey},
      {"{}", K::MissingKey},
      {"[]", K::MissingKey},
      {R"("noop")", K::WrongType},
      {"null", K::WrongType},
      {"3", K::WrongType},
      {"", K::Syntax},
      {"  ", K::Syntax},
      {R"({"kind":"Noop"})", K::UnknownTag},
      {R"({"kind":" noop"})", K::UnknownTag},
      {R"({"kind":"Guest","type":"OK"})", K::UnknownTag},
      {R"({"kind":0})", K::WrongType},
      {R"([0])", K::WrongType},
      {R"({"kind":null})", K::WrongType},
      // Members that are skipped must still be JSON.
      {R"({"kind":"noop","x":[1,]})", K::Syntax},
      {R"({"x":tru,"kind":"noop"})", K::Syntax},
      {R"({"kind":"noop")", K::Syntax},
      // The role frame.
      {R"({"kind":"guest","type":"OK","payload":{}})", K::WrongType},
      {R"({"kind":"guest","type":"ANNOUNCEMENT"})", K::MissingKey},
      {R"({"kind":"guest","payload":null})", K::MissingKey},
      {R"({"kind":"guest"})", K::MissingKey},
      {R"({"kind":"guest","type":"OK","type":"OK"})", K::RepeatedKey},
      {R"({"kind":"guest","payload":null,"payload":null,"type":"OK"})", K::RepeatedKey},
      {R"({"kind":"guest","type":"OK","payload":null,"payload":null})", K::RepeatedKey},
      {R"({"kind":"guest","type":"OK","payload":null,"type":"OK"})", K::RepeatedKey},
      {R"({"kind":"guest","type":{"OK":1}})", K::WrongType},
      {R"({"kind":"guest","type":{}})", K::WrongType},
      {R"({"kind":"guest","type":{"OK":null,"ERROR":null}})", K::WrongType},
      {R"({"kind":"guest","type":0})", K::WrongType},
      {R"({"kind":"guest","type":null})", K::WrongType},
      {R"({"kind":"guest","type":["OK"]})", K::WrongType},
      {R"(["guest","OK"])", K::WrongLength},
      {R"(["guest"])", K::WrongLength},
      {R"(["guest","OK",null,null])", K::WrongLength},
      {R"(["guest",13,null])", K::OutOfRange},
      {R"(["guest",-1,null])", K::WrongType},
      {R"({"kind":"guest","type":"ok"})", K::UnknownTag},
      {R"({"kind":"guest","type":"Ok"})", K::UnknownTag},
  });
}

// The reply reader must consume exactly one JSON value from a source that it shares with its
// caller. Reading too little or too much would upset whatever follows.
TEST(RelayReplies, ReaderStandsBehindTheReply) {
  // The relay connection reads the frame's other members after the reply.
  const std::string text = R"([{"kind":"staff","type":"PONG"} , 7])";
  // The reply is the first of two array elements, with a space before the comma, so that the
  // source's position after the reply can be checked.
  kovira::json::TextSource src(text);
  ASSERT_TRUE(src.begin_array());
  // The result holds a flag that says whether another element follows. This call also moves the
  // source to the reply, so it must come before the read.
  ASSERT_TRUE(*src.next_element());
  auto r = kovira::relay::read_response_actions(src);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r == as_staff(staff_reply::Pong{}));
  // Succeeds only if the reader has passed the closing brace of the reply and left the comma
  // alone.
  ASSERT_TRUE(*src.next_element());
  auto n = src.read_number();
  ASSERT_TRUE(n);
  // Getting 7 shows that the source stands at the second element and not somewhere inside the
  // reply.
  EXPECT_EQ(n->uint, 7u);

  // A whole frame, its action in the middle.
  const std::string frame =
      R"({"mid":")" + kIdA + R"(","dst":")" + kIdB +
      R"(","action":{"type":"PONG","kind":"staff"},"cst":9,"wantsAck":false})";
  // Here "type" precedes "kind" inside the action, so the reader has to deal with the members out
  // of order and still hand the rest of the frame back intact.
  auto f = kovira::codec::read_json<ClientResponse>(frame);
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_TRUE(f->action == as_staff(staff_reply::Pong{}));
  // "cst" comes after the action, so its value proves that the frame reader carried on in the
  // right place.
  EXPECT_EQ(f->cst, 9u);
  // PONG takes no content, and a payload of 0 is not null. The failure inside the action must fail
  // the whole frame and keep its own kind.
  auto bad = kovira::codec::read_json<ClientResponse>(
      with(frame, R"("type":"PONG")", R"("type":"PONG","payload":0)"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, K::WrongType);
}

// Fourteen staff replies, which agrees with the reading rules below, where position 14 is the
// first one out of range. A further reply needs a row here and a new bound there.
TEST(RelayReplies, EveryStaffTag) {
  using namespace staff_reply;
  // Two tags share this payload, the request list and the playlist of a session, so only the tag
  // tells the two replies apart.
  const std::string members = R"({"sessionId":")" + kIdA + R"(","playlist":)" + kPlaylist + "}";
  const StaffPlaylistUpdate update{uuid(kIdA), playlist()};
  // Each row gives the tag, its payload as JSON and the expected value. Replies without content
  // use null. JOINED_KVR has "sessions" ahead of "id" to show that payload members need no fixed
  // order, and UPDATE_ALL_SESSIONS is a bare array with no object around it.
  expect_every_tag(
      "staff",
      {
          {"OK", "null", as_staff(Ok{})},
          {"PONG", "null", as_staff(Pong{})},
          {"JOINED_STAFF", R"({"id":")" + kIdA + R"(","sessions":[)" + kSession + "]}",
           as_staff(JoinedStaff{uuid(kIdA), {session()}})},
          {"JOIN_STAFF_ERROR", R"("no such staff")", as_staff(JoinStaffError{"no such staff"})},
          {"JOINED_KVR", R"({"sessions":[],"id":")" + kIdB + R"("})",
           as_staff(JoinedKvr{uuid(kIdB), {}})},
          {"JOIN_KVR_ERROR", R"("bad token")", as_staff(JoinKvrError{"bad token"})},
          {"CONNECTION_CLOSED", R"("bye")", as_staff(ConnectionClosed{"bye"})},
          {"UPDATE_PLAYER_VIEW", kPlayerView, as_staff(UpdatePlayerView{player_view()})},
          {"UPDATE_SESSION_REQUEST_LIST", members, as_staff(UpdateSessionRequestList{update})},
          {"UPDATE_SESSION_PLAYLIST", members, as_staff(UpdateSessionPlaylist{update})},
          {"PLAYER_SESSION_UPDATE", kSession, as_staff(PlayerSessionUpdate{session()})},
          {"UPDATE_PLAYER_OPTIONS",
           R"({"sessionId":")" + kIdA + R"(","options":)" + kPlayerOptions + "}",
           as_staff(UpdatePlayerOptions{{uuid(kIdA), player_options()}})},
          {"NEW_SESSION", R"({"prevId":")" + kIdB + R"(","session":)" + kSession + "}",
           as_staff(NewSession{{uuid(kIdB), session()}})},
          {"UPDATE_ALL_SESSIONS", "[" + kSession + "," + kSession + "]",
           as_staff(UpdateAllSessions{{session(), session()}})},
      });
}

// How staff payloads may vary and still be read, followed by what must be refused.
TEST(RelayReplies, StaffReadingRules) {
  // The id with its JSON quotes, ready to stand as a member's value or as an array element.
  const std::string a = "\"" + kIdA + "\"";
  // Payload records may also be written as arrays in field order: [sessionId, options] for
  // UPDATE_PLAYER_OPTIONS, [prevId, session] for NEW_SESSION. CONNECTION_CLOSED has an optional
  // text, so null gives the same empty value as leaving the payload out.
  expect_decoded({
      {R"({"kind":"staff","type":"PONG"})", as_staff(staff_reply::Pong{})},
      {R"({"kind":"staff","type":"PONG","note":1})", as_staff(staff_reply::Pong{})},
      {R"({"kind":"staff","payload":null,"type":"OK"})", as_staff(staff_reply::Ok{})},
      {R"({"kind":"staff","type":{"PONG":null}})", as_staff(staff_reply::Pong{})},
      {R"({"kind":"staff","type":"CONNECTION_CLOSED","payload":null})",
       as_staff(staff_reply::ConnectionClosed{std::nullopt})},
      {in_reply("staff", "UPDATE_PLAYER_OPTIONS", "[" + a + "," + kPlayerOptions + "]"),
       as_staff(staff_reply::UpdatePlayerOptions{{uuid(kIdA), player_options()}})},
      {in_reply("staff", "UPDATE_SESSION_PLAYLIST", "[" + a + "," + kPlaylist + "]"),
       as_staff(staff_reply::UpdateSessionPlaylist{{uuid(kIdA), playlist()}})},
      {in_reply("staff", "NEW_SESSION", "[" + a + "," + kSession + "]"),
       as_staff(staff_reply::NewSession{{uuid(kIdA), session()}})},
      {in_reply("staff", "UPDATE_ALL_SESSIONS", "[]"), as_staff(staff_reply::UpdateAllSessions{})},
  });
  // A required text distinguishes two failures: without a payload JOIN_STAFF_ERROR lacks a key,
  // with null it has the wrong type. Replies without content refuse {}, [], false and 0 alike, as
  // only null stands for nothing. Arrays for records must match the number of fields, so one
  // element or three fail for UPDATE_PLAYER_OPTIONS. A bad element fails the whole list: the {}
  // after a good session reports a missing key.
  expect_replies({
      {R"({"kind":"staff","type":"PONG","payload":{}})", K::WrongType},
      {R"({"kind":"staff","type":"PONG","payload":[]})", K::WrongType},
      {R"({"kind":"staff","type":"OK","payload":false})", K::WrongType},
      {R"({"kind":"staff","type":"OK","payload":0})", K::WrongType},
      {R"({"kind":"staff","type":"CONNECTION_CLOSED","payload":5})", K::WrongType},
      {R"({"kind":"staff","type":"JOIN_STAFF_ERROR"})", K::MissingKey},
      {R"({"kind":"staff","type":"JOIN_STAFF_ERROR","payload":null})", K::WrongType},
      {R"({"kind":"staff","type":"JOIN_KVR_ERROR","payload":1})", K::WrongType},
      {R"({"kind":"staff","type":"pong"})", K::UnknownTag},
      {R"({"kind":"staff","type":"PONG","type":"PONG"})", K::RepeatedKey},
      {R"({"kind":"staff"})", K::MissingKey},
      {R"({"kind":"staff","payload":1})", K::MissingKey},
      {R"(["staff","PONG"])", K::WrongLength},
      {R"(["staff","PONG",null,1])", K::WrongLength},
      {R"(["staff",14,null])", K::OutOfRange},
      {R"({"kind":"staff","type":1})", K::WrongType},
      {in_reply("staff", "JOINED_STAFF", R"({"id":)" + a + "}"), K::MissingKey},
      {in_reply("staff", "JOINED_STAFF", R"({"sessions":[]})"), K::MissingKey},
      {in_reply("staff", "JOINED_STAFF", R"({"id":)" + a + R"(,"sessions":null})"), K::WrongType},
      {in_reply("staff", "JOINED_KVR", R"({"id":)" + a + R"(,"sessions":[],"id":)" + a + "}"),
       K::RepeatedKey},
      {in_reply("staff", "JOINED_KVR", R"("x")"), K::WrongType},
      {in_reply("staff", "UPDATE_PLAYER_OPTIONS",
                R"({"sessionId":"x","options":)" + kPlayerOptions + "}"),
       K::BadUuid},
      {in_reply("staff", "UPDATE_PLAYER_OPTIONS", "[" + a + "]"), K::WrongLength},
      {in_reply("staff", "UPDATE_PLAYER_OPTIONS", "[" + a + "," + kPlayerOptions + ",1]"),
       K::WrongLength},
      {in_reply("staff", "UPDATE_PLAYER_OPTIONS", "null"), K::WrongType},
      {in_reply("staff", "NEW_SESSION", R"({"prevId":)" + a + "}"), K::MissingKey},
      {in_reply("staff", "UPDATE_SESSION_REQUEST_LIST", R"({"playlist":)" + kPlaylist + "}"),
       K::MissingKey},
      {in_reply("staff", "UPDATE_ALL_SESSIONS", "[" + kSession + ",{}]"), K::MissingKey},
      {in_reply("staff", "UPDATE_ALL_SESSIONS", kSession), K::WrongType},
      {in_reply("staff", "UPDATE_PLAYER_VIEW", "null"), K::WrongType},
  });
}

// Thirteen guest replies, matching position 13 as the first out of range. STATUS and JOINED carry
// the same view, so the tag alone separates them.
TEST(RelayReplies, EveryGuestTag) {
  using namespace guest_reply;
  // The inner braces hold a list with one song, in the order index, id, title, artist; the query
  // text follows the list.
  ClientSearchResponse found{{{"i", 3, "T", "A"}}, "q"};
  // In UPDATE_PLAYLIST_SONGS the "songs" member is an object, not a list, and {} means that none
  // of its songs is set. It is still required, as the reading rules below show.
  expect_every_tag("guest",
                   {
                       {"OK", "null", as_guest(Ok{})},
                       {"ANNOUNCEMENT", R"("hi all")", as_guest(Announcement{"hi all"})},
                       {"ERROR", R"("oops")", as_guest(Error{"oops"})},
                       {"STATUS", kRelayGuestView, as_guest(Status{relay_guest_view()})},
                       {"UPDATE_PLAY_STATE", R"("paused")",
                        as_guest(UpdatePlayState{kovira::PlayState::Paused})},
                       {"JOINED", kRelayGuestView, as_guest(Joined{relay_guest_view()})},
                       {"SESSION_CLOSED", "null", as_guest(SessionClosed{})},
                       {"UPDATE_PLAYLIST", "[" + kRequestedSong + "]",
                        as_guest(UpdatePlaylist{{requested_song()}})},
                       {"UPDATE_PLAYLIST_NEXT_UP", kRequestedSong,
                        as_guest(UpdatePlaylistNextUp{requested_song()})},
                       {"UPDATE_PLAYLIST_LAST_UP", kRequestedSong,
                        as_guest(UpdatePlaylistLastUp{requested_song()})},
                       {"UPDATE_PLAYLIST_NEXT_SONGS", "[]", as_guest(UpdatePlaylistNextSongs{})},
                       {"UPDATE_PLAYLIST_SONGS", R"({"songs":{},"playState":"idle"})",
                        as_guest(UpdatePlaylistSongs{{{}, kovira::PlayState::Idle}})},
                       {"SEARCH_RESULT",
                        R"({"songs":[{"index":"i","id":3,"title":"T","artist":"A"}],"query":"q"})",
                        as_guest(SearchResult{found})},
                   });
}

// Optional members of the guest view, and the limits of its required ones.
TEST(RelayReplies, GuestReadingRules) {
  // Puts three optional members in front of "name" and then restores "name" itself, because the
  // replacement consumes it. The result starts with "id":null, "currentSong":null and a full
  // "nextSong".
  const std::string with_songs =
      with(kRelayGuestView, R"("name")",
           R"("id":null,"currentSong":null,"nextSong":)" + kRequestedSong + R"(,"name")");
  // Only the next song differs from the plain view, so the null id and null current song must read
  // just as if they were absent.
  GuestSessionView next = relay_guest_view();
  next.next_song = requested_song();
  // An unknown member inside the view is skipped too, even when its value is an array.
  expect_decoded({
      {R"({"kind":"guest","type":"SESSION_CLOSED"})", as_guest(guest_reply::SessionClosed{})},
      {R"({"kind":"guest","payload":"hi","type":"ANNOUNCEMENT"})",
       as_guest(guest_reply::Announcement{"hi"})},
      {in_reply("guest", "STATUS", with_songs), as_guest(guest_reply::Status{next})},
      {in_reply("guest", "STATUS", with(kRelayGuestView, "}", R"(,"extra":[1]})")),
       as_guest(guest_reply::Status{relay_guest_view()})},
  });
  // Builds a JOINED reply from the view with one piece exchanged, so a row shows just its change:
  // view("30", "256") sends a volume of 256 and leaves the rest valid.
  auto view = [](const std::string& from, const std::string& to) {
    return in_reply("guest", "JOINED", with(kRelayGuestView, from, to));
  };
  // std::nullopt in place of an error kind means that the text must be read, as for a volume of
  // 255. One more, 256, is out of range, and so is -1, while 5.0 is a wrong type although its
  // value is whole. Removing "acceptsMessages" fails because it has no default, and a 1 does not
  // pass for true. Names of states and modes are matched with their case: "Paused" is unknown.
  expect_replies({
      {R"({"kind":"guest","type":"OK","payload":{}})", K::WrongType},
      {R"({"kind":"guest","type":"ERROR"})", K::MissingKey},
      {R"({"kind":"guest","type":"ERROR","payload":null})", K::WrongType},
      {in_reply("guest", "UPDATE_PLAYLIST_NEXT_UP", "null"), K::WrongType},
      {in_reply("guest", "UPDATE_PLAYLIST", "null"), K::WrongType},
      {in_reply("guest", "UPDATE_PLAY_STATE", R"("Paused")"), K::UnknownTag},
      {R"({"kind":"guest","type":"announcement","payload":"x"})", K::UnknownTag},
      {R"({"kind":"guest","type":3,"payload":null})", K::WrongType},
      {R"(["guest",13,null])", K::OutOfRange},
      {view("30", "255"), std::nullopt},
      {view("30", "256"), K::OutOfRange},
      {view("30", "-1"), K::OutOfRange},
      {view("30", "5.0"), K::WrongType},
      {view(R"(,"acceptsMessages":true)", ""), K::MissingKey},
      {view("true", "1"), K::WrongType},
      {view(R"("name":"Friday")", R"("name":"Friday","name":"Friday")"), K::RepeatedKey},
      {view(R"("mode":"requestOnly")", R"("mode":"Std")"), K::UnknownTag},
      {view(R"("name")", R"("id":"nope","name")"), K::BadUuid},
      {in_reply("guest", "UPDATE_PLAYLIST_SONGS", R"({"playState":"idle"})"), K::MissingKey},
      {in_reply("guest", "UPDATE_PLAYLIST_SONGS", R"({"songs":{},"playState":null})"),
       K::WrongType},
  });
}

// Eighteen player replies, in line with position 18 being refused below. Several names also occur
// for guests, but their payloads can differ: JOINED carries a player state here and a guest view
// there.
TEST(RelayReplies, EveryPlayerTag) {
  using namespace player_reply;
  // NEW_SESSION has a session code and options, unlike the staff reply of that name, which has a
  // previous id and a session. In UPDATE_PLAYLIST_SONGS just the current song is set, and the
  // three empty fields leave no trace in the text. The volume of 255 is the largest accepted.
  expect_every_tag(
      "player",
      {
          {"OK", "null", as_player(Ok{})},
          {"ANNOUNCEMENT", R"("hello")", as_player(Announcement{"hello"})},
          {"JOINED", kShortPlayerState, as_player(Joined{short_player_state()})},
          {"JOIN_ERROR", R"("Session Join Failed")", as_player(JoinError{"Session Join Failed"})},
          {"NEW_SESSION", R"({"sessionCode":"WXYZ","options":)" + kPlayerOptions + "}",
           as_player(NewSession{{"WXYZ", player_options()}})},
          {"PLAY", "null", as_player(Play{})},
          {"PAUSE", "null", as_player(Pause{})},
          {"STOP", "null", as_player(Stop{})},
          {"NEXT", "null", as_player(Next{})},
          {"SKIP_SONGS", "2", as_player(SkipSongs{2})},
          {"VOLUME", "255", as_player(Volume{255})},
          {"ADD_SONG", kRequestedSong, as_player(AddSong{requested_song()})},
          {"ADD_SONG_NEXT", kRequestedSong, as_player(AddSongNext{requested_song()})},
          {"UPDATE_PLAYLIST", "[]", as_player(UpdatePlaylist{})},
          {"UPDATE_PLAYLIST_LAST_UP", kRequestedSong,
           as_player(UpdatePlaylistLastUp{requested_song()})},
          {"UPDATE_PLAYLIST_SONGS", R"({"currentSong":)" + kRequestedSong + "}",
           as_player(
               UpdatePlaylistSongs{{requested_song(), std::nullopt, std::nullopt, std::nullopt}})},
          {"UPDATE_STATE", kShortPlayerState, as_player(UpdateState{short_player_state()})},
          {"UPDATE_SETTINGS", kPlayerOptions, as_player(UpdateSettings{player_options()})},
      });
}

// The bounds of the small numbers and the forms of the NEW_SESSION payload.
TEST(RelayReplies, PlayerReadingRules) {
  // A volume of 0 is a valid value, not an absent one. NEW_SESSION is read from an array in field
  // order, and from an object with its members reversed and an unknown one ahead of them.
  expect_decoded({
      {R"({"kind":"player","type":"PLAY"})", as_player(player_reply::Play{})},
      {R"({"kind":"player","type":"PLAY","payload":null})", as_player(player_reply::Play{})},
      {in_reply("player", "VOLUME", "0"), as_player(player_reply::Volume{0})},
      {in_reply("player", "NEW_SESSION", R"(["WXYZ",)" + kPlayerOptions + "]"),
       as_player(player_reply::NewSession{{"WXYZ", player_options()}})},
      {in_reply("player", "NEW_SESSION",
                R"({"x":{},"options":)" + kPlayerOptions + R"(,"sessionCode":"WXYZ"})"),
       as_player(player_reply::NewSession{{"WXYZ", player_options()}})},
  });
  // VOLUME and SKIP_SONGS both end at 255, so 256 and -1 are out of range, while a fraction or a
  // number in quotes is a wrong type. For UPDATE_SETTINGS an empty array counts as a record in
  // array form with too few elements, hence a wrong length and not a wrong type. An empty list is
  // fine for UPDATE_PLAYLIST, but null is not.
  expect_replies({
      {R"({"kind":"player","type":"PLAY","payload":{}})", K::WrongType},
      {R"({"kind":"player","type":"UPDATE_STATE"})", K::MissingKey},
      {R"({"kind":"player","type":"UPDATE_STATE","payload":null})", K::WrongType},
      {R"({"kind":"player","type":"play"})", K::UnknownTag},
      {R"({"kind":"player","type":5,"payload":null})", K::WrongType},
      {R"(["player",18,null])", K::OutOfRange},
      {in_reply("player", "VOLUME", "256"), K::OutOfRange},
      {in_reply("player", "VOLUME", "-1"), K::OutOfRange},
      {in_reply("player", "VOLUME", "0.5"), K::WrongType},
      {in_reply("player", "VOLUME", R"("5")"), K::WrongType},
      {in_reply("player", "SKIP_SONGS", "256"), K::OutOfRange},
      {in_reply("player", "SKIP_SONGS", "-1"), K::OutOfRange},
      {in_reply("player", "ANNOUNCEMENT", "3"), K::WrongType},
      {in_reply("player", "JOIN_ERROR", "null"), K::WrongType},
      {in_reply("player", "UPDATE_PLAYLIST", "null"), K::WrongType},
      {in_reply("player", "ADD_SONG", "null"), K::WrongType},
      {in_reply("player", "NEW_SESSION", R"({"options":)" + kPlayerOptions + "}"), K::MissingKey},
      {in_reply("player", "NEW_SESSION", R"({})"), K::MissingKey},
      {in_reply("player", "NEW_SESSION", R"(["WXYZ"])"), K::WrongLength},
      {in_reply("player", "NEW_SESSION", "\"WXYZ\""), K::WrongType},
      {in_reply("player", "UPDATE_SETTINGS", "[]"), K::WrongLength},
  });
  // A payload without a session code fails naming it before the options.
  auto r = reply(in_reply("player", "NEW_SESSION", "{}"));
  // An error can be read only from a failed result, so the test stops here if the text was
  // accepted.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing field `sessionCode`");
}

// The viewer role has a single reply, STATE, so position 1 is already out of range.
TEST(RelayReplies, Viewer) {
  using viewer::State;
  // The third field of the state is left empty in the value and has no member in this text, so the
  // pair also shows that an empty one is not written.
  const std::string state = R"({"sessionId":")" + kIdA + R"(","qrUrl":"http://q"})";
  const ResponseActions value = as_viewer(viewer_reply::State{State{uuid(kIdA), "http://q", {}}});
  expect_every_tag("viewer", {{"STATE", state, value}});
  // With the object form of the type, the {} under "STATE" carries no content. The state itself
  // still comes from "payload", with an unknown member in between.
  expect_decoded({
      {R"({"kind":"viewer","type":{"STATE":{}},"x":1,"payload":)" + state + "}", value},
  });
  // A type of {} names no reply and is a wrong type, as is 0 in the object form, where positions
  // do not count. The lower-case tag is unknown even though its payload is valid. "sessionId" has
  // no default, so a state with the address alone is refused.
  expect_replies({
      {in_reply("viewer", "state", state), K::UnknownTag},
      {R"({"kind":"viewer","type":"STATE"})", K::MissingKey},
      {in_reply("viewer", "STATE", "null"), K::WrongType},
      {R"({"kind":"viewer","type":{},"payload":)" + state + "}", K::WrongType},
      {R"({"kind":"viewer","type":0,"payload":)" + state + "}", K::WrongType},
      {R"(["viewer",1,)" + state + "]", K::OutOfRange},
      {in_reply("viewer", "STATE", R"({"qrUrl":"http://q"})"), K::MissingKey},
  });
}

// Rules the relay's reply readers hold that the shared readers do not follow yet.
TEST(RelayReplies, ArrayFormTagIsTextOrPosition) {
  // The same {"OK":null} is accepted as the type in an object envelope. In an array these rows
  // expect it to be refused, leaving a name or a position.
  expect_replies({
      {R"(["guest",{"OK":null},null])", K::WrongType},
      {R"(["staff",{"PONG":null},null])", K::WrongType},
  });
}

TEST(RelayReplies, JoinedPayloadsAreObjectsOnly) {
  const std::string a = "\"" + kIdA + "\"";
  // Each array has an id and an empty session list, which would fit the two fields in order. The
  // expected error is therefore about the array form itself and not about its content, in contrast
  // to UPDATE_PLAYER_OPTIONS, where such an array is read.
  expect_replies({
      {in_reply("staff", "JOINED_STAFF", "[" + a + ",[]]"), K::WrongType},
      {in_reply("staff", "JOINED_KVR", "[" + a + ",[]]"), K::WrongType},
  });
}
