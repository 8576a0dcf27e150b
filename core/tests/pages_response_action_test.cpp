/*
 * Pins down the exact JSON text of the messages sent to pages, from the outer frame down to nested
 * cloud and start-up payloads. Most checks go one way: a value is built by hand, written with
 * to_json and compared with the whole expected string, so key order and the choice between null
 * and an absent key both count. The start-up record is also read back from stored text, and its
 * diagnostic form is searched for the access code. The tests share no state beyond the small
 * frame-building helper.
 */
#include "kovira/pages/response_action.hpp"

#include <gtest/gtest.h>

using namespace kovira;
using namespace kovira::protocol;
using namespace kovira::pages;
namespace ra = kovira::pages::response_action;
using kovira::codec::debug;
using kovira::codec::to_json;

namespace {

// Wraps an action in a frame with zero numbers, no client id and no acknowledgement wanted. The
// action is taken by value so it can be moved in.
ResponseActionMessage broadcast(ResponseAction a) {
  return {0, 0, std::nullopt, std::move(a), false};
}

}  // namespace

TEST(PagesResponseAction, BroadcastAndReplyFrames) {
  // The absent `cmi` has to appear as null; leaving the key out would fail the comparison.
  EXPECT_EQ(to_json(broadcast(ra::FlashMessage{{FlashStatus::Success, "Saved", true}})),
            R"({"mid":0,"cst":0,"cmi":null,"action":{"type":"FLASH_MESSAGE","payload":)"
            R"({"status":"Success","message":"Saved","autodismiss":true}},"wantsAck":false})");
  // The time 1700000000123 does not fit in 32 bits and must come out whole. `cmi` is text, so "3"
  // keeps its quotes while `mid` 7 has none, and an empty home directory still writes its payload
  // as "".
  ResponseActionMessage reply{7, 1700000000123, "3", ra::HomeDir{""}, false};
  EXPECT_EQ(
      to_json(reply),
      R"({"mid":7,"cst":1700000000123,"cmi":"3","action":{"type":"HOME_DIR","payload":""},"wantsAck":false})");
}

TEST(PagesResponseAction, Payloads) {
  struct Case {
    ResponseAction action;
    std::string json;
  };
  // The same id is kept as text and as a parsed value, because the expected start-up text splices
  // the string in. The literal must stay a valid UUID, since the parse result is dereferenced at
  // once.
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const Uuid uuid = *parse_uuid(id);
  // Only some members are set here. The others keep their defaults, so the StartUpDump row below
  // also pins those: first run and onboarding true, no account, the five preference flags, and a
  // null `lastCheckin`.
  AppInitConfig app;
  app.app_version = "1.2.0";
  app.app_publish_version = "1.2";
  app.local_access_code = "4321";
  app.location_id = "loc";
  app.user_id = "";
  app.db_id = uuid;
  app.db_version = "4";
  // The rows separate three kinds of "nothing": SyncStarted has no payload key, PendingScans
  // without a list writes null, and an empty list writes []. The last rows show the nesting rule:
  // CloudResponseAction keeps the inner `kind`, while the player and staff variants write only the
  // inner `type` because the outer tag already tells which group it is.
  const Case cases[] = {
      {ra::SyncStarted{}, R"({"type":"SYNC_STARTED"})"},
      {ra::LibraryWasUpdated{}, R"({"type":"LIBRARY_WAS_UPDATED"})"},
      {ra::SyncFailed{"no token"}, R"({"type":"SYNC_FAILED","payload":"no token"})"},
      {ra::PendingScans{}, R"({"type":"PENDING_SCANS","payload":null})"},
      {ra::PendingScans{std::vector<ScanInfo>{}}, R"({"type":"PENDING_SCANS","payload":[]})"},
      {ra::ScanInfo{}, R"({"type":"SCAN_INFO","payload":[]})"},
      {ra::DirList{{{{"music", "/home/h/music", "", true, false}}, "/home/h", std::nullopt}},
       R"({"type":"DIR_LIST","payload":{"list":[{"name":"music","path":"/home/h/music","fileType":"","isDir":true,"isMedia":false}],"dir":"/home/h","page":null}})"},
      {ra::DirList{{{}, "/", Pagenation{2, 50, 3, 120}}},
       R"({"type":"DIR_LIST","payload":{"list":[],"dir":"/","page":{"currentPage":2,"pageSize":50,"totalPages":3,"totalItems":120}}})"},
      {ra::DirInfo{{"linux", "/", "/home/h"}},
       R"({"type":"DIR_INFO","payload":{"os":"linux","fileSeparator":"/","homeDir":"/home/h"}})"},
      {ra::CloudConnectionStatus{{true, false, true}},
       R"({"type":"CLOUD_CONNECTION_STATUS","payload":{"isCloudConnected":true,"isWaitingForCloudConnection":false,"shouldReconnectCloud":true}})"},
      {ra::CloudConnectionDump{{false, true, false, {}}},
       R"({"type":"CLOUD_CONNECTION_DUMP","payload":{"isCloudConnected":false,"isWaitingForCloudConnection":true,"shouldReconnectCloud":false,"sessions":[]}})"},
      {ra::UserPrefs{{true, true, false, false, true}},
       R"({"type":"USER_PREFS","payload":{"serveMediaLocal":true,"serveAdminApp":true,"serveSingerApp":false,"servePlayerApp":false,"requireLocalLogin":true}})"},
      {ra::StartUpDump{{"linux", "/", "/home/h", app, true, false}},
       R"({"type":"START_UP_DUMP","payload":{"os":"linux","fileSeparator":"/","homeDir":"/home/h","appInfo":{"isFirstRun":true,"needsOnboarding":true,"hasAccount":false,"appVersion":"1.2.0","appPublishVersion":"1.2","userPrefs":{"serveMediaLocal":true,"serveAdminApp":true,"serveSingerApp":false,"servePlayerApp":false,"requireLocalLogin":true},"localAccessCode":"4321","locationId":"loc","userId":"","dbId":")" +
           id +
           R"(","dbVersion":"4","lastCheckin":null},"isCloudConnected":true,"shouldReconnectCloud":false}})"},
      {ra::CloudResponseAction{replies::Noop{}},
       R"({"type":"CLOUD_RESPONSE_ACTION","payload":{"kind":"noop"}})"},
      {ra::CloudResponseAction{replies::Player{player_reply::Volume{40}}},
       R"({"type":"CLOUD_RESPONSE_ACTION","payload":{"kind":"player","type":"VOLUME","payload":40}})"},
      {ra::CloudResponsePlayerAction{player_reply::Play{}},
       R"({"type":"CLOUD_RESPONSE_PLAYER_ACTION","payload":{"type":"PLAY"}})"},
      {ra::CloudResponseStaffAction{staff_reply::Pong{}},
       R"({"type":"CLOUD_RESPONSE_STAFF_ACTION","payload":{"type":"PONG"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.action), c.json);
}

TEST(PagesResponseAction, PasscodeNeverInLogs) {
  AppInitConfig app;
  app.local_access_code = "98765";
  // The record sits inside an action inside a frame, so the masking has to hold when the code is
  // printed from several levels up.
  std::string d = debug(broadcast(ra::StartUpDump{{"linux", "/", "/", app, false, false}}));
  EXPECT_EQ(d.find("98765"), std::string::npos);
  // Without this check the one above would also pass if the field were simply dropped. Some(***)
  // keeps it visible that a code is set.
  EXPECT_NE(d.find("local_access_code: Some(***)"), std::string::npos);
}

TEST(PagesResponseAction, StoredStartUpInformationReadsBack) {
  // The key-value store keeps the start-up information as this JSON.
  const std::string stored =
      R"({"isFirstRun":false,"needsOnboarding":false,"hasAccount":true,"appVersion":"1","appPublishVersion":"1","userPrefs":{"serveMediaLocal":false,"serveAdminApp":true,"serveSingerApp":true,"servePlayerApp":true,"requireLocalLogin":false},"locationId":"l","userId":"u","dbId":"67e5504410b1426f9247bb680e5fe0c8","dbVersion":"4"})";
  // The text leaves out `localAccessCode` and `lastCheckin` and gives `dbId` without hyphens, and
  // all of that has to be accepted.
  auto r = codec::read_json<AppInitConfig>(stored);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->local_access_code);
  EXPECT_FALSE(r->last_checkin);
  // The flag defaults to true, as the StartUpDump row shows, so false here proves that the value
  // came from the stored text.
  EXPECT_FALSE(r->user_prefs.serve_media_local);
  // Several required fields are absent, but the error names the first one in record order after
  // `isFirstRun`, which is given.
  auto missing = codec::read_json<AppInitConfig>(R"({"isFirstRun":false})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `needsOnboarding`");
}

// A reply whose payload its caller writes in place (a list written straight from the
// database) has the reply's own tags and keys.
TEST(PagesResponseAction, APayloadWrittenInPlace) {
  namespace qr = kovira::query_result;
  struct Case {
    QueryResult list;
    std::string json;
  };
  const Case cases[] = {
      {qr::StoredSongs{},
       R"({"type":"QUERY_RESULT","payload":{"type":"STORED_SONGS","payload":[1,2]}})"},
      {qr::Songs{}, R"({"type":"QUERY_RESULT","payload":{"type":"SONGS","payload":[1,2]}})"},
  };
  // Each pass starts with an empty string that the writer fills, so nothing carries over between
  // rows.
  for (const Case& c : cases) {
    std::string got;
    json::Writer w(got);
    // The outer call writes the QUERY_RESULT tag and runs the callback where its payload belongs.
    // The inner call does the same for the list's own tag, and the innermost callback appends the
    // bytes [1,2] directly. The lists are default-built, so those numbers can only have come from
    // the callback.
    ra::write_with_payload(w, ra::QueryResult{c.list}, [&](json::Writer& w) {
      qr::write_with_payload(w, c.list, [](json::Writer& w) { w.raw_in_place().append("[1,2]"); });
    });
    EXPECT_EQ(got, c.json);
  }
}
