#pragma once
// A song of the host's library as the library shows it, with its one media file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/records/media_type.hpp"

namespace kovira {

// One media file of a stored song and the sidecar played with it. Ids are 0
// before the row is stored.
struct SongMedia {
  std::uint32_t id = 0;
  std::string path;
  std::string filename;
  // SHA-256 of the file as lower-case hex, or the name-derived text of an archive
  // scanned by its name; unique among stored media.
  std::string hash;
  std::optional<std::string> replay_gain;
  std::optional<std::string> replay_peak;
  // Whole seconds; 0 when no playing time was found.
  std::uint32_t duration = 0;
  MediaType media_type = media::Other{};
  std::uint64_t song_id = 0;
  std::optional<std::string> karaoke_brand;
  std::optional<std::string> karaoke_id;
  std::optional<std::string> media_location_type;
  std::optional<std::string> media_location;
  std::optional<std::string> sidecar_path;
  std::optional<std::string> sidecar_filename;
  std::optional<MediaType> sidecar_media_type;
  bool operator==(const SongMedia&) const = default;
};
KOVIRA_CODEC(SongMedia)

// A stored song with at most one media file: a song with several media files is
// listed once per file, with the same id.
struct SongStored {
  std::uint32_t id = 0;
  std::string artist_name;
  std::string title;
  std::string album;
  std::string year;
  std::string track;
  std::string genre;
  std::string alt_title;
  std::string alt_artist;
  std::string artist_norm;
  std::string title_norm;
  std::optional<SongMedia> media;
  // The problems the song check found, in the order found; none when the check
  // did not run.
  std::optional<std::vector<std::string>> annotations;
  bool operator==(const SongStored&) const = default;
};
KOVIRA_CODEC(SongStored)

}  // namespace kovira
