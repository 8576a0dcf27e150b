#pragma once
// A session's player state as the cloud service sends it, with the player's play
// state and the server it fetches its media from.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/records/player_options.hpp"
#include "kovira/records/song.hpp"
#include "kovira/uuid.hpp"

namespace kovira {

enum class PlayState : std::uint8_t {
  Playing,
  Paused,
  Idle,
  Ready,
  Loading,
  Error,
};
KOVIRA_CODEC(PlayState)

// Where a player fetches media and media information from: {"type":"origin"},
// {"type":"local","url":...} or {"type":"cloud","url":...}.
namespace media_server {
// The server that served the player page.
KOVIRA_UNIT_VARIANT(Origin);
KOVIRA_NEWTYPE_VARIANT(Local, std::string);
KOVIRA_NEWTYPE_VARIANT(Cloud, std::string);
}  // namespace media_server

using MediaServerInfo =
    std::variant<media_server::Origin, media_server::Local, media_server::Cloud>;

namespace media_server {
KOVIRA_CODEC(MediaServerInfo)
}  // namespace media_server

struct PlayerState {
  // Unix seconds.
  std::uint64_t last_active_s = 0;
  PlayerOptions options;
  std::string join_code;
  // 0 to 100 in the pages.
  std::uint8_t volume = 0;
  PlayState play_state = PlayState::Idle;
  std::optional<RequestedSong> current_song;
  std::optional<RequestedSong> next_song;
  std::optional<std::vector<RequestedSong>> upcoming_songs;
  std::optional<RequestedSong> last_song;
  std::optional<Uuid> session_id;
  bool is_loading = false;
  bool is_logged_in = false;
  std::optional<std::string> login_token;
  // Plain text, not parsed as an identifier.
  std::string location_id;
  std::string location_code;
  std::optional<std::string> player_id;
  MediaServerInfo media_server = media_server::Origin{};
  bool operator==(const PlayerState&) const = default;
};
KOVIRA_CODEC(PlayerState)

}  // namespace kovira
