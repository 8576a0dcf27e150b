#pragma once
// The views of a karaoke session that the cloud service sends to staff, guests
// and the player inside its replies. The server reads them from the relay and
// writes them on to the pages unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/records/player_options.hpp"
#include "kovira/records/player_state.hpp"
#include "kovira/records/song.hpp"
#include "kovira/uuid.hpp"

namespace kovira::protocol {

// The songs around the current one; every slot may be empty.
struct PlaylistSongs {
  std::optional<RequestedSong> current_song;
  std::optional<RequestedSong> next_song;
  std::optional<std::vector<RequestedSong>> upcoming_songs;
  std::optional<RequestedSong> last_song;
  bool operator==(const PlaylistSongs&) const = default;
};
KOVIRA_CODEC(PlaylistSongs)

// A session's playlist or request list.
struct PlaylistView {
  Uuid id;
  std::string name;
  std::vector<RequestedSong> songs;
  // Position in `songs` of the current request.
  std::uint64_t idx = 0;
  std::uint64_t last_updated = 0;
  bool operator==(const PlaylistView&) const = default;
};
KOVIRA_CODEC(PlaylistView)

// A session's player as the host console sees it.
struct StaffPlayerView {
  PlayerOptions options;
  std::string join_code;
  std::string location_code;
  std::uint8_t volume = 0;
  PlayState play_state = PlayState::Idle;
  std::optional<Uuid> session_id;
  std::string player_id;
  // Key "lastActive", without the seconds suffix.
  std::uint64_t last_active = 0;
  std::optional<RequestedSong> current_song;
  std::optional<RequestedSong> next_song;
  std::optional<std::vector<RequestedSong>> upcoming_songs;
  std::optional<RequestedSong> last_song;
  bool operator==(const StaffPlayerView&) const = default;
};
KOVIRA_CODEC(StaffPlayerView)

// One session as the host console sees it.
struct StaffPlayerSessionUpdate {
  StaffPlayerView player_state;
  PlaylistView playlist;
  PlaylistView requested_songs;
  PlaylistMode playlist_mode = PlaylistMode::Std;
  SessionMode session_mode = SessionMode::Std;
  std::vector<Guest> guests;
  std::uint8_t connected_players = 0;
  bool operator==(const StaffPlayerSessionUpdate&) const = default;
};
KOVIRA_CODEC(StaffPlayerSessionUpdate)

// A new session in place of the one with `prev_id`.
struct NewSessionData {
  Uuid prev_id;
  StaffPlayerSessionUpdate session;
  bool operator==(const NewSessionData&) const = default;
};
KOVIRA_CODEC(NewSessionData)

// A session's new playlist or request list.
struct StaffPlaylistUpdate {
  Uuid session_id;
  PlaylistView playlist;
  bool operator==(const StaffPlaylistUpdate&) const = default;
};
KOVIRA_CODEC(StaffPlaylistUpdate)

struct SessionPlayerOptionsUpdate {
  Uuid session_id;
  PlayerOptions options;
  bool operator==(const SessionPlayerOptionsUpdate&) const = default;
};
KOVIRA_CODEC(SessionPlayerOptionsUpdate)

struct PlayerNewSession {
  std::string session_code;
  PlayerOptions options;
  bool operator==(const PlayerNewSession&) const = default;
};
KOVIRA_CODEC(PlayerNewSession)

// What a guest sees of a session.
struct GuestSessionView {
  std::optional<Uuid> id;
  std::string name;
  std::uint8_t volume = 0;
  PlayState play_state = PlayState::Idle;
  SessionMode mode = SessionMode::Std;
  bool accepts_messages = false;
  std::optional<RequestedSong> current_song;
  std::optional<RequestedSong> next_song;
  bool operator==(const GuestSessionView&) const = default;
};
KOVIRA_CODEC(GuestSessionView)

struct GuestPlaylistUpdate {
  // An object of the four slots, not a list.
  PlaylistSongs songs;
  PlayState play_state = PlayState::Idle;
  bool operator==(const GuestPlaylistUpdate&) const = default;
};
KOVIRA_CODEC(GuestPlaylistUpdate)

}  // namespace kovira::protocol
