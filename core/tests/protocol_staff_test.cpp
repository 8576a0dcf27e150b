/*
 * Covers the staff side of the Actions envelope, from the wire text of its tags to the debug text
 * of its values. Small functions build the sample join and song records, and a constant beside
 * each holds the JSON it must match. The tag table, the written-back rows and the debug checks
 * share these pairs, so a changed sample shows up in several tests. The reading rules use inputs
 * of their own, made of slightly wrong envelopes and the error that each must give.
 */
#include <gtest/gtest.h>

#include "kovira/protocol/session.hpp"
#include "protocol_test_support.hpp"

using namespace kovira::protocol;
using namespace proto_test;
using kovira::codec::debug;
using K = kovira::json::ErrorKind;

namespace {

// The staff tags as the unknown variant message lists them, 45 names in the same order as the rows
// of the envelope test. A new tag has to be added here, in that table and in the "i < 45" message
// of the reading rules.
const std::string kStaffTags =
    "`STAFF_JOIN`, `STAFF_JOIN_WITH_SESSION`, `CREATE_DEFAULT_SESSION`, `KOVIRA_JOIN`, "
    "`UPDATE_MEDIA_SERVER_URL`, `PLAY`, `PAUSE`, `STOP`, `NEXT`, `VOLUME`, `REQUEST_SNAPSHOTS`, "
    "`REQUEST_SONG`, `REQUEST_SONG_NEXT`, `NEW_SESSION`, `UPDATE_SESSION_CODE`, "
    "`NEW_SESSION_CODE`, `SKIP_SONGS`, `UPDATE_PLAYLIST`, `UPDATE_PLAYLIST_LAST_UP`, "
    "`UPDATE_SETTINGS`, `UPDATE_DISPLAY_NAME`, `SHOW_QRCODE`, `SHOW_URL`, `SHOW_JOINCODE`, "
    "`SHOW_VOLUME`, `SHOW_PLAYLIST`, `SHOW_MARQUEE`, `SHOW_INFOBAR`, `SHOW_ANNOUNCEMENTS`, "
    "`SHOW_CONTROLS`, `SHOW_PROGRESS`, `SHOW_OVERLAY`, `ACCEPT_MESSAGES`, "
    "`UPDATE_PLAY_LIST_MAX_LENGTH`, `UPDATE_ON_SONG_END`, `CLOSE_SESSION`, "
    "`UPDATE_SESSION_MODE`, `UPDATE_PLAYLIST_MODE`, `REJECT_REQUEST`, `ACCEPT_REQUEST`, "
    "`CLEAR_REQUEST_LIST`, `CLEAR_PLAYLIST`, `REMOVE_SONG`, `PLAY_RANDOM`, `PING`";

// Initialised by position, so the values must follow the member order: user id, name, token,
// location id. Two different ids are used so that swapping the first and last would change the
// text.
StaffJoin staff_join() {
  return {uuid(kIdA), "host", "staff-token-7", uuid(kIdB)};
}
const std::string kStaffJoin = R"({"userId":")" + kIdA +
                               R"(","username":"host","token":"staff-token-7","locationId":")" +
                               kIdB + R"("})";

// The missing previous token is deliberate: kKvrJoin shows that an empty optional is written as
// null and not left out.
KvrJoin kvr_join() {
  return {uuid(kIdA), "_", "kvr-token-9", std::nullopt};
}
const std::string kKvrJoin =
    R"({"userId":")" + kIdA + R"(","username":"_","token":"kvr-token-9","previousToken":null})";

// The song id is text even though it looks like a number; the reading rules check that a bare 17
// is refused.
RequestedSongAction song_action() {
  return {uuid(kIdA), uuid(kIdB), "17"};
}
const std::string kSongAction =
    R"({"sessionId":")" + kIdA + R"(","songRequestId":")" + kIdB + R"(","songId":"17"})";

// Puts a staff action into the envelope, both as the wrapper for check_vocabulary and for the
// debug checks. Because the parameter is the whole vocabulary, a single tag such as
// staff::Volume{50} converts on the way in.
Actions as_staff(const StaffActions& a) {
  return actions::Staff{a};
}

}  // namespace

// StaffJoin names both a payload record in kovira::protocol and a tag in staff. With both
// namespaces opened the bare name would be ambiguous, which is why the first row spells out
// staff::StaffJoin while the other tags need no prefix.
TEST(ProtocolStaff, EveryTagInItsEnvelope) {
  using namespace staff;
  const std::string rs = kRequestedSong;
  // The rows must stay in position order and without gaps, since a row's index is what
  // check_vocabulary sends in place of its tag. VOLUME is row 9, so
  // {"kind":"staff","type":9,"payload":50} must read as Volume{50}. The closing true asks for that
  // object form on both roads, which the reply vocabularies do not accept.
  check_vocabulary<Actions, StaffActions>(
      "staff",
      {
          {staff::StaffJoin{staff_join()}, "STAFF_JOIN", kStaffJoin},
          {StaffJoinWithSession{staff_join()}, "STAFF_JOIN_WITH_SESSION", kStaffJoin},
          {CreateDefaultSession{}, "CREATE_DEFAULT_SESSION"},
          {KoviraJoin{kvr_join()}, "KOVIRA_JOIN", kKvrJoin},
          {UpdateMediaServerUrl{"http://10.0.0.2:22280"}, "UPDATE_MEDIA_SERVER_URL",
           "\"http://10.0.0.2:22280\""},
          {Play{}, "PLAY"},
          {Pause{}, "PAUSE"},
          {Stop{}, "STOP"},
          {Next{}, "NEXT"},
          {Volume{50}, "VOLUME", "50"},
          {RequestSnapshots{}, "REQUEST_SNAPSHOTS"},
          {RequestSong{requested_song()}, "REQUEST_SONG", rs},
          {RequestSongNext{requested_song()}, "REQUEST_SONG_NEXT", rs},
          {NewSession{}, "NEW_SESSION"},
          {UpdateSessionCode{"WXYZ"}, "UPDATE_SESSION_CODE", "\"WXYZ\""},
          {NewSessionCode{}, "NEW_SESSION_CODE"},
          {SkipSongs{2}, "SKIP_SONGS", "2"},
          {UpdatePlaylist{{requested_song(), requested_song()}}, "UPDATE_PLAYLIST",
           "[" + rs + "," + rs + "]"},
          {UpdatePlaylistLastUp{requested_song()}, "UPDATE_PLAYLIST_LAST_UP", rs},
          {UpdateSettings{player_options()}, "UPDATE_SETTINGS", kPlayerOptions},
          {UpdateDisplayName{"Fri \"late\""}, "UPDATE_DISPLAY_NAME", R"("Fri \"late\"")"},
          {ShowQrcode{true}, "SHOW_QRCODE", "true"},
          {ShowUrl{false}, "SHOW_URL", "false"},
          {ShowJoincode{true}, "SHOW_JOINCODE", "true"},
          {ShowVolume{true}, "SHOW_VOLUME", "true"},
          {ShowPlaylist{false}, "SHOW_PLAYLIST", "false"},
          {ShowMarquee{true}, "SHOW_MARQUEE", "true"},
          {ShowInfobar{true}, "SHOW_INFOBAR", "true"},
          {ShowAnnouncements{false}, "SHOW_ANNOUNCEMENTS", "false"},
          {ShowControls{true}, "SHOW_CONTROLS", "true"},
          {ShowProgress{true}, "SHOW_PROGRESS", "true"},
          {ShowOverlay{false}, "SHOW_OVERLAY", "false"},
          {AcceptMessages{true}, "ACCEPT_MESSAGES", "true"},
          {UpdatePlayListMaxLength{10}, "UPDATE_PLAY_LIST_MAX_LENGTH", "10"},
          {UpdateOnSongEnd{kovira::song_end::Autoplay{}}, "UPDATE_ON_SONG_END", "\"autoplay\""},
          {CloseSession{}, "CLOSE_SESSION"},
          {UpdateSessionMode{kovira::SessionMode::StdOpen}, "UPDATE_SESSION_MODE", "\"stdOpen\""},
          {UpdatePlaylistMode{kovira::PlaylistMode::SinceLastSang}, "UPDATE_PLAYLIST_MODE",
           "\"sinceLastSang\""},
          {RejectRequest{song_action()}, "REJECT_REQUEST", kSongAction},
          {AcceptRequest{song_action()}, "ACCEPT_REQUEST", kSongAction},
          {ClearRequestList{}, "CLEAR_REQUEST_LIST"},
          {ClearPlaylist{}, "CLEAR_PLAYLIST"},
          {RemoveSong{song_action()}, "REMOVE_SONG", kSongAction},
          {PlayRandom{}, "PLAY_RANDOM"},
          {Ping{}, "PING"},
      },
      as_staff, true);
}

TEST(ProtocolStaff, ReadingRules) {
  // Volume is tried on both sides of its range: 255 reads, 256 and -1 are out of range, and 50.0
  // is a wrong type although its value is whole. Position 45 is one past PING at 44. An object may
  // leave out the payload of NEXT, but the array form needs exactly three elements, so two and
  // four both fail. A record payload may be an array as well, again only at full length, hence the
  // error for REMOVE_SONG with two ids.
  expect_reads<Actions>(
      {
          {R"({"kind":"staff","type":"PLAY","payload":{}})", Road::both, K::WrongType},
          {R"({"kind":"staff","type":"VOLUME","payload":255})"},
          {R"({"kind":"staff","type":"VOLUME","payload":256})", Road::both, K::OutOfRange,
           "expected u8"},
          {R"({"kind":"staff","type":"VOLUME","payload":-1})", Road::both, K::OutOfRange},
          {R"({"kind":"staff","type":"VOLUME","payload":50.0})", Road::both, K::WrongType},
          {R"({"kind":"staff","type":"SHOW_QRCODE","payload":1})", Road::both, K::WrongType,
           "expected a boolean"},
          {R"({"kind":"staff","type":9,"payload":80})"},
          {R"({"kind":"staff","type":45})", Road::both, K::OutOfRange, "variant index 0 <= i < 45"},
          {R"({"kind":"staff","type":"play"})", Road::both, K::UnknownTag,
           "unknown variant `play`, expected one of " + kStaffTags},
          {R"({"kind":"staff","type":"REQUEST_SNAPSHOT"})", Road::both, K::UnknownTag},
          {R"({"kind":"staff","payload":null})", Road::both, K::MissingKey, "missing field `type`"},
          {R"({"kind":"staff","type":"NEXT","type":"NEXT"})", Road::both, K::RepeatedKey},
          {R"(["staff","NEXT"])", Road::both, K::WrongLength},
          {R"(["staff","NEXT",null,null])", Road::both, K::WrongLength},
          {R"({"kind":"staff","type":"ACCEPT_REQUEST","payload":{"sessionId":")" + kIdA +
               R"(","songRequestId":")" + kIdB + R"(","songId":17}})",
           Road::both, K::WrongType},
          {R"({"kind":"staff","type":"KOVIRA_JOIN","payload":{"userId":")" + kIdA +
               R"(","username":"_"}})",
           Road::both, K::MissingKey, "missing field `token`"},
          {R"({"kind":"staff","type":"STAFF_JOIN","payload":{"userId":")" + kIdA +
               R"(","username":"h","token":"t"}})",
           Road::both, K::MissingKey, "missing field `locationId`"},
          {R"({"kind":"staff","type":"REMOVE_SONG","payload":[")" + kIdA + R"(",")" + kIdB +
               R"("]})",
           Road::both, K::WrongLength, "struct RequestedSongAction with 3 elements"},
          {R"({"kind":"staff","type":"UPDATE_SESSION_MODE","payload":"vQ"})", Road::both,
           K::UnknownTag},
      },
      "staff");
}

// Reads loosely written envelopes and compares the text they are written back as. The STAFF_JOIN
// row sends its location id in upper case and must come back equal to kStaffJoin, and NEXT loses
// both its null payload and the stray sessionId.
TEST(ProtocolStaff, PayloadRecordsAsWrittenBack) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      // Unknown keys are gone, absent optional members come back as null, UUIDs in
      // lower case, the keys in declaration order.
      {R"({"type":"ACCEPT_REQUEST","payload":{"songId":"17","extra":1,"songRequestId":")" + kIdB +
           R"(","sessionId":")" + kIdA + R"("},"kind":"staff"})",
       R"({"kind":"staff","type":"ACCEPT_REQUEST","payload":)" + kSongAction + "}"},
      {R"({"kind":"staff","type":"KOVIRA_JOIN","payload":{"userId":")" + kIdA +
           R"(","username":"_","token":"kvr-token-9"}})",
       R"({"kind":"staff","type":"KOVIRA_JOIN","payload":)" + kKvrJoin + "}"},
      {R"({"kind":"staff","type":"STAFF_JOIN","payload":{"userId":")" + kIdA +
           R"(","username":"host","token":"staff-token-7","locationId":"A1A2A3A4-B1B2-C1C2-D1D2-D3D4D5D6D7D8"}})",
       R"({"kind":"staff","type":"STAFF_JOIN","payload":)" + kStaffJoin + "}"},
      {R"({"kind":"staff","type":"UPDATE_PLAYLIST","payload":[]})",
       R"({"kind":"staff","type":"UPDATE_PLAYLIST","payload":[]})"},
      {R"({"kind":"staff","type":"NEXT","payload":null,"sessionId":"x"})",
       R"({"kind":"staff","type":"NEXT"})"},
  };
  for (const auto& r : rows) {
    // Both roads must give the same text, so a difference between reading text and reading a held
    // value cannot hide in these rows.
    for (Road road : {Road::text, Road::held}) {
      auto got = read_on<Actions>(road, r.in);
      ASSERT_TRUE(got) << r.in << " -> " << got.error().to_string();
      EXPECT_EQ(kovira::codec::to_json(*got), r.out);
    }
  }
}

// Tokens must print as *** so that a logged action does not reveal them, while the user name and
// the ids stay readable.
TEST(ProtocolStaff, DiagnosticForms) {
  KvrJoin with_previous = kvr_join();
  // With a value set, the output must be Some(***): it tells that a previous token was given but
  // not which one. The next check covers the same record without it, which prints None.
  with_previous.previous_token = "old-token-3";
  EXPECT_EQ(debug(as_staff(staff::KoviraJoin{with_previous})),
            "Staff(KoviraJoin(KvrJoin { user_id: " + kIdA +
                ", username: \"_\", token: ***, previous_token: Some(***) }))");
  EXPECT_EQ(debug(as_staff(staff::KoviraJoin{kvr_join()})),
            "Staff(KoviraJoin(KvrJoin { user_id: " + kIdA +
                ", username: \"_\", token: ***, previous_token: None }))");
  // The name appears twice because the outer StaffJoin is the tag and the inner one is the record
  // it carries.
  EXPECT_EQ(debug(as_staff(staff::StaffJoin{staff_join()})),
            "Staff(StaffJoin(StaffJoin { user_id: " + kIdA +
                ", username: \"host\", token: ***, location_id: " + kIdB + " }))");
  EXPECT_EQ(debug(as_staff(staff::Volume{50})), "Staff(Volume(50))");
  EXPECT_EQ(debug(as_staff(staff::ShowQrcode{true})), "Staff(ShowQrcode(true))");
  // An enum prints its C++ name here, while on the wire it has a spelling of its own, as StdOpen
  // does with "stdOpen" in the tag table.
  EXPECT_EQ(debug(as_staff(staff::UpdateSessionMode{kovira::SessionMode::Vq})),
            "Staff(UpdateSessionMode(Vq))");
  // The two UUIDs print without quotes, but the song id is text and keeps them.
  EXPECT_EQ(debug(as_staff(staff::RemoveSong{song_action()})),
            "Staff(RemoveSong(RequestedSongAction { session_id: " + kIdA +
                ", song_request_id: " + kIdB + ", song_id: \"17\" }))");
}
