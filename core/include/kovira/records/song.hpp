#pragma once
// A karaoke session's songs, guests' requests and guests, as the cloud service
// holds them and the relay, the server and the pages pass them on.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/uuid.hpp"

namespace kovira {

// A song as a session refers to it: (index, id) names it throughout.
struct Song {
  Uuid index;
  // The song's identifier inside its index; for the host's own library the song
  // number in decimal digits.
  std::string id;
  std::string title;
  std::string title_norm;
  std::string artist;
  std::optional<std::string> album;
  // Whole seconds.
  std::uint64_t duration = 0;
  bool operator==(const Song&) const = default;
};
KOVIRA_CODEC(Song)

// Where a guest's request stands.
enum class RequestStatus : std::uint8_t {
  Pending,
  NonLibRequest,
  Accepted,
  Rejected,
  Skipped,
  Played,
};
KOVIRA_CODEC(RequestStatus)

// One guest's request of one song; playlists and the player's songs are made of
// these. Times are Unix seconds, 0 for never.
struct RequestedSong {
  Uuid id;
  Song song;
  std::uint64_t requested_at_s = 0;
  std::string guest_name;
  Uuid guest_id;
  std::optional<std::string> guest_note;
  std::uint64_t guest_last_sing_time_s = 0;
  std::uint64_t guest_last_request_time_s = 0;
  RequestStatus status = RequestStatus::Pending;
  std::uint64_t updated_at_s = 0;
  bool operator==(const RequestedSong&) const = default;
};
KOVIRA_CODEC(RequestedSong)

// A guest of a session with its counters; times are Unix seconds.
struct Guest {
  Uuid id;
  std::string name;
  std::uint64_t created_at_s = 0;
  std::uint64_t last_song_request_s = 0;
  std::uint64_t last_sang_at_s = 0;
  std::uint32_t request_count = 0;
  std::uint32_t sing_count = 0;
  bool operator==(const Guest&) const = default;
};
KOVIRA_CODEC(Guest)

}  // namespace kovira
