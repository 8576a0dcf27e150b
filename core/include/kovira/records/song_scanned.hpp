#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovira/records/media_name.hpp"
#include "kovira/records/media_type.hpp"
#include "kovira/records/song_stored.hpp"

namespace kovira {

// The scanner's flat record of one media file: filled from the file name, then
// from the file's ID3 tag, then by the folder processing (path, digest, playing
// time). Texts start empty.
struct SongScanned {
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
  // Whole seconds as decimal digits, once known.
  std::string duration;
  MediaType media_type = media::Other{};
  std::optional<std::string> title_artist;
  std::optional<std::string> title_title;

  bool operator==(const SongScanned&) const = default;
};

// The record travels only inside the server: it has a diagnostic form for log
// lines, but no JSON form.
void kovira_diag(std::string& out, const SongScanned& song);

// The song-record check's messages, in the order it produces them.
inline constexpr std::string_view kMissingMedia = "missing media";
inline constexpr std::string_view kMissingSidecar = "missing sidecar";
inline constexpr std::string_view kMissingDuration = "missing duration";
inline constexpr std::string_view kMissingArtist = "missing artist";
inline constexpr std::string_view kMissingTitle = "missing title";
inline constexpr std::string_view kAltArtistMismatch = "alt artist and artist do not match";

// A scanned record from a parsed file name: kind, artist, title and file name.
SongScanned song_from_name_info(MediaNameInfo info);

// The stored form of a scanned record, with its one media file. The duration
// text becomes a number of seconds (0 when it is no unsigned 32-bit number).
SongStored build_scanned_song(SongScanned song);

// Pairs the song's media with its sidecar, first giving the song an empty media
// of kind other when it has none.
void attach_to_pending_media(SongStored& song, std::string sidecar_path,
                             std::optional<std::string> sidecar_filename, MediaType sidecar_type);

// Fills an empty title or artist from the alternative one or the media's file
// name, then records the check's messages when there are any.
void finish_scanned_song(SongStored& song);

// The problems of a song, in check order; empty for a sound song.
std::vector<std::string> validate_song_record(const SongStored& song);

// What the song check looks at, for a reader that writes a song without making its
// record. `media` is null for a song without media.
struct SongCheckParts {
  struct Media {
    bool mp3 = false;
    bool has_sidecar = false;
    std::uint32_t duration = 0;
  };
  std::optional<Media> media;
  std::string_view artist_name;
  std::string_view title;
  std::string_view alt_artist;
};
std::vector<std::string> validate_song_parts(const SongCheckParts& song);

// A stored song rebuilt from its song and media rows, always with the check's
// messages (an empty list when nothing fails).
SongStored build_song_record(std::uint32_t id, std::string title, std::string title_norm,
                             std::string artist_name, SongMedia media,
                             std::optional<std::string> alt_title,
                             std::optional<std::string> alt_artist);

}  // namespace kovira
