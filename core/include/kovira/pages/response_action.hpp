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

// Every reply is declared once, in KOVIRA_PAGE_REPLIES: its name (the wire tag is the
// name in SCREAMING_SNAKE_CASE) and, when it carries one, the type of its payload. Its
// place in that list is its index in ResponseAction.
// UNIT(Name) is a reply without payload, VALUE(Name, Payload) one with.
// clang-format off
#define KOVIRA_PAGE_REPLIES(UNIT, VALUE)                                                   \
  VALUE(DirList, ::kovira::pages::DirListing)                                              \
  VALUE(Announcement, std::string)                                                         \
  VALUE(HomeDir, std::string)                                                              \
  VALUE(LocalNetAddress, std::string)                                                      \
  VALUE(DirInfo, ::kovira::pages::DirInfo)                                                 \
  UNIT(LibraryWasUpdated)                                                                  \
  VALUE(QueryResult, ::kovira::QueryResult)                                                \
  VALUE(ScanInfo, std::vector<::kovira::ScanInfo>)                                         \
  VALUE(ScanUpdate, ::kovira::ScanUpdate)                                                  \
  /* None when there is no list: written as "payload":null. */                             \
  VALUE(PendingScans, std::optional<std::vector<::kovira::ScanInfo>>)                      \
  UNIT(SyncStarted)                                                                        \
  VALUE(SyncFailed, std::string)                                                           \
  VALUE(SyncComplete, std::string)                                                         \
  VALUE(FlashMessage, ::kovira::pages::FlashMessage)                                       \
  VALUE(FeatureNotEnabled, std::string)                                                    \
  VALUE(StartUpDump, ::kovira::pages::StartUpDump)                                         \
  VALUE(UserPrefs, ::kovira::UserPrefs)                                                    \
  VALUE(LoginCbUrl, std::string)                                                           \
  VALUE(CloudConnectionStatus, ::kovira::pages::CloudConnectionStatus)                     \
  VALUE(CloudConnectionDump, ::kovira::pages::CloudConnectionDump)                         \
  /* A session reply from the relay with its "kind". */                                    \
  VALUE(CloudResponseAction, ::kovira::protocol::ResponseActions)                          \
  /* The player's or the staff's reply alone, without "kind". */                           \
  VALUE(CloudResponsePlayerAction, ::kovira::protocol::PlayerResponseActions)              \
  VALUE(CloudResponseStaffAction, ::kovira::protocol::StaffResponseAction)                 \
  VALUE(RequestedSongsUpdate, ::kovira::pages::RequestedSongsUpdate)
// clang-format on

// What the list expands to: the alternatives and their names.
#define KOVIRA_DETAIL_REPLY_UNIT(Name) KOVIRA_UNIT_VARIANT(Name);
#define KOVIRA_DETAIL_REPLY_VALUE(Name, Payload) KOVIRA_NEWTYPE_VARIANT(Name, Payload);
#define KOVIRA_DETAIL_REPLY_NAME_UNIT(Name) , Name
#define KOVIRA_DETAIL_REPLY_NAME_VALUE(Name, Payload) , Name

// Every reply's name, in the list's order, separated by commas.
#define KOVIRA_PAGE_REPLY_NAMES \
  KOVIRA_DETAIL_TAIL(           \
      ~KOVIRA_PAGE_REPLIES(KOVIRA_DETAIL_REPLY_NAME_UNIT, KOVIRA_DETAIL_REPLY_NAME_VALUE))

namespace response_action {
KOVIRA_PAGE_REPLIES(KOVIRA_DETAIL_REPLY_UNIT, KOVIRA_DETAIL_REPLY_VALUE)

// One reply to a page.
KOVIRA_LARGE_VARIANT(ResponseAction, KOVIRA_PAGE_REPLY_NAMES);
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
