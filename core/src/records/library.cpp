/*
 * Describes library songs, song lists and the results of inserts and queries to the codec, and
 * offers a query result writer whose payload comes from a callback.
 */
#include "kovira/records/library.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira {

KOVIRA_RECORD(DbSong, camel_case(), id, artist, title, album, year, track, genre, path, filename,
              hash, replay_gain, replay_peak, duration, media_type, alt_title, alt_artist)

KOVIRA_RECORD(Songlist, camel_case(), id, name, tags, created_at, updated_at, songs)

namespace insert_result {
// The two enums differ in tagging: SongInsertResult is external, QueryResult adjacent.
KOVIRA_RECORD(Inserted, camel_case(), id, path)
KOVIRA_RECORD(Exists, camel_case(), path)
KOVIRA_ENUM(SongInsertResult, external(TagCase::camel), Inserted, Exists, Error)
}  // namespace insert_result

namespace query_result {
KOVIRA_LARGE_VARIANT_MEMBERS(QueryResult)
KOVIRA_ENUM(QueryResult, adjacent(TagCase::screaming_snake), Success, Failure, Count, Inserted,
            InsertedSongs, Song, Songs, StoredSongs, Songlist, Songlists, SonglistInserted,
            SongUpdated, SongsUpdated, Noop)

void write_with_payload(json::Writer& w, const QueryResult& result,
                        const std::function<void(json::Writer&)>& payload) {
  // The result goes along with the callback, so the caller decides how the payload is written.
  codec::detail::write_adjacent_with(w, result, payload);
}
}  // namespace query_result

}  // namespace kovira
