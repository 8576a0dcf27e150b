#pragma once
// The host console's session commands, and the joins with which a staff client
// or this application makes itself known to the cloud service.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/records/player_options.hpp"
#include "kovira/records/song.hpp"
#include "kovira/uuid.hpp"

namespace kovira::protocol {

// The payload of "STAFF_JOIN" and "STAFF_JOIN_WITH_SESSION".
struct StaffJoin {
  Uuid user_id;
  std::string username;
  std::string token;
  Uuid location_id;
  bool operator==(const StaffJoin&) const = default;
};
KOVIRA_CODEC(StaffJoin)

// The payload of "KOVIRA_JOIN": this application joining the cloud relay.
struct KvrJoin {
  Uuid user_id;
  std::string username;
  std::string token;
  std::optional<std::string> previous_token;
  bool operator==(const KvrJoin&) const = default;
};
KOVIRA_CODEC(KvrJoin)

// The payload of "REJECT_REQUEST", "ACCEPT_REQUEST" and "REMOVE_SONG".
struct RequestedSongAction {
  Uuid session_id;
  // The `id` of the RequestedSong.
  Uuid song_request_id;
  // The `id` of the request's Song: text, not an identifier.
  std::string song_id;
  bool operator==(const RequestedSongAction&) const = default;
};
KOVIRA_CODEC(RequestedSongAction)

namespace staff {
KOVIRA_NEWTYPE_VARIANT(StaffJoin, ::kovira::protocol::StaffJoin);
KOVIRA_NEWTYPE_VARIANT(StaffJoinWithSession, ::kovira::protocol::StaffJoin);
KOVIRA_UNIT_VARIANT(CreateDefaultSession);
KOVIRA_NEWTYPE_VARIANT(KoviraJoin, KvrJoin);
KOVIRA_NEWTYPE_VARIANT(UpdateMediaServerUrl, std::string);
KOVIRA_UNIT_VARIANT(Play);
KOVIRA_UNIT_VARIANT(Pause);
KOVIRA_UNIT_VARIANT(Stop);
KOVIRA_UNIT_VARIANT(Next);
KOVIRA_NEWTYPE_VARIANT(Volume, std::uint8_t);
KOVIRA_UNIT_VARIANT(RequestSnapshots);
KOVIRA_NEWTYPE_VARIANT(RequestSong, RequestedSong);
KOVIRA_NEWTYPE_VARIANT(RequestSongNext, RequestedSong);
KOVIRA_UNIT_VARIANT(NewSession);
KOVIRA_NEWTYPE_VARIANT(UpdateSessionCode, std::string);
KOVIRA_UNIT_VARIANT(NewSessionCode);
KOVIRA_NEWTYPE_VARIANT(SkipSongs, std::uint8_t);
KOVIRA_NEWTYPE_VARIANT(UpdatePlaylist, std::vector<RequestedSong>);
KOVIRA_NEWTYPE_VARIANT(UpdatePlaylistLastUp, RequestedSong);
KOVIRA_NEWTYPE_VARIANT(UpdateSettings, PlayerOptions);
KOVIRA_NEWTYPE_VARIANT(UpdateDisplayName, std::string);
KOVIRA_NEWTYPE_VARIANT(ShowQrcode, bool);
KOVIRA_NEWTYPE_VARIANT(ShowUrl, bool);
KOVIRA_NEWTYPE_VARIANT(ShowJoincode, bool);
KOVIRA_NEWTYPE_VARIANT(ShowVolume, bool);
KOVIRA_NEWTYPE_VARIANT(ShowPlaylist, bool);
KOVIRA_NEWTYPE_VARIANT(ShowMarquee, bool);
KOVIRA_NEWTYPE_VARIANT(ShowInfobar, bool);
KOVIRA_NEWTYPE_VARIANT(ShowAnnouncements, bool);
KOVIRA_NEWTYPE_VARIANT(ShowControls, bool);
KOVIRA_NEWTYPE_VARIANT(ShowProgress, bool);
KOVIRA_NEWTYPE_VARIANT(ShowOverlay, bool);
KOVIRA_NEWTYPE_VARIANT(AcceptMessages, bool);
KOVIRA_NEWTYPE_VARIANT(UpdatePlayListMaxLength, std::uint8_t);
KOVIRA_NEWTYPE_VARIANT(UpdateOnSongEnd, ::kovira::OnSongEnd);
KOVIRA_UNIT_VARIANT(CloseSession);
KOVIRA_NEWTYPE_VARIANT(UpdateSessionMode, SessionMode);
KOVIRA_NEWTYPE_VARIANT(UpdatePlaylistMode, PlaylistMode);
KOVIRA_NEWTYPE_VARIANT(RejectRequest, RequestedSongAction);
KOVIRA_NEWTYPE_VARIANT(AcceptRequest, RequestedSongAction);
KOVIRA_UNIT_VARIANT(ClearRequestList);
KOVIRA_UNIT_VARIANT(ClearPlaylist);
KOVIRA_NEWTYPE_VARIANT(RemoveSong, RequestedSongAction);
KOVIRA_UNIT_VARIANT(PlayRandom);
KOVIRA_UNIT_VARIANT(Ping);
}  // namespace staff

// The 45 staff commands, {"type":"VOLUME","payload":50}; a tag may be given by
// its position in a held value.
namespace staff {
KOVIRA_LARGE_VARIANT(StaffActions,
    staff::StaffJoin, staff::StaffJoinWithSession, staff::CreateDefaultSession, staff::KoviraJoin,
    staff::UpdateMediaServerUrl, staff::Play, staff::Pause, staff::Stop, staff::Next, staff::Volume,
    staff::RequestSnapshots, staff::RequestSong, staff::RequestSongNext, staff::NewSession,
    staff::UpdateSessionCode, staff::NewSessionCode, staff::SkipSongs, staff::UpdatePlaylist,
    staff::UpdatePlaylistLastUp, staff::UpdateSettings, staff::UpdateDisplayName, staff::ShowQrcode,
    staff::ShowUrl, staff::ShowJoincode, staff::ShowVolume, staff::ShowPlaylist, staff::ShowMarquee,
    staff::ShowInfobar, staff::ShowAnnouncements, staff::ShowControls, staff::ShowProgress,
    staff::ShowOverlay, staff::AcceptMessages, staff::UpdatePlayListMaxLength,
    staff::UpdateOnSongEnd, staff::CloseSession, staff::UpdateSessionMode,
    staff::UpdatePlaylistMode, staff::RejectRequest, staff::AcceptRequest, staff::ClearRequestList,
    staff::ClearPlaylist, staff::RemoveSong, staff::PlayRandom, staff::Ping);
}  // namespace staff
using staff::StaffActions;

namespace staff {
KOVIRA_CODEC(StaffActions)
}  // namespace staff

}  // namespace kovira::protocol
