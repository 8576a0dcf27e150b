/*
 * Describes the stored song and its media to the codec.
 */
#include "kovira/records/song_stored.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira {

// One media record covers the main file and its sidecar; the sidecar has its own path, file name
// and type but shares the hash and duration members.
KOVIRA_RECORD(SongMedia, camel_case(), id, path, filename, hash, replay_gain, replay_peak, duration,
              media_type, song_id, karaoke_brand, karaoke_id, media_location_type, media_location,
              sidecar_path, sidecar_filename, sidecar_media_type)

KOVIRA_RECORD(SongStored, camel_case(), id, artist_name, title, album, year, track, genre,
              alt_title, alt_artist, artist_norm, title_norm, media, annotations)

}  // namespace kovira
