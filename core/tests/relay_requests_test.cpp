// The messages written toward the relay, byte for byte, inside the frame that
// carries them.
#include <gtest/gtest.h>

#include "kovira/protocol/session.hpp"
#include "kovira/relay/messages.hpp"
#include "relay_test_support.hpp"

using namespace kovira::protocol;
using namespace relay_test;

namespace {

// The message as the value of "msg" between two other members of a frame.
std::string in_frame(const Actions& msg) {
  // The writer puts its text into this string, so the string is declared first and outlives the
  // writer.
  std::string out;
  kovira::json::Writer w(out);
  w.begin_object();
  // The member before "msg" makes the writer owe a comma ahead of it, and "cmi" makes it owe one
  // after it. write_actions therefore has to write exactly one complete value and leave the writer
  // ready for the next key.
  w.key("sentAt");
  w.uint(1);
  w.key("msg");
  kovira::relay::write_actions(w, msg);
  w.key("cmi");
  w.null();
  w.end_object();
  return out;
}

// The message as a top-level value, with no frame around it, so a test row needs to spell out only
// the message's own text.
std::string msg_only(const Actions& msg) {
  std::string out;
  kovira::json::Writer w(out);
  kovira::relay::write_actions(w, msg);
  return out;
}

// Wraps a staff action in the outer variant. The wrapper decides the written "kind", which tells
// apart messages that share a "type": the player and the viewer both have REQUEST_SNAPSHOT, for
// example.
Actions s(StaffActions a) {
  return actions::Staff{std::move(a)};
}
Actions g(GuestActions a) {
  return actions::Guest{std::move(a)};
}
Actions p(PlayerServerActions a) {
  return actions::Player{std::move(a)};
}
Actions v(ViewerActions a) {
  return actions::Viewer{std::move(a)};
}

}  // namespace

// Whole strings are compared, so a change of key order or spacing fails as surely as a wrong
// value. The missing previous token has to appear as null and not be left out.
TEST(RelayRequests, JoinMessageInItsFrame) {
  const Actions join = s(staff::KoviraJoin{{uuid(kIdA), "host", "tok-1", std::nullopt}});
  EXPECT_EQ(in_frame(join),
            R"({"sentAt":1,"msg":{"kind":"staff","type":"KOVIRA_JOIN","payload":{"userId":")"
            R"(67e55044-10b1-426f-9247-bb680e5fe0c8","username":"host","token":"tok-1",)"
            R"("previousToken":null}},"cmi":null})");
  // The same join with a previous token: the null gives way to a quoted string and the other
  // members keep their places.
  const Actions again = s(staff::KoviraJoin{{uuid(kIdA), "host", "tok-2", "tok-1"}});
  EXPECT_EQ(msg_only(again),
            R"({"kind":"staff","type":"KOVIRA_JOIN","payload":{"userId":")"
            R"(67e55044-10b1-426f-9247-bb680e5fe0c8","username":"host","token":"tok-2",)"
            R"("previousToken":"tok-1"}})");
  // A message without content has no "payload" key at all, not a null one, and the frame goes on
  // directly after the message's closing brace.
  EXPECT_EQ(in_frame(s(staff::Ping{})),
            R"({"sentAt":1,"msg":{"kind":"staff","type":"PING"},"cmi":null})");
}

TEST(RelayRequests, MessagesAsWritten) {
  using kovira::song_end::Countdown;
  using kovira::song_end::Pause;
  // Two different identifiers, so a row that gives one to each of two fields fails if those fields
  // are swapped.
  const std::string a = kIdA;
  const std::string b = kIdB;
  struct Row {
    Actions msg;
    // The complete expected text of the message, from brace to brace.
    std::string text;
  };
  // The payload takes the shape of its content: nothing, a bare number, boolean or string, an
  // array or an object. Choices differ too: Countdown{10} becomes {"countdown":10} while Pause
  // becomes the plain string "pause", and MediaNotSupported becomes an object holding null while
  // MediaNotFound is a plain string. Empty optional fields are written as null. Volume is tried at
  // 0 and 255, and the search limit at 18446744073709551615, the largest unsigned 64-bit number,
  // which must come out with all its digits.
  const std::vector<Row> rows = {
      {s(staff::Ping{}), R"({"kind":"staff","type":"PING"})"},
      {g(guest::None{}), R"({"kind":"guest","type":"NONE"})"},
      {g(guest::Volume{0}), R"({"kind":"guest","type":"VOLUME","payload":0})"},
      {g(guest::Volume{255}), R"({"kind":"guest","type":"VOLUME","payload":255})"},
      {s(staff::ShowQrcode{false}), R"({"kind":"staff","type":"SHOW_QRCODE","payload":false})"},
      {s(staff::ShowJoincode{true}), R"({"kind":"staff","type":"SHOW_JOINCODE","payload":true})"},
      {s(staff::RequestSnapshots{}), R"({"kind":"staff","type":"REQUEST_SNAPSHOTS"})"},
      {s(staff::UpdatePlayListMaxLength{10}),
       R"({"kind":"staff","type":"UPDATE_PLAY_LIST_MAX_LENGTH","payload":10})"},
      {s(staff::UpdateOnSongEnd{Countdown{10}}),
       R"({"kind":"staff","type":"UPDATE_ON_SONG_END","payload":{"countdown":10}})"},
      {s(staff::UpdateOnSongEnd{Pause{}}),
       R"({"kind":"staff","type":"UPDATE_ON_SONG_END","payload":"pause"})"},
      {s(staff::UpdateSessionMode{kovira::SessionMode::YTPlayer}),
       R"({"kind":"staff","type":"UPDATE_SESSION_MODE","payload":"yTPlayer"})"},
      {s(staff::UpdatePlaylistMode{kovira::PlaylistMode::SinceLastSang}),
       R"({"kind":"staff","type":"UPDATE_PLAYLIST_MODE","payload":"sinceLastSang"})"},
      {s(staff::UpdatePlaylist{}), R"({"kind":"staff","type":"UPDATE_PLAYLIST","payload":[]})"},
      {s(staff::RequestSong{requested_song()}),
       R"({"kind":"staff","type":"REQUEST_SONG","payload":)" + kRequestedSong + "}"},
      {s(staff::UpdateSettings{player_options()}),
       R"({"kind":"staff","type":"UPDATE_SETTINGS","payload":)" + kPlayerOptions + "}"},
      {s(staff::StaffJoin{{uuid(a), "host", "t", uuid(b)}}),
       R"({"kind":"staff","type":"STAFF_JOIN","payload":{"userId":")" + a +
           R"(","username":"host","token":"t","locationId":")" + b + R"("}})"},
      {s(staff::AcceptRequest{{uuid(a), uuid(b), "17"}}),
       R"({"kind":"staff","type":"ACCEPT_REQUEST","payload":{"sessionId":")" + a +
           R"(","songRequestId":")" + b + R"(","songId":"17"}})"},
      {g(guest::RequestSong{{uuid(a), "17", uuid(b), uuid(a), std::nullopt}}),
       R"({"kind":"guest","type":"REQUEST_SONG","payload":{"index":")" + a +
           R"(","songId":"17","roomId":")" + b + R"(","userId":")" + a + R"(","note":null}})"},
      {g(guest::RequestedNonLibrarySong{{"Abba - SOS", "please", uuid(a), uuid(b)}}),
       R"({"kind":"guest","type":"REQUESTED_NON_LIBRARY_SONG","payload":{"artistTitle":)"
       R"("Abba - SOS","note":"please","roomId":")" +
           a + R"(","userId":")" + b + R"("}})"},
      {g(guest::Join{{"ann", std::nullopt, "ABCD", "u-17", std::nullopt, uuid(b)}}),
       R"({"kind":"guest","type":"JOIN","payload":{"username":"ann","groupId":null,)"
       R"("joinCode":"ABCD","userId":"u-17","token":null,"locId":")" +
           b + R"("}})"},
      {g(guest::Search{
           {"sos", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}}),
       R"({"kind":"guest","type":"SEARCH","payload":{"query":"sos","artist":null,)"
       R"("filters":null,"page":null,"limit":null,"index":null}})"},
      {g(guest::Search{{"sos", "abba", "x", 2, 18446744073709551615u, uuid(a)}}),
       R"({"kind":"guest","type":"SEARCH","payload":{"query":"sos","artist":"abba",)"
       R"("filters":"x","page":2,"limit":18446744073709551615,"index":")" +
           a + R"("}})"},
      {g(guest::Message{{"hi", uuid(b)}}),
       R"({"kind":"guest","type":"MESSAGE","payload":{"message":"hi","destination":")" + b +
           R"("}})"},
      {p(player::PlayerJoin{{uuid(a), uuid(b), "t", std::nullopt}}),
       R"({"kind":"player","type":"PLAYER_JOIN","payload":{"playerId":")" + a +
           R"(","locationId":")" + b + R"(","token":"t","sessionCode":null}})"},
      {p(player::OnSongEnd{"0"}), R"({"kind":"player","type":"ON_SONG_END","payload":"0"})"},
      {p(player::PlayError{{"r1", "3", "17", media_error::MediaNotSupported{}}}),
       R"({"kind":"player","type":"PLAY_ERROR","payload":{"requestId":"r1","index":"3",)"
       R"("songId":"17","error":{"mediaNotSupported":null}}})"},
      {p(player::PlayError{{"r1", "3", "17", media_error::MediaNotFound{}}}),
       R"({"kind":"player","type":"PLAY_ERROR","payload":{"requestId":"r1","index":"3",)"
       R"("songId":"17","error":"mediaNotFound"}})"},
      {p(player::PlayError{{"r1", "3", "17", media_error::Error{"disk"}}}),
       R"({"kind":"player","type":"PLAY_ERROR","payload":{"requestId":"r1","index":"3",)"
       R"("songId":"17","error":{"error":"disk"}}})"},
      {p(player::RequestSnapshot{}), R"({"kind":"player","type":"REQUEST_SNAPSHOT"})"},
      {v(viewer_action::Join{{"tv", uuid(a), "t"}}),
       R"({"kind":"viewer","type":"JOIN","payload":{"name":"tv","locationId":")" + a +
           R"(","token":"t"}})"},
      {v(viewer_action::RequestSnapshot{}), R"({"kind":"viewer","type":"REQUEST_SNAPSHOT"})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each row that differs.
  for (const auto& r : rows) EXPECT_EQ(msg_only(r.msg), r.text);
}

TEST(RelayRequests, TextsAndIdentifiers) {
  // An identifier read in upper case is written in lower case.
  auto upper = kovira::parse_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8");
  // The value is dereferenced below, so the test has to stop here if parsing failed.
  ASSERT_TRUE(upper);
  // The expected text uses kIdA, the lower-case spelling of the same identifier, so the letter
  // case of the input must not survive parsing.
  EXPECT_EQ(msg_only(g(guest::Message{{"x", *upper}})),
            R"({"kind":"guest","type":"MESSAGE","payload":{"message":"x","destination":")" + kIdA +
                R"("}})");
  struct Row {
    // The raw bytes handed to the message.
    std::string text;
    // The JSON string expected for them, with its surrounding quotes.
    std::string written;
  };
  const std::vector<Row> rows = {
      {"a\"b\\c\nd\x01", R"("a\"b\\c\nd\u0001")"},
      {"\b\f\r\t\x1f", R"("\b\f\r\t\u001f")"},
      {"/ok", R"("/ok")"},
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
       "\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\""},
      // A broken sequence is replaced, so the message stays JSON.
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
  };
  for (const auto& r : rows) {
    // This message's payload is a bare string, so the expected text stands directly after the key
    // and just one brace closes the message.
    EXPECT_EQ(msg_only(s(staff::UpdateDisplayName{r.text})),
              R"({"kind":"staff","type":"UPDATE_DISPLAY_NAME","payload":)" + r.written + "}");
  }
}

// Each token used here contains the word "secret", so a single search finds a leak whichever field
// it comes from.
TEST(RelayRequests, DiagnosticFormsCarryNoToken) {
  // The KoviraJoin message has to stay first, because the check after the loop reads it by index.
  const std::vector<Actions> msgs = {
      s(staff::KoviraJoin{{uuid(kIdA), "host", "secret-join-token", "secret-old-token"}}),
      s(staff::StaffJoin{{uuid(kIdA), "host", "secret-staff-token", uuid(kIdB)}}),
      p(player::PlayerJoin{{uuid(kIdA), uuid(kIdB), "secret-player-token", std::nullopt}}),
      v(viewer_action::Join{{"tv", uuid(kIdA), "secret-viewer-token"}}),
  };
  for (const auto& m : msgs) {
    const std::string text = kovira::codec::debug(m);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    // The search above would also pass if the field were missing from the text, so the masked
    // field itself is required as well.
    EXPECT_NE(text.find("token: ***"), std::string::npos) << text;
  }
  // An optional token keeps its Some(...) around the mask, so the text still shows that a previous
  // token was present.
  EXPECT_NE(kovira::codec::debug(msgs[0]).find("previous_token: Some(***)"), std::string::npos);

  kovira::PlayerState state = short_player_state();
  // Set here so that the optional field holds a value to mask, whatever the helper put in the
  // state.
  state.login_token = "secret-login-token";
  // The token sits several levels down, in a state inside a Joined reply inside a Player reply, so
  // masking has to hold for nested values and not just for a message's own fields.
  const std::string reply_text =
      kovira::codec::debug(ResponseActions(replies::Player{player_reply::Joined{state}}));
  EXPECT_EQ(reply_text.find("secret"), std::string::npos) << reply_text;
  EXPECT_NE(reply_text.find("login_token: Some(***)"), std::string::npos) << reply_text;
}
