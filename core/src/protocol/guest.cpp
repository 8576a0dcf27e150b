/*
 * Describes the guest messages for the codec: the records first, then the GuestActions variant
 * with adjacent screaming-snake tags. The join token is marked secret.
 */
#include "kovira/protocol/guest.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira::protocol {

// The codec works from the members listed here, so one added to the struct must be added to this
// list as well.
KOVIRA_RECORD(GuestJoinMsg, camel_case().secret(&GuestJoinMsg::token), username, group_id,
              join_code, user_id, token, loc_id)
KOVIRA_RECORD(RequestSongMsg, camel_case(), index, song_id, room_id, user_id, note)
KOVIRA_RECORD(RequestedNonLibrarySongMsg, camel_case(), artist_title, note, room_id, user_id)
KOVIRA_RECORD(ClientSearchParams, camel_case(), query, artist, filters, page, limit, index)
KOVIRA_RECORD(TextMessage, camel_case(), message, destination)
KOVIRA_RECORD(ClientSearchSong, camel_case(), index, id, title, artist)
KOVIRA_RECORD(ClientSearchResponse, camel_case(), songs, query)

namespace guest {
KOVIRA_LARGE_VARIANT_MEMBERS(GuestActions)
KOVIRA_ENUM(GuestActions, adjacent(TagCase::screaming_snake), None, Play, Pause, Stop, Next,
            RequestSnapshot, Volume, RequestSong, RequestSongNext, RequestedNonLibrarySong, Join,
            Search, Message)
}  // namespace guest

}  // namespace kovira::protocol
