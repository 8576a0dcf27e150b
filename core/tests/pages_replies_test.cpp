// The exact bytes of the payloads and members written into the pages' replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovira/protocol/guest.hpp"
#include "kovira/protocol/views.hpp"
#include "kovira/records/app_config.hpp"
#include "kovira/records/library.hpp"
#include "kovira/records/player_state.hpp"
#include "kovira/records/scan.hpp"
#include "kovira/records/song.hpp"
#include "protocol_test_support.hpp"

using namespace proto_test;
using kovira::codec::to_json;

TEST(PagesReplies, WrittenBytes) {
  namespace ms = kovira::media_server;
  namespace st = kovira::scan_status;
  // The last member is an empty optional. It must be written as "songs":null and not left out.
  kovira::Songlist list{4, "Party", {"fun", "80s"}, 1700000000, 1700000001, std::nullopt};
  // This scan and the next differ in how the status is written: an error becomes the object
  // {"error":"disk gone"}, a finished scan the bare string "complete".
  kovira::ScanInfo failed{std::nullopt, "/m", st::Error{"disk gone"}, 10, std::nullopt, 5, 0};
  kovira::ScanInfo done{7, "/m", st::Complete{}, 10, 10, 5, 3};
  kovira::Guest guest{uuid(kIdB), "a\"b\\c\nd\x1f\xC3\xA9", 1, 2, 3, 4294967295u, 0};
  // Volume 255 must come out as a number, not as a character, and the three empty optionals as
  // null.
  kovira::protocol::GuestSessionView view{
      std::nullopt, "Zoë's",      255,         kovira::PlayState::Error, kovira::SessionMode::Std,
      false,        std::nullopt, std::nullopt};
  kovira::DbSong row{3,          "Abba",  "SOS", "", "1975", "1",   "Pop",
                     "/m/a.mp3", "a.mp3", "h",   "", "",     "200", kovira::media::Ext{"webm"},
                     "",         ""};
  struct Row {
    std::string written;
    std::string want;
  };
  // The order of keys is part of what is compared, so moving a member in a writer breaks its row.
  // An empty text is still written, as in "url":"" for the cloud server, while the origin server
  // has no url key at all.
  const std::vector<Row> rows = {
      {to_json(list), R"({"id":4,"name":"Party","tags":["fun","80s"],"createdAt":1700000000,)"
                      R"("updatedAt":1700000001,"songs":null})"},
      {to_json(kovira::MediaServerInfo(ms::Origin{})), R"({"type":"origin"})"},
      {to_json(kovira::MediaServerInfo(ms::Local{"http://192.168.1.5:22280"})),
       R"({"type":"local","url":"http://192.168.1.5:22280"})"},
      {to_json(kovira::MediaServerInfo(ms::Cloud{""})), R"({"type":"cloud","url":""})"},
      {to_json(failed),
       R"({"id":null,"path":"/m","status":{"error":"disk gone"},"total":10,"processed":null,)"
       R"("requestedAt":5,"scanDuration":0})"},
      {to_json(done),
       R"({"id":7,"path":"/m","status":"complete","total":10,"processed":10,"requestedAt":5,)"
       R"("scanDuration":3})"},
      {to_json(kovira::ScanStatus(st::Canceled{})), R"("canceled")"},
      {to_json(kovira::protocol::ClientSearchResponse{{}, "no \"hits\""}),
       R"({"songs":[],"query":"no \"hits\""})"},
      {to_json(guest), R"({"id":")" + kIdB +
                           R"(","name":"a\"b\\c\nd\u001fé","createdAtS":1,"lastSongRequestS":2,)"
                           R"("lastSangAtS":3,"requestCount":4294967295,"singCount":0})"},
      {to_json(view), R"({"id":null,"name":"Zoë's","volume":255,"playState":"error","mode":"std",)"
                      R"("acceptsMessages":false,"currentSong":null,"nextSong":null})"},
      {to_json(kovira::UserPrefs{true, false, true, false, true}),
       R"({"serveMediaLocal":true,"serveAdminApp":false,"serveSingerApp":true,)"
       R"("servePlayerApp":false,"requireLocalLogin":true})"},
      {to_json(row),
       R"({"id":3,"artist":"Abba","title":"SOS","album":"","year":"1975","track":"1",)"
       R"("genre":"Pop","path":"/m/a.mp3","filename":"a.mp3","hash":"h","replayGain":"",)"
       R"("replayPeak":"","duration":"200","mediaType":{"ext":"webm"},"altTitle":"",)"
       R"("altArtist":""})"},
  };
  // A non-fatal check, so one wrong row does not hide the results of the rows after it.
  for (const auto& r : rows) EXPECT_EQ(r.written, r.want);
}
