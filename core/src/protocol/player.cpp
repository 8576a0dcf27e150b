/*
 * Describes the player's join and play-error records for the codec, then the PlayerServerActions
 * variant with adjacent screaming-snake tags. The join token is marked secret.
 */
#include "kovira/protocol/player.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira::protocol {

KOVIRA_RECORD(PlayerJoin, camel_case().secret(&PlayerJoin::token), player_id, location_id, token,
              session_code)
KOVIRA_RECORD(PlayError, camel_case(), request_id, index, song_id, error)

namespace player {
KOVIRA_ENUM(PlayerServerActions, adjacent(TagCase::screaming_snake), PlayerJoin, ErrorReport,
            OnNextSong, OnSongEnd, OnPlayBegin, PlayError, PlayerPause, PlayerPlay, RequestSnapshot)
}  // namespace player

}  // namespace kovira::protocol
