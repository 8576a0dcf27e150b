/*
 * Describes the staff messages for the codec: two join records, the requested-song record, then
 * the StaffActions variant with adjacent screaming-snake tags. Tokens are marked secret in both
 * joins.
 */
#include "kovira/protocol/staff.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira::protocol {

// Each secret call marks one member, so KvrJoin needs two, for token and for previous_token.
KOVIRA_RECORD(StaffJoin, camel_case().secret(&StaffJoin::token), user_id, username, token,
              location_id)
KOVIRA_RECORD(KvrJoin, camel_case().secret(&KvrJoin::token).secret(&KvrJoin::previous_token),
              user_id, username, token, previous_token)
KOVIRA_RECORD(RequestedSongAction, camel_case(), session_id, song_request_id, song_id)

namespace staff {
// StaffActions sets no int_tags rule of its own, unlike the staff replies, so the codec's default
// applies to it.
KOVIRA_LARGE_VARIANT_MEMBERS(StaffActions)
KOVIRA_ENUM(StaffActions, adjacent(TagCase::screaming_snake), StaffJoin, StaffJoinWithSession,
            CreateDefaultSession, KoviraJoin, UpdateMediaServerUrl, Play, Pause, Stop, Next, Volume,
            RequestSnapshots, RequestSong, RequestSongNext, NewSession, UpdateSessionCode,
            NewSessionCode, SkipSongs, UpdatePlaylist, UpdatePlaylistLastUp, UpdateSettings,
            UpdateDisplayName, ShowQrcode, ShowUrl, ShowJoincode, ShowVolume, ShowPlaylist,
            ShowMarquee, ShowInfobar, ShowAnnouncements, ShowControls, ShowProgress, ShowOverlay,
            AcceptMessages, UpdatePlayListMaxLength, UpdateOnSongEnd, CloseSession,
            UpdateSessionMode, UpdatePlaylistMode, RejectRequest, AcceptRequest, ClearRequestList,
            ClearPlaylist, RemoveSong, PlayRandom, Ping)
}  // namespace staff

}  // namespace kovira::protocol
