#pragma once
// The manager's replies to the pages and the frame that carries them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/protocol/replies.hpp"
#include "kovira/protocol/session.hpp"
#include "kovira/protocol/views.hpp"
#include "kovira/records/app_config.hpp"
#include "kovira/records/dir_entry.hpp"
#include "kovira/records/library.hpp"
#include "kovira/records/page.hpp"
#include "kovira/records/player_state.hpp"
#include "kovira/records/scan.hpp"
#include "kovira/records/song.hpp"

namespace kovira::pages {

// One page of a folder listing; `page` is none when the listing is not paged.
struct DirListing {
  std::vector<DirEntry> list;
  std::string dir;
  std::optional<Pagenation> page;
  bool operator==(const DirListing&) const = default;
};
KOVIRA_CODEC(DirListing)

// The machine's folder conventions.
struct DirInfo {
  std::string os;
  std::string file_separator;
  std::string home_dir;
  bool operator==(const DirInfo&) const = default;
};
KOVIRA_CODEC(DirInfo)

enum class FlashStatus : std::uint8_t { Success, Error, Info, Warning };
KOVIRA_CODEC(FlashStatus)

// A notice for the host; one with `autodismiss` closes by itself.
struct FlashMessage {
  FlashStatus status = FlashStatus::Info;
  std::string message;
  bool autodismiss = false;
  bool operator==(const FlashMessage&) const = default;
};
KOVIRA_CODEC(FlashMessage)

// Everything the host console needs when it starts.
struct StartUpDump {
  std::string os;
  std::string file_separator;
  std::string home_dir;
  AppInitConfig app_info;
  bool is_cloud_connected = false;
  bool should_reconnect_cloud = false;
  bool operator==(const StartUpDump&) const = default;
};
KOVIRA_CODEC(StartUpDump)

struct CloudConnectionStatus {
  bool is_cloud_connected = false;
  bool is_waiting_for_cloud_connection = false;
  bool should_reconnect_cloud = false;
  bool operator==(const CloudConnectionStatus&) const = default;
};
KOVIRA_CODEC(CloudConnectionStatus)

struct CloudConnectionDump {
  bool is_cloud_connected = false;
  bool is_waiting_for_cloud_connection = false;
  bool should_reconnect_cloud = false;
  std::vector<protocol::StaffPlayerSessionUpdate> sessions;
  bool operator==(const CloudConnectionDump&) const = default;
};
KOVIRA_CODEC(CloudConnectionDump)

struct SessionPlaylist {
  Uuid id;
  std::string name;
  std::vector<RequestedSong> songs;
  std::uint64_t idx = 0;
  std::uint64_t last_updated_s = 0;
  std::uint64_t last_added_at_s = 0;
  bool operator==(const SessionPlaylist&) const = default;
};
KOVIRA_CODEC(SessionPlaylist)

// The playlist of one karaoke session.
struct RequestedSongsUpdate {
  Uuid session_id;
  SessionPlaylist playlist;
  protocol::PlaylistSongs playlist_songs;
  PlayState play_state = PlayState::Idle;
  bool operator==(const RequestedSongsUpdate&) const = default;
};
KOVIRA_CODEC(RequestedSongsUpdate)

namespace response_action {
KOVIRA_NEWTYPE_VARIANT(DirList, ::kovira::pages::DirListing);
KOVIRA_NEWTYPE_VARIANT(Announcement, std::string);
KOVIRA_NEWTYPE_VARIANT(HomeDir, std::string);
KOVIRA_NEWTYPE_VARIANT(LocalNetAddress, std::string);
KOVIRA_NEWTYPE_VARIANT(DirInfo, ::kovira::pages::DirInfo);
KOVIRA_UNIT_VARIANT(LibraryWasUpdated);
KOVIRA_NEWTYPE_VARIANT(QueryResult, ::kovira::QueryResult);
KOVIRA_NEWTYPE_VARIANT(ScanInfo, std::vector<::kovira::ScanInfo>);
KOVIRA_NEWTYPE_VARIANT(ScanUpdate, ::kovira::ScanUpdate);
// None when there is no list: written as "payload":null.
KOVIRA_NEWTYPE_VARIANT(PendingScans, std::optional<std::vector<::kovira::ScanInfo>>);
KOVIRA_UNIT_VARIANT(SyncStarted);
KOVIRA_NEWTYPE_VARIANT(SyncFailed, std::string);
KOVIRA_NEWTYPE_VARIANT(SyncComplete, std::string);
KOVIRA_NEWTYPE_VARIANT(FlashMessage, ::kovira::pages::FlashMessage);
KOVIRA_NEWTYPE_VARIANT(FeatureNotEnabled, std::string);
KOVIRA_NEWTYPE_VARIANT(StartUpDump, ::kovira::pages::StartUpDump);
KOVIRA_NEWTYPE_VARIANT(UserPrefs, ::kovira::UserPrefs);
KOVIRA_NEWTYPE_VARIANT(LoginCbUrl, std::string);
KOVIRA_NEWTYPE_VARIANT(CloudConnectionStatus, ::kovira::pages::CloudConnectionStatus);
KOVIRA_NEWTYPE_VARIANT(CloudConnectionDump, ::kovira::pages::CloudConnectionDump);
// A session reply from the relay with its "kind".
KOVIRA_NEWTYPE_VARIANT(CloudResponseAction, ::kovira::protocol::ResponseActions);
// The player's or the staff's reply alone, without "kind".
KOVIRA_NEWTYPE_VARIANT(CloudResponsePlayerAction, ::kovira::protocol::PlayerResponseActions);
KOVIRA_NEWTYPE_VARIANT(CloudResponseStaffAction, ::kovira::protocol::StaffResponseAction);
KOVIRA_NEWTYPE_VARIANT(RequestedSongsUpdate, ::kovira::pages::RequestedSongsUpdate);
}  // namespace response_action

namespace response_action {
KOVIRA_LARGE_VARIANT(ResponseAction,
    response_action::DirList, response_action::Announcement, response_action::HomeDir,
    response_action::LocalNetAddress, response_action::DirInfo, response_action::LibraryWasUpdated,
    response_action::QueryResult, response_action::ScanInfo, response_action::ScanUpdate,
    response_action::PendingScans, response_action::SyncStarted, response_action::SyncFailed,
    response_action::SyncComplete, response_action::FlashMessage,
    response_action::FeatureNotEnabled, response_action::StartUpDump, response_action::UserPrefs,
    response_action::LoginCbUrl, response_action::CloudConnectionStatus,
    response_action::CloudConnectionDump, response_action::CloudResponseAction,
    response_action::CloudResponsePlayerAction, response_action::CloudResponseStaffAction,
    response_action::RequestedSongsUpdate);
}  // namespace response_action
using response_action::ResponseAction;

namespace response_action {
KOVIRA_CODEC(ResponseAction)
// `action` as codec::write writes it, with its payload written by `payload` in place
// of its own: for a payload written straight into the reply's text.
void write_with_payload(json::Writer& w, const ResponseAction& action,
                        const std::function<void(json::Writer&)>& payload);
}  // namespace response_action

// The frame written to a page: the number, send time and client message id of the
// request it answers (0, 0 and none in a frame to every host console), the reply,
// and whether the page should acknowledge it. Where the frame goes travels beside
// it inside the server and is never written.
struct ResponseActionMessage {
  std::uint32_t mid = 0;
  std::uint64_t cst = 0;
  std::optional<std::string> cmi;
  ResponseAction action;
  bool wants_ack = false;
  bool operator==(const ResponseActionMessage&) const = default;
};
KOVIRA_CODEC(ResponseActionMessage)
using ResponseActionOutMessage = ResponseActionMessage;

}  // namespace kovira::pages
