/*
 * Describes the replies to guests, players and staff as three variants with adjacent
 * screaming-snake tags. All three take integer tags under held_array, so the order of their names
 * is part of the format: a name put in the middle shifts the position of those after it.
 */
#include "kovira/protocol/replies.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira::protocol {

// The relay gives a tag by its position only in the array form.

namespace guest_reply {
KOVIRA_LARGE_VARIANT_MEMBERS(GuestResponseAction)
KOVIRA_ENUM(GuestResponseAction, adjacent(TagCase::screaming_snake).int_tags(IntTags::held_array),
            Ok, Announcement, Error, Status, UpdatePlayState, Joined, SessionClosed, UpdatePlaylist,
            UpdatePlaylistNextUp, UpdatePlaylistLastUp, UpdatePlaylistNextSongs,
            UpdatePlaylistSongs, SearchResult)
}  // namespace guest_reply

namespace player_reply {
// Positions are counted separately for each variant: Joined is third here but sixth in the guest
// list.
KOVIRA_LARGE_VARIANT_MEMBERS(PlayerResponseActions)
KOVIRA_ENUM(PlayerResponseActions, adjacent(TagCase::screaming_snake).int_tags(IntTags::held_array),
            Ok, Announcement, Joined, JoinError, NewSession, Play, Pause, Stop, Next, SkipSongs,
            Volume, AddSong, AddSongNext, UpdatePlaylist, UpdatePlaylistLastUp, UpdatePlaylistSongs,
            UpdateState, UpdateSettings)
}  // namespace player_reply

namespace staff_reply {
// object_only limits both records to the object form, so they are not read from an array.
KOVIRA_RECORD(JoinedStaff, camel_case().object_only(), id, sessions)
KOVIRA_RECORD(JoinedKvr, camel_case().object_only(), id, sessions)
KOVIRA_LARGE_VARIANT_MEMBERS(StaffResponseAction)
KOVIRA_ENUM(StaffResponseAction, adjacent(TagCase::screaming_snake).int_tags(IntTags::held_array),
            Ok, Pong, JoinedStaff, JoinStaffError, JoinedKvr, JoinKvrError, ConnectionClosed,
            UpdatePlayerView, UpdateSessionRequestList, UpdateSessionPlaylist, PlayerSessionUpdate,
            UpdatePlayerOptions, NewSession, UpdateAllSessions)
}  // namespace staff_reply

}  // namespace kovira::protocol
