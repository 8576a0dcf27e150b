/*
 * Describes songs, song requests and guests to the codec.
 */
#include "kovira/records/song.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira {

// Song is the short form of a song, without path or media members; RequestedSong carries a song
// beside its guest, status and time members.
KOVIRA_RECORD(Song, camel_case(), index, id, title, title_norm, artist, album, duration)

KOVIRA_UNIT_ENUM(RequestStatus, unit(TagCase::camel), Pending, NonLibRequest, Accepted, Rejected,
                 Skipped, Played)

KOVIRA_RECORD(RequestedSong, camel_case(), id, song, requested_at_s, guest_name, guest_id,
              guest_note, guest_last_sing_time_s, guest_last_request_time_s, status, updated_at_s)

KOVIRA_RECORD(Guest, camel_case(), id, name, created_at_s, last_song_request_s, last_sang_at_s,
              request_count, sing_count)

}  // namespace kovira
