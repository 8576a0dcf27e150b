/*
 * Describes the song and song list edit records to the codec.
 */
#include "kovira/records/song_edit.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira {

// Unlike DbSongUpdate, this one also lists the alternative texts and media.
KOVIRA_RECORD(SongStoredUpdate, camel_case(), id, title, title_norm, album, year, track, genre,
              alt_title, alt_artist, artist_name, artist_norm, media)

KOVIRA_RECORD(DbSongUpdate, camel_case(), id, artist, title, album, year, track, genre)

KOVIRA_RECORD(UpdateSonglist, camel_case(), id, name, tags, songs)

}  // namespace kovira
