/*
 * Declares three sets of messages, one each for guests, players and staff, as variants whose
 * alternatives are either bare signals or carry data. Each audience has its own namespace because
 * the sets reuse names such as Ok, UpdatePlaylist and NewSession, sometimes with different
 * payloads. Within a namespace the alternatives come first, then the variant that lists them, then
 * that variant's codec. ResponseActions in session.hpp wraps the three variants, so the audience
 * is chosen there and the message here.
 */
#pragma once
// The cloud service's replies to guests, players and staff. Tags are given by
// text; a position stands for a tag only in the array form [tag, payload].
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/protocol/guest.hpp"
#include "kovira/protocol/views.hpp"
#include "kovira/records/player_options.hpp"
#include "kovira/records/player_state.hpp"
#include "kovira/records/song.hpp"
#include "kovira/uuid.hpp"

namespace kovira::protocol {

namespace guest_reply {
KOVIRA_UNIT_VARIANT(Ok);
KOVIRA_NEWTYPE_VARIANT(Announcement, std::string);
KOVIRA_NEWTYPE_VARIANT(Error, std::string);
KOVIRA_NEWTYPE_VARIANT(Status, GuestSessionView);
KOVIRA_NEWTYPE_VARIANT(UpdatePlayState, PlayState);
KOVIRA_NEWTYPE_VARIANT(Joined, GuestSessionView);
KOVIRA_UNIT_VARIANT(SessionClosed);
KOVIRA_NEWTYPE_VARIANT(UpdatePlaylist, std::vector<RequestedSong>);
KOVIRA_NEWTYPE_VARIANT(UpdatePlaylistNextUp, RequestedSong);
KOVIRA_NEWTYPE_VARIANT(UpdatePlaylistLastUp, RequestedSong);
// Has the same payload type as UpdatePlaylist, so only the alternative tells the two apart; a
// handler must branch on it, not on the list.
KOVIRA_NEWTYPE_VARIANT(UpdatePlaylistNextSongs, std::vector<RequestedSong>);
// Pairs the four song slots with a play state, whereas the player's reply of the same name carries
// the slots alone.
KOVIRA_NEWTYPE_VARIANT(UpdatePlaylistSongs, GuestPlaylistUpdate);
KOVIRA_NEWTYPE_VARIANT(SearchResult, ClientSearchResponse);
}  // namespace guest_reply

namespace guest_reply {
// The order matters wherever a position stands for a tag: a new alternative put before Error would
// shift Error and those after it by one.
KOVIRA_LARGE_VARIANT(GuestResponseAction, guest_reply::Ok, guest_reply::Announcement, guest_reply::Error,
                 guest_reply::Status, guest_reply::UpdatePlayState, guest_reply::Joined,
                 guest_reply::SessionClosed, guest_reply::UpdatePlaylist,
                 guest_reply::UpdatePlaylistNextUp, guest_reply::UpdatePlaylistLastUp,
                 guest_reply::UpdatePlaylistNextSongs, guest_reply::UpdatePlaylistSongs,
                 guest_reply::SearchResult);
}  // namespace guest_reply
using guest_reply::GuestResponseAction;

namespace guest_reply {
KOVIRA_CODEC(GuestResponseAction)
}  // namespace guest_reply

namespace player_reply {
KOVIRA_UNIT_VARIANT(Ok);
KOVIRA_NEWTYPE_VARIANT(Announcement, std::string);
KOVIRA_NEWTYPE_VARIANT(Joined, PlayerState);
KOVIRA_NEWTYPE_VARIANT(JoinError, std::string);
KOVIRA_NEWTYPE_VARIANT(NewSession, PlayerNewSession);
KOVIRA_UNIT_VARIANT(Play);
KOVIRA_UNIT_VARIANT(Pause);
KOVIRA_UNIT_VARIANT(Stop);
KOVIRA_UNIT_VARIANT(Next);
// Holds 0 to 255, the same width as SkipSongs in StaffActions, so a staff member's count fits here
// without narrowing.
KOVIRA_NEWTYPE_VARIANT(SkipSongs, std::uint8_t);
KOVIRA_NEWTYPE_VARIANT(Volume, std::uint8_t);
KOVIRA_NEWTYPE_VARIANT(AddSong, RequestedSong);
KOVIRA_NEWTYPE_VARIANT(AddSongNext, RequestedSong);
KOVIRA_NEWTYPE_VARIANT(UpdatePlaylist, std::vector<RequestedSong>);
KOVIRA_NEWTYPE_VARIANT(UpdatePlaylistLastUp, RequestedSong);
KOVIRA_NEWTYPE_VARIANT(UpdatePlaylistSongs, PlaylistSongs);
KOVIRA_NEWTYPE_VARIANT(UpdateState, PlayerState);
KOVIRA_NEWTYPE_VARIANT(UpdateSettings, PlayerOptions);
}  // namespace player_reply

namespace player_reply {
KOVIRA_LARGE_VARIANT(PlayerResponseActions,
    player_reply::Ok, player_reply::Announcement, player_reply::Joined, player_reply::JoinError,
    player_reply::NewSession, player_reply::Play, player_reply::Pause, player_reply::Stop,
    player_reply::Next, player_reply::SkipSongs, player_reply::Volume, player_reply::AddSong,
    player_reply::AddSongNext, player_reply::UpdatePlaylist, player_reply::UpdatePlaylistLastUp,
    player_reply::UpdatePlaylistSongs, player_reply::UpdateState, player_reply::UpdateSettings);
}  // namespace player_reply
using player_reply::PlayerResponseActions;

namespace player_reply {
KOVIRA_CODEC(PlayerResponseActions)
}  // namespace player_reply

namespace staff_reply {
KOVIRA_UNIT_VARIANT(Ok);
KOVIRA_UNIT_VARIANT(Pong);
// Answers a staff client's join.
struct JoinedStaff {
  Uuid id;
  // Equality compares the lists in order, so the same sessions arranged differently make two joins
  // unequal.
  std::vector<StaffPlayerSessionUpdate> sessions;
  bool operator==(const JoinedStaff&) const = default;
};
KOVIRA_CODEC(JoinedStaff)
KOVIRA_NEWTYPE_VARIANT(JoinStaffError, std::string);
// Answers this application's own join of the relay.
struct JoinedKvr {
  Uuid id;
  // The fields match those of JoinedStaff, but a separate type lets the variant tell the two joins
  // apart.
  std::vector<StaffPlayerSessionUpdate> sessions;
  bool operator==(const JoinedKvr&) const = default;
};
KOVIRA_CODEC(JoinedKvr)
KOVIRA_NEWTYPE_VARIANT(JoinKvrError, std::string);
// Without a payload, or with null, it holds no text.
KOVIRA_NEWTYPE_VARIANT(ConnectionClosed, std::optional<std::string>);
KOVIRA_NEWTYPE_VARIANT(UpdatePlayerView, StaffPlayerView);
KOVIRA_NEWTYPE_VARIANT(UpdateSessionRequestList, StaffPlaylistUpdate);
// Shares its payload type with UpdateSessionRequestList; the payload does not say which of the two
// lists it replaces.
KOVIRA_NEWTYPE_VARIANT(UpdateSessionPlaylist, StaffPlaylistUpdate);
// The update has no session id of its own: it sits in player_state.session_id, which may be
// absent, so check it before matching a session.
KOVIRA_NEWTYPE_VARIANT(PlayerSessionUpdate, StaffPlayerSessionUpdate);
KOVIRA_NEWTYPE_VARIANT(UpdatePlayerOptions, SessionPlayerOptionsUpdate);
// Carries prev_id so that the replaced session can be found; the player's NewSession has only a
// code and options.
KOVIRA_NEWTYPE_VARIANT(NewSession, NewSessionData);
KOVIRA_NEWTYPE_VARIANT(UpdateAllSessions, std::vector<StaffPlayerSessionUpdate>);
}  // namespace staff_reply

namespace staff_reply {
// JoinedStaff and JoinedKvr stand here as plain structs with two fields, unlike the newtype
// alternatives, which wrap a single value.
KOVIRA_LARGE_VARIANT(StaffResponseAction, staff_reply::Ok, staff_reply::Pong, staff_reply::JoinedStaff,
                 staff_reply::JoinStaffError, staff_reply::JoinedKvr, staff_reply::JoinKvrError,
                 staff_reply::ConnectionClosed, staff_reply::UpdatePlayerView,
                 staff_reply::UpdateSessionRequestList, staff_reply::UpdateSessionPlaylist,
                 staff_reply::PlayerSessionUpdate, staff_reply::UpdatePlayerOptions,
                 staff_reply::NewSession, staff_reply::UpdateAllSessions);
}  // namespace staff_reply
using staff_reply::StaffResponseAction;

namespace staff_reply {
KOVIRA_CODEC(StaffResponseAction)
}  // namespace staff_reply

}  // namespace kovira::protocol
