#pragma once
// One song of the library sync, and the reduction of the sync listing (one row
// per media file) to one record per song.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/records/media_type.hpp"

namespace kovira {

struct SyncSong {
  // The song's row id in the local database.
  std::uint32_t id = 0;
  std::string title;
  std::string artist;
  // SHA-256 of the media file.
  std::string hash;
  std::uint32_t duration = 0;
  std::string tags;
  SongMediaKind media_type = SongMediaKind::Unknown;
  bool operator==(const SyncSong&) const = default;
};
KOVIRA_CODEC(SyncSong)

// Keeps one record per (artist, title) pair, compared exactly as stored. A later
// record replaces the kept one when its kind is the preferred kind (Mp4 when none
// is given), or when the kept one is a zip kind and it is not; otherwise the
// first one seen stays. NUL characters are removed from the kept titles and
// artists; the pairs are compared before that. Records come out in the order in
// which their pairs were first seen.
std::vector<SyncSong> dedupe_sync_songs(std::vector<SyncSong> songs,
                                        std::optional<SongMediaKind> preferred = std::nullopt);

}  // namespace kovira
