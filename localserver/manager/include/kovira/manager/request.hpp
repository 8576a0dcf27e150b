/*
 * Gives each request that a page can make its own C++ type, gathers these types in one variant and
 * wraps that in the frame read off the wire. Text enters through read_request_frame, which yields
 * a RequestActionInMessage or an error; read_request_action does the same for the action alone.
 * The action says what to do, while the fields beside it say which message it belongs to and which
 * page of results is wanted. The tag and debug functions then describe a decoded action for
 * dispatch or logs. Nothing here holds state or carries out a request.
 */
#pragma once
// The requests a page sends to the manager, and the frame that carries them:
//   {"cmi":"7","cst":5,"action":{"type":"LIST_DIR","payload":"__HOME__"},"page":null}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovira/codec/codec.hpp"
#include "kovira/pages/request_tag.hpp"
#include "kovira/pages/search.hpp"
#include "kovira/relay/frames.hpp"
#include "kovira/records/app_config.hpp"
#include "kovira/records/page.hpp"
#include "kovira/records/scan.hpp"
#include "kovira/records/song_edit.hpp"

namespace kovira::manager {

// The payload of "JOIN".
struct JoinMessage {
  std::string username;
  bool operator==(const JoinMessage&) const = default;
};
KOVIRA_CODEC(JoinMessage)

namespace request_action {
KOVIRA_NEWTYPE_VARIANT(Join, ::kovira::manager::JoinMessage);
// The payload is optional, so a page may ask for this without giving a text. It is a request sent
// over a connection that is still open; the end of the connection itself reaches the inbox as
// Disconnected.
KOVIRA_NEWTYPE_VARIANT(Disconnect, std::optional<std::string>);
KOVIRA_NEWTYPE_VARIANT(Ack, std::uint32_t);
KOVIRA_NEWTYPE_VARIANT(CloudConnect, std::string);
KOVIRA_NEWTYPE_VARIANT(SetShouldConnectCloud, bool);
KOVIRA_UNIT_VARIANT(Sync);
KOVIRA_UNIT_VARIANT(GetStartDump);
KOVIRA_NEWTYPE_VARIANT(UpdateUserPrefs, ::kovira::UserPrefsUpdate);
// The payload is a secret: log this request through request_debug_text or by its tag, not by
// printing the string.
KOVIRA_NEWTYPE_VARIANT(UpdateLocalPasscode, std::string);
KOVIRA_UNIT_VARIANT(GetLoginCbUrl);
KOVIRA_UNIT_VARIANT(ClearAppToken);
KOVIRA_UNIT_VARIANT(ClearCloudSongs);
KOVIRA_UNIT_VARIANT(ClearLibrary);
KOVIRA_UNIT_VARIANT(GetLocalAddress);
KOVIRA_UNIT_VARIANT(GetHomeDir);
KOVIRA_UNIT_VARIANT(GetDirInfo);
KOVIRA_NEWTYPE_VARIANT(ListDir, std::string);
KOVIRA_UNIT_VARIANT(GetLetterDrives);
KOVIRA_NEWTYPE_VARIANT(ScanDir, ::kovira::ScanRequest);
KOVIRA_UNIT_VARIANT(GetScansUpdate);
KOVIRA_NEWTYPE_VARIANT(CancelScanDir, std::string);
KOVIRA_NEWTYPE_VARIANT(ClearScanDir, std::string);
KOVIRA_NEWTYPE_VARIANT(GetSongById, std::uint64_t);
KOVIRA_NEWTYPE_VARIANT(GetSongByHash, std::string);
KOVIRA_NEWTYPE_VARIANT(GetSongsByName, std::string);
KOVIRA_NEWTYPE_VARIANT(GetAllSongsByArtistName, std::string);
KOVIRA_NEWTYPE_VARIANT(GetAllSongsByArtistId, std::uint64_t);
// This and the two ordered forms below carry no payload, so all pages asking for one of them ask
// for the same key and can share one listing text (SharedListing).
KOVIRA_UNIT_VARIANT(GetAllSongs);
KOVIRA_UNIT_VARIANT(GetAllSongsOrderByArtist);
KOVIRA_UNIT_VARIANT(GetAllSongsOrderByTitle);
KOVIRA_NEWTYPE_VARIANT(GetAllSongsDirect, ::kovira::pages::SearchDirectives);
KOVIRA_UNIT_VARIANT(GetSonglists);
KOVIRA_NEWTYPE_VARIANT(GetSonglistById, std::uint64_t);
// Inserting and updating carry the same record type, so only the tag tells them apart. The leading
// :: matters: inside this namespace a plain UpdateSonglist would name the variant declared on the
// next line, not the record.
KOVIRA_NEWTYPE_VARIANT(InsertSonglist, ::kovira::UpdateSonglist);
KOVIRA_NEWTYPE_VARIANT(UpdateSonglist, ::kovira::UpdateSonglist);
KOVIRA_UNIT_VARIANT(GenerateBackupFile);
KOVIRA_NEWTYPE_VARIANT(ParseBackFile, std::string);
KOVIRA_NEWTYPE_VARIANT(ParseCsv, std::string);
KOVIRA_NEWTYPE_VARIANT(UpdateSong, ::kovira::DbSongUpdate);
KOVIRA_NEWTYPE_VARIANT(UpdateSongs, std::vector<::kovira::DbSongUpdate>);
KOVIRA_NEWTYPE_VARIANT(UpdateStoredSong, ::kovira::SongStoredUpdate);
KOVIRA_NEWTYPE_VARIANT(UpdateStoredSongs, std::vector<::kovira::SongStoredUpdate>);
// Wraps a whole relay request, the type that CloudPort::send takes, so a page can address the
// cloud side without a variant here for each relay request.
KOVIRA_NEWTYPE_VARIANT(CloudAction, ::kovira::relay::ClientRequest);
}  // namespace request_action

// One request of a page, in the order of its wire tags (pages::RequestActionTag).
namespace request_action {
// A new request needs its struct above and its entry here at the same position as its tag: Join
// comes first, Disconnect second, Ack third. An entry put elsewhere would break the match with
// RequestActionTag for those after it.
KOVIRA_LARGE_VARIANT(RequestAction,
    request_action::Join, request_action::Disconnect, request_action::Ack,
    request_action::CloudConnect, request_action::SetShouldConnectCloud, request_action::Sync,
    request_action::GetStartDump, request_action::UpdateUserPrefs,
    request_action::UpdateLocalPasscode, request_action::GetLoginCbUrl,
    request_action::ClearAppToken, request_action::ClearCloudSongs, request_action::ClearLibrary,
    request_action::GetLocalAddress, request_action::GetHomeDir, request_action::GetDirInfo,
    request_action::ListDir, request_action::GetLetterDrives, request_action::ScanDir,
    request_action::GetScansUpdate, request_action::CancelScanDir, request_action::ClearScanDir,
    request_action::GetSongById, request_action::GetSongByHash, request_action::GetSongsByName,
    request_action::GetAllSongsByArtistName, request_action::GetAllSongsByArtistId,
    request_action::GetAllSongs, request_action::GetAllSongsOrderByArtist,
    request_action::GetAllSongsOrderByTitle, request_action::GetAllSongsDirect,
    request_action::GetSonglists, request_action::GetSonglistById,
    request_action::InsertSonglist, request_action::UpdateSonglist,
    request_action::GenerateBackupFile, request_action::ParseBackFile, request_action::ParseCsv,
    request_action::UpdateSong, request_action::UpdateSongs, request_action::UpdateStoredSong,
    request_action::UpdateStoredSongs, request_action::CloudAction);
}  // namespace request_action
using request_action::RequestAction;

namespace request_action {
// Stands in request_action because the type is declared there; the using above only adds a second
// name. It comes before the codec of RequestActionInMessage, which has a RequestAction inside.
KOVIRA_CODEC(RequestAction)
}  // namespace request_action

// The wire tag of a request ("GET_ALL_SONGS"); never its payload.
pages::RequestActionTag request_tag(const RequestAction& action);
std::string_view request_tag_text(const RequestAction& action);

// The log text of a request: its variant name and payload, secrets hidden.
std::string request_debug_text(const RequestAction& action);

// A request frame of a page.
struct RequestActionInMessage {
  // Text, not a number: the sample frame gives "7". The reply carries it back so that the page can
  // match it to its request.
  std::optional<std::string> cmi;
  std::uint64_t cst = 0;
  RequestAction action;
  // Kept outside the action, so that a request without a payload, such as GetAllSongs, can still
  // name a page; null in the frame means none.
  std::optional<Pagenation> page;
  bool operator==(const RequestActionInMessage&) const = default;
};
KOVIRA_CODEC(RequestActionInMessage)

// Reads one text frame of a page: one JSON object, white space around it allowed.
json::Result<RequestActionInMessage> read_request_frame(std::string_view text);
// Reads the value of "action" on its own.
json::Result<RequestAction> read_request_action(std::string_view text);

}  // namespace kovira::manager
