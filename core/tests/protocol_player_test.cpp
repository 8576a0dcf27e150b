/*
 * Checks the messages that players and viewers send, each inside the outer envelope whose `kind`
 * says which group the action belongs to. The inner actions are wrapped by two small functions, so
 * the shared helpers can run a table of bare actions against the full enveloped text. Further
 * tables list input that must be refused, with much of the attention on the media error kinds,
 * which may be a bare string or an object with one key. Writing back and diagnostic output are
 * checked last for each group, including the masking of tokens.
 */
#include <gtest/gtest.h>

#include "kovira/protocol/session.hpp"
#include "protocol_test_support.hpp"

using namespace kovira::protocol;
using namespace proto_test;
using kovira::codec::debug;
using K = kovira::json::ErrorKind;

namespace {

// Puts a player action into the envelope type. The vocabulary check takes this function as an
// argument, so its table can list the inner actions alone.
Actions as_player(const PlayerServerActions& a) {
  return actions::Player{a};
}
Actions as_viewer(const ViewerActions& a) {
  return actions::Viewer{a};
}

// Nine tags in variant order, so valid positions run from 0 for PLAYER_JOIN to 8 for
// REQUEST_SNAPSHOT.
const std::string kPlayerTags =
    "`PLAYER_JOIN`, `ERROR_REPORT`, `ON_NEXT_SONG`, `ON_SONG_END`, `ON_PLAY_BEGIN`, "
    "`PLAY_ERROR`, `PLAYER_PAUSE`, `PLAYER_PLAY`, `REQUEST_SNAPSHOT`";

}  // namespace

TEST(ProtocolPlayer, EveryTagInItsEnvelope) {
  using namespace player;
  const std::string join = R"({"playerId":")" + kIdA + R"(","locationId":")" + kIdA +
                           R"(","token":"player-token-5","sessionCode":null})";
  // The error kind is nested as an object with a single key inside the payload, and the index is a
  // string although it looks like a number.
  const std::string error =
      R"({"requestId":"r1","index":"3","songId":"17","error":{"mediaNotSupported":"webm"}})";
  // Rows with two entries are actions without a payload. An empty string is a payload all the
  // same, so ON_PLAY_BEGIN must write "" and not omit the key.
  check_vocabulary<Actions, PlayerServerActions>(
      "player",
      {
          {player::PlayerJoin{{uuid(kIdA), uuid(kIdA), "player-token-5", std::nullopt}},
           "PLAYER_JOIN", join},
          {ErrorReport{"MEDIA NOT FOUND"}, "ERROR_REPORT", "\"MEDIA NOT FOUND\""},
          {OnNextSong{"n"}, "ON_NEXT_SONG", "\"n\""},
          {player::OnSongEnd{"0"}, "ON_SONG_END", "\"0\""},
          {OnPlayBegin{""}, "ON_PLAY_BEGIN", "\"\""},
          {player::PlayError{{"r1", "3", "17", media_error::MediaNotSupported{"webm"}}},
           "PLAY_ERROR", error},
          {PlayerPause{}, "PLAYER_PAUSE"},
          {PlayerPlay{}, "PLAYER_PLAY"},
          {RequestSnapshot{}, "REQUEST_SNAPSHOT"},
      },
      as_player, true);
}

TEST(ProtocolPlayer, ReadingRules) {
  // The object is left open on purpose, so that a row can close it at once and leave the token
  // missing.
  const std::string ids = R"({"playerId":")" + kIdA + R"(","locationId":")" + kIdB + "\"";
  // Builds a message that is valid apart from the given error text, so the outcome depends on that
  // text alone. The text is inserted as raw JSON, so a string has to bring its own quotes. The two
  // closing braces end the payload and the envelope.
  const auto play_error = [](const std::string& error) {
    return R"({"kind":"player","type":"PLAY_ERROR","payload":{"requestId":"r","index":"3",)"
           R"("songId":"s","error":)" +
           error + "}}";
  };
  // Inside this envelope a numeric type counts as a position on both roads, unlike the bare guest
  // actions: 7 is PLAYER_PLAY and 9 is one past the end. Error kinds without data may be a bare
  // string or an object holding null or {}. `mediaNotSupported` needs the object form but accepts
  // null in it, while `error` needs a real string. An object with no key or with two is refused,
  // because the single key is what selects the kind.
  expect_reads<Actions>(
      {
          {R"({"kind":"player","type":"ON_SONG_END","payload":0})", Road::both, K::WrongType,
           "expected a string"},
          {R"({"kind":"player","type":"PLAYER_PLAY","payload":{}})", Road::both, K::WrongType},
          {R"({"kind":"player","type":7})"},
          {R"({"kind":"player","type":9})", Road::both, K::OutOfRange, "variant index 0 <= i < 9"},
          {R"({"kind":"player","type":"request_snapshot"})", Road::both, K::UnknownTag,
           "unknown variant `request_snapshot`, expected one of " + kPlayerTags},
          {R"({"kind":"player","type":"REQUEST_SNAPSHOTS"})", Road::both, K::UnknownTag},
          {R"({"kind":"player","type":"PLAYER_JOIN","payload":{"playerId":")" + kIdA +
               R"(","token":"t"}})",
           Road::both, K::MissingKey, "missing field `locationId`"},
          {R"({"kind":"player","type":"PLAYER_JOIN","payload":)" + ids + R"(}})", Road::both,
           K::MissingKey, "missing field `token`"},
          {R"({"kind":"player","type":"PLAYER_JOIN","payload":{"playerId":"x","locationId":")" +
               kIdB + R"(","token":"t"}})",
           Road::both, K::BadUuid},
          {R"({"kind":"player","type":"PLAYER_JOIN","payload":[")" + kIdA + R"("]})", Road::both,
           K::WrongLength, "struct PlayerJoin with 4 elements"},
          {R"({"kind":"player","type":"PLAY_ERROR","payload":{"requestId":"r","index":3,)"
           R"("songId":"s","error":"networkError"}})",
           Road::both, K::WrongType},
          {R"({"kind":"player","type":"PLAY_ERROR","payload":{"requestId":"r","index":"3",)"
           R"("songId":"s"}})",
           Road::both, K::MissingKey, "missing field `error`"},
          // The error kinds.
          {play_error(R"("networkError")")},
          {play_error(R"({"networkError":null})")},
          {play_error(R"({"locationNotFound":{}})")},
          {play_error(R"({"mediaNotSupported":null})")},
          {play_error(R"({"error":"x"})")},
          {play_error("null"), Road::both, K::WrongType, "string or map"},
          // A number is no error kind, not even one in the range of the kinds.
          {play_error("0"), Road::both, K::WrongType,
           "invalid type: integer `0`, expected string or map"},
          {play_error("2"), Road::both, K::WrongType, "string or map"},
          {play_error("3"), Road::both, K::WrongType, "string or map"},
          {play_error(R"("error")"), Road::both, K::WrongType, "newtype variant"},
          {play_error(R"("mediaNotSupported")"), Road::both, K::WrongType},
          {play_error(R"({"error":null})"), Road::both, K::WrongType, "expected a string"},
          {play_error(R"({"mediaNotFound":1})"), Road::both, K::WrongType},
          {play_error(R"({})"), Road::both, K::WrongType, "map with a single key"},
          {play_error(R"({"error":"a","networkError":null})"), Road::both, K::WrongType,
           "map with a single key"},
          {play_error(R"("MediaNotFound")"), Road::both, K::UnknownTag,
           "expected one of `mediaNotFound`, `mediaNotSupported`, `locationNotFound`, "
           "`networkError`, `error`"},
      },
      "player");
}

TEST(ProtocolPlayer, WrittenBack) {
  // The keys are shuffled and `kind` comes last, so the reader cannot depend on seeing the
  // envelope's tag before the payload.
  auto join = read_on<Actions>(
      Road::text, R"({"type":"PLAYER_JOIN","payload":{"token":"t","locationId":")" + kIdB +
                      R"(","playerId":")" + kIdA + R"("},"kind":"player"})");
  ASSERT_TRUE(join) << join.error().to_string();
  // The written text restores the fixed order, with `kind` first, and adds the omitted session
  // code as null.
  EXPECT_EQ(kovira::codec::to_json(*join),
            R"({"kind":"player","type":"PLAYER_JOIN","payload":{"playerId":")" + kIdA +
                R"(","locationId":")" + kIdB + R"(","token":"t","sessionCode":null}})");
  const struct {
    MediaInfoErrorKind kind;
    const char* text;
  } kinds[] = {
      {media_error::MediaNotFound{}, R"("mediaNotFound")"},
      {media_error::MediaNotSupported{}, R"({"mediaNotSupported":null})"},
      {media_error::LocationNotFound{}, R"("locationNotFound")"},
      {media_error::NetworkError{}, R"("networkError")"},
      {media_error::Error{"x"}, R"({"error":"x"})"},
  };
  // Kinds without data are written in the short string form. MediaNotSupported keeps the object
  // form even without a detail, giving null, which the reading table above accepts.
  for (const auto& k : kinds) EXPECT_EQ(kovira::codec::to_json(k.kind), k.text);
  // The token is masked while the session code stays readable, and the output names each layer:
  // the envelope, the action, then its record.
  EXPECT_EQ(debug(as_player(player::PlayerJoin{{uuid(kIdA), uuid(kIdB), "player-token-5", "C"}})),
            "Player(PlayerJoin(PlayerJoin { player_id: " + kIdA + ", location_id: " + kIdB +
                ", token: ***, session_code: Some(\"C\") }))");
  EXPECT_EQ(debug(as_player(player::PlayError{{"r", "3", "17", media_error::Error{"gone"}}})),
            "Player(PlayError(PlayError { request_id: \"r\", index: \"3\", song_id: \"17\", error: "
            "Error(\"gone\") }))");
}

TEST(ProtocolViewer, Messages) {
  // The keys follow member order, because the same text is compared with what is written.
  const std::string join =
      R"({"name":"hall","locationId":")" + kIdB + R"(","token":"viewer-token-2"})";
  check_vocabulary<Actions, ViewerActions>(
      "viewer",
      {
          {viewer_action::Join{{"hall", uuid(kIdB), "viewer-token-2"}}, "JOIN", join},
          {viewer_action::RequestSnapshot{}, "REQUEST_SNAPSHOT"},
      },
      as_viewer, true);
  // With two viewer tags the valid positions are 0 and 1, so 2 is out of range. An empty object is
  // not an acceptable payload for a tag that has none. The array form with just the kind and the
  // tag is refused for its length.
  expect_reads<Actions>(
      {
          {R"({"kind":"viewer","type":"REQUEST_SNAPSHOT","payload":{}})", Road::both, K::WrongType},
          {R"({"kind":"viewer","type":"JOIN","payload":{"name":"a","locationId":")" + kIdB +
               R"("}})",
           Road::both, K::MissingKey, "missing field `token`"},
          {R"({"kind":"viewer","type":"JOIN","payload":{"name":"a","locationId":"x","token":"t"}})",
           Road::both, K::BadUuid},
          {R"({"kind":"viewer","type":"REQUEST_SNAPSHOTS"})", Road::both, K::UnknownTag,
           "unknown variant `REQUEST_SNAPSHOTS`, expected one of `JOIN`, `REQUEST_SNAPSHOT`"},
          {R"({"kind":"viewer","type":2})", Road::both, K::OutOfRange, "variant index 0 <= i < 2"},
          {R"(["viewer","JOIN"])", Road::both, K::WrongLength},
      },
      "viewer");
  // The viewer's token has to be masked like the player's, although it belongs to a different
  // record.
  EXPECT_EQ(debug(as_viewer(viewer_action::Join{{"hall", uuid(kIdB), "viewer-token-2"}})),
            "Viewer(Join(Join { name: \"hall\", location_id: " + kIdB + ", token: *** }))");
}
