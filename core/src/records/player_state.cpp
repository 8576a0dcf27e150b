/*
 * Describes the player's play state, media server and full state to the codec.
 */
#include "kovira/records/player_state.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira {

KOVIRA_UNIT_ENUM(PlayState, unit(TagCase::lower), Playing, Paused, Idle, Ready, Loading, Error)

namespace media_server {
// Uses "type" and "url" as its keys instead of the adjacent form's usual ones.
KOVIRA_ENUM(MediaServerInfo,
            adjacent(TagCase::lower).keys("type", "url").int_tags(IntTags::held_array), Origin,
            Local, Cloud)
}  // namespace media_server

// login_token is marked secret here; keep that mark if the member is renamed.
KOVIRA_RECORD(PlayerState, camel_case().secret(&PlayerState::login_token), last_active_s, options,
              join_code, volume, play_state, current_song, next_song, upcoming_songs, last_song,
              session_id, is_loading, is_logged_in, login_token, location_id, location_code,
              player_id, media_server)

}  // namespace kovira
