/*
 * Describes to the codec the record types that carry playlists, player state and session data to
 * staff, players and guests. Each description ties a struct to the codec and its camel-case naming
 * option. A member left out of a list is not described there.
 */
#include "kovira/protocol/views.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira::protocol {

// These four song members appear again, one by one, in StaffPlayerView, while GuestSessionView
// lists just the current and next song.
KOVIRA_RECORD(PlaylistSongs, camel_case(), current_song, next_song, upcoming_songs, last_song)
KOVIRA_RECORD(PlaylistView, camel_case(), id, name, songs, idx, last_updated)
KOVIRA_RECORD(StaffPlayerView, camel_case(), options, join_code, location_code, volume, play_state,
              session_id, player_id, last_active, current_song, next_song, upcoming_songs,
              last_song)
KOVIRA_RECORD(StaffPlayerSessionUpdate, camel_case(), player_state, playlist, requested_songs,
              playlist_mode, session_mode, guests, connected_players)
KOVIRA_RECORD(NewSessionData, camel_case(), prev_id, session)
KOVIRA_RECORD(StaffPlaylistUpdate, camel_case(), session_id, playlist)
KOVIRA_RECORD(SessionPlayerOptionsUpdate, camel_case(), session_id, options)
KOVIRA_RECORD(PlayerNewSession, camel_case(), session_code, options)
KOVIRA_RECORD(GuestSessionView, camel_case(), id, name, volume, play_state, mode, accepts_messages,
              current_song, next_song)
KOVIRA_RECORD(GuestPlaylistUpdate, camel_case(), songs, play_state)

}  // namespace kovira::protocol
