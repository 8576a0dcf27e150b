#pragma once
// What the player page tells its session: joins, song and playback events,
// playback problems and snapshot requests.
#include <optional>
#include <string>
#include <variant>

#include "kovira/codec/codec.hpp"
#include "kovira/protocol/media_info.hpp"
#include "kovira/uuid.hpp"

namespace kovira::protocol {

// The payload of "PLAYER_JOIN".
struct PlayerJoin {
  Uuid player_id;
  Uuid location_id;
  std::string token;
  std::optional<std::string> session_code;
  bool operator==(const PlayerJoin&) const = default;
};
KOVIRA_CODEC(PlayerJoin)

// The payload of "PLAY_ERROR": a failed media lookup.
struct PlayError {
  std::string request_id;
  // Text, not a number.
  std::string index;
  std::string song_id;
  MediaInfoErrorKind error;
  bool operator==(const PlayError&) const = default;
};
KOVIRA_CODEC(PlayError)

namespace player {
KOVIRA_NEWTYPE_VARIANT(PlayerJoin, ::kovira::protocol::PlayerJoin);
KOVIRA_NEWTYPE_VARIANT(ErrorReport, std::string);
KOVIRA_NEWTYPE_VARIANT(OnNextSong, std::string);
// The id of the playlist entry whose playback ended, or "0".
KOVIRA_NEWTYPE_VARIANT(OnSongEnd, std::string);
KOVIRA_NEWTYPE_VARIANT(OnPlayBegin, std::string);
KOVIRA_NEWTYPE_VARIANT(PlayError, ::kovira::protocol::PlayError);
KOVIRA_UNIT_VARIANT(PlayerPause);
KOVIRA_UNIT_VARIANT(PlayerPlay);
KOVIRA_UNIT_VARIANT(RequestSnapshot);
}  // namespace player

using PlayerServerActions =
    std::variant<player::PlayerJoin, player::ErrorReport, player::OnNextSong, player::OnSongEnd,
                 player::OnPlayBegin, player::PlayError, player::PlayerPause, player::PlayerPlay,
                 player::RequestSnapshot>;

namespace player {
KOVIRA_CODEC(PlayerServerActions)
}  // namespace player

}  // namespace kovira::protocol
