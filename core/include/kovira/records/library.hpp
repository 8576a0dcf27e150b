#pragma once
// Song rows, song lists and the results of library queries and edits that the
// manager sends the host console.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/records/media_type.hpp"
#include "kovira/records/song_stored.hpp"

namespace kovira {

// A song row of the earlier table layout, kept by the legacy requests. Every
// value but the id and the media kind is text, the duration included.
struct DbSong {
  std::uint32_t id = 0;
  std::string artist;
  std::string title;
  std::string album;
  std::string year;
  std::string track;
  std::string genre;
  std::string path;
  std::string filename;
  std::string hash;
  std::string replay_gain;
  std::string replay_peak;
  std::string duration;
  MediaType media_type = media::Other{};
  std::string alt_title;
  std::string alt_artist;
  bool operator==(const DbSong&) const = default;
};
KOVIRA_CODEC(DbSong)

// A named song list; times are Unix seconds.
struct Songlist {
  std::uint32_t id = 0;
  std::string name;
  std::vector<std::string> tags;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  // Only set when one list is asked for by its id.
  std::optional<std::vector<SongStored>> songs;
  bool operator==(const Songlist&) const = default;
};
KOVIRA_CODEC(Songlist)

// What became of one song of an insert of several: {"inserted":{"id":..,"path":..}},
// {"exists":{"path":..}} or {"error":text}.
namespace insert_result {
struct Inserted {
  std::uint64_t id = 0;
  std::string path;
  bool operator==(const Inserted&) const = default;
};
KOVIRA_CODEC(Inserted)
struct Exists {
  std::string path;
  bool operator==(const Exists&) const = default;
};
KOVIRA_CODEC(Exists)
KOVIRA_NEWTYPE_VARIANT(Error, std::string);
}  // namespace insert_result

using SongInsertResult =
    std::variant<insert_result::Inserted, insert_result::Exists, insert_result::Error>;

namespace insert_result {
KOVIRA_CODEC(SongInsertResult)
}  // namespace insert_result

// The payload of the manager's "QUERY_RESULT" reply: {"type":"SONGS","payload":[...]}.
namespace query_result {
// The manager sends no text.
KOVIRA_NEWTYPE_VARIANT(Success, std::optional<std::string>);
// "Error", "Not Found", "Exists", "Exists: <id>" or the database's own text.
KOVIRA_NEWTYPE_VARIANT(Failure, std::string);
KOVIRA_NEWTYPE_VARIANT(Count, std::uint64_t);
KOVIRA_NEWTYPE_VARIANT(Inserted, std::optional<std::vector<std::uint64_t>>);
KOVIRA_NEWTYPE_VARIANT(InsertedSongs, std::vector<SongInsertResult>);
KOVIRA_NEWTYPE_VARIANT(Song, DbSong);
KOVIRA_NEWTYPE_VARIANT(Songs, std::vector<DbSong>);
KOVIRA_NEWTYPE_VARIANT(StoredSongs, std::vector<SongStored>);
KOVIRA_NEWTYPE_VARIANT(Songlist, ::kovira::Songlist);
KOVIRA_NEWTYPE_VARIANT(Songlists, std::vector<::kovira::Songlist>);
KOVIRA_NEWTYPE_VARIANT(SonglistInserted, std::uint64_t);
KOVIRA_NEWTYPE_VARIANT(SongUpdated, DbSong);
KOVIRA_NEWTYPE_VARIANT(SongsUpdated, std::vector<DbSong>);
KOVIRA_UNIT_VARIANT(Noop);
}  // namespace query_result

namespace query_result {
KOVIRA_LARGE_VARIANT(QueryResult, query_result::Success, query_result::Failure, query_result::Count,
                 query_result::Inserted, query_result::InsertedSongs, query_result::Song,
                 query_result::Songs, query_result::StoredSongs, query_result::Songlist,
                 query_result::Songlists, query_result::SonglistInserted, query_result::SongUpdated,
                 query_result::SongsUpdated, query_result::Noop);
}  // namespace query_result
using query_result::QueryResult;

namespace query_result {
KOVIRA_CODEC(QueryResult)
// `result` as codec::write writes it, with its payload written by `payload` in place
// of its own: for a list written straight from the database's rows.
void write_with_payload(json::Writer& w, const QueryResult& result,
                        const std::function<void(json::Writer&)>& payload);
}  // namespace query_result

}  // namespace kovira
