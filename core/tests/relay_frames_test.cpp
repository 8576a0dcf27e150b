/*
 * Compares the relay envelopes and the media info records with exact JSON text, reads that text
 * back, and checks the kind of error, often with its message, for input that must be refused.
 * Expected texts are pieced together from shared ids and set beside values built field by field,
 * and helper functions take both as table rows. The failure replies are written and read back
 * directly in a loop. The last test puts one token text into records of several roles and searches
 * their diagnostic forms for it.
 */
#include <gtest/gtest.h>

#include "kovira/relay/frames.hpp"
#include "kovira/protocol/media_info.hpp"
#include "protocol_test_support.hpp"

using namespace kovira::protocol;
using namespace kovira::relay;
using namespace proto_test;
using kovira::codec::debug;
using kovira::codec::to_json;
using K = kovira::json::ErrorKind;

namespace {

// The nil UUID in text form. The failure replies below carry it as both "mid" and "dst".
const std::string kNil = "00000000-0000-0000-0000-000000000000";

}  // namespace

// Members may arrive in different orders, but the written order is fixed. With "kind" last, "type"
// and "payload" come before the role that gives them meaning, so a reader cannot settle the action
// until it has seen the whole "msg" object.
TEST(RelayFrames, ClientRequestAsThePagesAndTheRelaySendIt) {
  // The host console's command as it stands in "CLOUD_ACTION", "kind" last.
  const std::string from_page = R"({"senderId":")" + kIdA + R"(","destId":")" + kIdB +
                                R"(","sentAt":1700000000123,"msg":{"type":"VOLUME","payload":50,)"
                                R"("kind":"staff"},"cmi":"12"})";
  // Same frame with "kind" moved to the front of "msg". Texts are compared character by character,
  // so the order of members counts here.
  const std::string to_relay = R"({"senderId":")" + kIdA + R"(","destId":")" + kIdB +
                               R"(","sentAt":1700000000123,"msg":{"kind":"staff","type":"VOLUME",)"
                               R"("payload":50},"cmi":"12"})";
  // The "sentAt" value 1700000000123 does not fit in 32 bits, so a narrower field would break this
  // row. "cmi" is the text "12", not a number.
  ClientRequest volume{uuid(kIdA), uuid(kIdB), 1700000000123, actions::Staff{staff::Volume{50}},
                       "12"};
  // The player page's bare envelope, without "cmi".
  const std::string snapshot = R"({"senderId":")" + kIdA + R"(","destId":")" + kIdA +
                               R"(","sentAt":1,"msg":{"kind":"player","type":"REQUEST_SNAPSHOT"},)"
                               R"("cmi":null})";
  // An empty "cmi" is written as null, and the second text for this value, which leaves the member
  // out, must read as the same record. Sender and destination may be the same id.
  ClientRequest player{uuid(kIdA), uuid(kIdA), 1, actions::Player{player::RequestSnapshot{}},
                       std::nullopt};
  // Each row holds the value, the exact text written for it, and other texts that must read to the
  // same value.
  expect_trips<ClientRequest>(
      {{volume, to_relay, {from_page}},
       {player,
        snapshot,
        {R"({"msg":{"type":"REQUEST_SNAPSHOT","kind":"player"},"sentAt":1,"destId":")" + kIdA +
         R"(","senderId":")" + kIdA + R"("})"}}},
      "ClientRequest");
  // Shared middle part of the failing frames, ending in a comma so that a row can append its next
  // member directly.
  const std::string ids = R"("destId":")" + kIdB + R"(","sentAt":1,)";
  // Snake-case names count as unknown members, so the first row fails on the absent "senderId". A
  // null "cmi" still counts as seen, which makes the second one a repeat. The stray x after the
  // closing brace exists only in text, hence Road::text for that row alone.
  expect_reads<ClientRequest>(
      {
          {R"({"sender_id":")" + kIdA + R"(","dest_id":")" + kIdB +
               R"(","sent_at":1,"msg":{"kind":"staff","type":"PLAY"}})",
           Road::both, K::MissingKey, "missing field `senderId`"},
          {R"({"senderId":")" + kIdA + R"(",)" + ids + R"("cmi":"1"})", Road::both, K::MissingKey,
           "missing field `msg`"},
          {R"({"senderId":")" + kIdA + R"(",)" + ids +
               R"("msg":{"kind":"staff","type":"PLAY"},"cmi":null,"cmi":"2"})",
           Road::both, K::RepeatedKey, "duplicate field `cmi`"},
          {R"({"senderId":")" + kIdA + R"(",)" + ids + R"("msg":{"kind":"staff","type":"PLAX"}})",
           Road::both, K::UnknownTag},
          {R"({"senderId":")" + kIdA + R"(",)" + ids + R"("msg":{"kind":"staff","type":"PLAY"}} x)",
           Road::text, K::Syntax},
      },
      "ClientRequest");
}

// "cst" and "cmi" may be left out of a reply, while "action" and "wantsAck" are required.
TEST(RelayFrames, ClientResponseFromTheRelay) {
  // A reply without content, such as PONG, is written without a "payload" member, yet the empty
  // "cst" and "cmi" are written as null.
  const std::string frame = R"({"mid":")" + kIdA + R"(","dst":")" + kIdB +
                            R"(","action":{"kind":"staff","type":"PONG"},"cst":null,"cmi":null,)"
                            R"("wantsAck":false})";
  ClientResponse pong{uuid(kIdA),   uuid(kIdB),   replies::Staff{staff_reply::Pong{}},
                      std::nullopt, std::nullopt, false};
  // The counterpart with both optional members filled: "cst" is the number 42 and "cmi" the text
  // "7".
  ClientResponse joined{
      uuid(kIdA), uuid(kIdB), replies::Player{player_reply::JoinError{"No Credentials"}},
      42,         "7",        true};
  expect_trips<ClientResponse>(
      {{pong,
        frame,
        {R"({"wantsAck":false,"action":{"type":"PONG","kind":"staff"},"dst":")" + kIdB +
         R"(","mid":")" + kIdA + R"("})"}},
       {joined,
        R"({"mid":")" + kIdA + R"(","dst":")" + kIdB +
            R"(","action":{"kind":"player","type":"JOIN_ERROR","payload":"No Credentials"},)"
            R"("cst":42,"cmi":"7","wantsAck":true})"}},
      "ClientResponse");
  // Valid ids followed by a comma, so the rows built on it can fail only through what they append.
  const std::string head = R"({"mid":")" + kIdA + R"(","dst":")" + kIdB + R"(",)";
  // Repeating "cst" fails even though both values are 1. In the last row the error comes from
  // inside the payload: the empty JOINED_KVR object lacks "id", and that message reaches the
  // caller of the frame reader unchanged.
  expect_reads<ClientResponse>(
      {
          {head + R"("action":{"kind":"noop"}})", Road::both, K::MissingKey,
           "missing field `wantsAck`"},
          {head + R"("wantsAck":true})", Road::both, K::MissingKey, "missing field `action`"},
          {R"({"mid":"7","dst":")" + kIdB + R"(","action":{"kind":"noop"},"wantsAck":true})",
           Road::both, K::BadUuid},
          {head + R"("action":{"kind":"noop"},"wantsAck":true,"cst":1,"cst":1})", Road::both,
           K::RepeatedKey, "duplicate field `cst`"},
          {head + R"("action":{"kind":"staff","type":"JOINED_KVR","payload":{}},"wantsAck":true})",
           Road::both, K::MissingKey, "missing field `id`"},
      },
      "ClientResponse");
  // Ids appear without quotes, and the role wraps the reply as Staff(Pong).
  EXPECT_EQ(debug(pong), "ClientResponse { mid: " + kIdA + ", dst: " + kIdB +
                             ", action: Staff(Pong), cst: None, cmi: None, wants_ack: false }");
}

// Replies built locally from a message text must have the same form as those read from the relay.
// An empty message stays an empty string in "payload" and does not become null.
TEST(RelayFrames, FailureReplies) {
  const struct {
    ClientResponse frame;
    std::string text;
  } rows[] = {
      {new_error_response_message("connection failed"),
       R"({"mid":")" + kNil + R"(","dst":")" + kNil +
           R"(","action":{"kind":"staff","type":"JOIN_KVR_ERROR","payload":"connection failed"},)"
           R"("cst":null,"cmi":null,"wantsAck":false})"},
      {new_error_response_message(""),
       R"({"mid":")" + kNil + R"(","dst":")" + kNil +
           R"(","action":{"kind":"staff","type":"JOIN_KVR_ERROR","payload":""},)"
           R"("cst":null,"cmi":null,"wantsAck":false})"},
      {new_connection_closed_message("Cloud connection closed"),
       R"({"mid":")" + kNil + R"(","dst":")" + kNil +
           R"(","action":{"kind":"staff","type":"CONNECTION_CLOSED",)"
           R"("payload":"Cloud connection closed"},"cst":null,"cmi":null,"wantsAck":false})"},
  };
  // Each reply is checked in both directions: written to the exact text, then read back to an
  // equal value.
  for (const auto& r : rows) {
    EXPECT_EQ(to_json(r.frame), r.text);
    auto back = kovira::codec::read_json<ClientResponse>(r.text);
    // Stops before the dereference below if reading failed.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r.frame);
  }
}

TEST(RelayFrames, MediaInfo) {
  // Error data takes two shapes: a bare word for media not found, and an object with an "error"
  // member for a free text.
  EXPECT_EQ(to_json(media_info_not_found()), R"({"kind":"error","data":"mediaNotFound"})");
  EXPECT_EQ(to_json(media_info_error_text("bad id")),
            R"({"kind":"error","data":{"error":"bad id"}})");
  // Neither error may pass for a found result, not even one with an empty text.
  EXPECT_FALSE(std::holds_alternative<media_result::Found>(media_info_not_found()));
  EXPECT_FALSE(std::holds_alternative<media_result::Found>(media_info_error_text("")));
  // The empty token in seventh place is written as "mediaToken":null, not left out.
  CurrentMedia media{kovira::media::Mp3{}, "5",          "17", "/media/p/17", "/media/p/17?sidecar",
                     kovira::media::Cdg{}, std::nullopt, "pl"};
  MediaInfoResult found = media_result::Found{{media, "r1", "17"}};
  // "songId" appears twice, once inside "currentMedia" and once beside "requestId".
  EXPECT_EQ(to_json(found),
            R"({"kind":"found","data":{"currentMedia":{"mediaType":"mp3","mediaId":"5",)"
            R"("songId":"17","mediaUrl":"/media/p/17","sidecarUrl":"/media/p/17?sidecar",)"
            R"("sidecarType":"cdg","mediaToken":null,"playlistSongId":"pl"},"requestId":"r1",)"
            R"("songId":"17"}})");
  // The outer Error is the result's alternative, the inner one the error that holds a text.
  EXPECT_EQ(debug(media_info_error_text("x")), "Error(Error(\"x\"))");
  // A row with text alone must read without error. The number 4 for "songId" is not turned into
  // text.
  expect_reads<MediaInfoRequest>(
      {
          {R"({"playlistId":"a","playlistSongId":"b","songIndex":"c","songId":"d",)"
           R"("playerId":"e","requestId":"f"})"},
          {R"({"playlistId":"a","playlistSongId":"b","songIndex":"c","songId":4,)"
           R"("playerId":"e","requestId":"f"})",
           Road::both, K::WrongType},
          {R"({"playlistId":"a","playlistSongId":"b","songIndex":"c","songId":"d",)"
           R"("playerId":"e"})",
           Road::both, K::MissingKey, "missing field `requestId`"},
      },
      "MediaInfoRequest");
}

// No token text shows in the diagnostic form of any record that carries one.
TEST(RelayFrames, DiagnosticFormsCarryNoToken) {
  // The search below looks for the fragment "5ecret", so a form that shows just the end of the
  // token is caught too.
  const std::string secret = "tok-5ecret";
  kovira::PlayerState state = player_state();
  state.login_token = secret;
  CurrentMedia media{kovira::media::Mp4{}, "1", "2", "u", std::nullopt, std::nullopt, secret, "p"};
  // The records are printed inside requests, replies and results, so the masking must also hold
  // when a record is nested. KoviraJoin carries the text in two fields, and both must be hidden.
  const std::vector<std::string> forms = {
      debug(ClientRequest{uuid(kIdA), uuid(kIdB), 1,
                          actions::Staff{staff::StaffJoin{{uuid(kIdA), "h", secret, uuid(kIdB)}}},
                          std::nullopt}),
      debug(ClientRequest{uuid(kIdA), uuid(kIdB), 1,
                          actions::Staff{staff::KoviraJoin{{uuid(kIdA), "_", secret, secret}}},
                          std::nullopt}),
      debug(
          Actions(actions::Guest{guest::Join{{"g", std::nullopt, "C", "u", secret, uuid(kIdB)}}})),
      debug(Actions(actions::Player{player::PlayerJoin{{uuid(kIdA), uuid(kIdB), secret, "C"}}})),
      debug(Actions(actions::Viewer{viewer_action::Join{{"v", uuid(kIdB), secret}}})),
      debug(ClientResponse{uuid(kIdA), uuid(kIdB), replies::Player{player_reply::Joined{state}},
                           std::nullopt, std::nullopt, false}),
      debug(MediaInfoResult(media_result::Found{{media, "r", "2"}})),
  };
  // Two checks are needed: the token must be absent, and the mask present. Without the second, a
  // form that dropped the field altogether would pass.
  for (const auto& form : forms) {
    EXPECT_EQ(form.find("5ecret"), std::string::npos) << form;
    EXPECT_NE(form.find("***"), std::string::npos) << form;
  }
}
