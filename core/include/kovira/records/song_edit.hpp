#pragma once
// The host console's library edits: a change of a stored song, of a song row, and
// a song list to insert or update. Only read, never written.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/records/song_stored.hpp"

namespace kovira {

// A change of one stored song: only the id is required, and an absent member is
// left as it is.
struct SongStoredUpdate {
  std::uint32_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> title_norm;
  std::optional<std::string> album;
  std::optional<std::string> year;
  std::optional<std::string> track;
  std::optional<std::string> genre;
  std::optional<std::string> alt_title;
  std::optional<std::string> alt_artist;
  std::optional<std::string> artist_name;
  std::optional<std::string> artist_norm;
  std::optional<SongMedia> media;
  bool operator==(const SongStoredUpdate&) const = default;
};
KOVIRA_CODEC(SongStoredUpdate)

// A change of one song row, carrying all of the row's descriptive values.
struct DbSongUpdate {
  std::uint32_t id = 0;
  std::string artist;
  std::string title;
  std::string album;
  std::string year;
  std::string track;
  std::string genre;
  bool operator==(const DbSongUpdate&) const = default;
};
KOVIRA_CODEC(DbSongUpdate)

// A song list to insert (no id) or to update.
struct UpdateSonglist {
  std::optional<std::uint64_t> id;
  std::string name;
  std::optional<std::vector<std::string>> tags;
  // Song ids.
  std::optional<std::vector<std::uint64_t>> songs;
  bool operator==(const UpdateSonglist&) const = default;
};
KOVIRA_CODEC(UpdateSonglist)

}  // namespace kovira
