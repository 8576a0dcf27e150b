/*
 * Turns JSON text into typed requests and gives each action its tag, tag text and debug text. The
 * declarations describe the types to the codec, which the two readers and the debug text go
 * through. Tags come from an action's position in its variant.
 */
#include "kovira/manager/request.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira::manager {

KOVIRA_RECORD(JoinMessage, camel_case(), username)

namespace request_action {
KOVIRA_LARGE_VARIANT_MEMBERS(RequestAction)
KOVIRA_ENUM(RequestAction, adjacent(TagCase::screaming_snake), Join, Disconnect, Ack,
            CloudConnect, SetShouldConnectCloud, Sync, GetStartDump, UpdateUserPrefs,
            UpdateLocalPasscode, GetLoginCbUrl, ClearAppToken, ClearCloudSongs, ClearLibrary,
            GetLocalAddress, GetHomeDir, GetDirInfo, ListDir, GetLetterDrives, ScanDir,
            GetScansUpdate, CancelScanDir, ClearScanDir, GetSongById, GetSongByHash,
            GetSongsByName, GetAllSongsByArtistName, GetAllSongsByArtistId, GetAllSongs,
            GetAllSongsOrderByArtist, GetAllSongsOrderByTitle, GetAllSongsDirect, GetSonglists,
            GetSonglistById, InsertSonglist, UpdateSonglist, GenerateBackupFile, ParseBackFile,
            ParseCsv, UpdateSong, UpdateSongs, UpdateStoredSong, UpdateStoredSongs, CloudAction)
}  // namespace request_action

// Compares only the counts: two actions swapped in one list would still compile.
static_assert(std::variant_size_v<RequestAction::variant_type> == pages::kRequestActionTagCount);

// Only the object form is read: no page sends a frame as an array.
KOVIRA_RECORD(RequestActionInMessage, camel_case().object_only(), cmi, cst, action, page)

pages::RequestActionTag request_tag(const RequestAction& action) {
  // The variant must keep the order of RequestActionTag, as the index is cast straight to the tag:
  // index 3 becomes the tag of value 3.
  return static_cast<pages::RequestActionTag>(action.index());
}

std::string_view request_tag_text(const RequestAction& action) {
  return pages::request_action_tag_text(request_tag(action));
}

std::string request_debug_text(const RequestAction& action) {
  // The new passcode never reaches a log line.
  if (std::holds_alternative<request_action::UpdateLocalPasscode>(action))
    return "UpdateLocalPasscode";
  // A new action that carries a secret needs its own branch before this call.
  return codec::debug(action);
}

json::Result<RequestActionInMessage> read_request_frame(std::string_view text) {
  return codec::read_json<RequestActionInMessage>(text);
}

// Reads a bare action, without the cmi, cst and page of a frame.
json::Result<RequestAction> read_request_action(std::string_view text) {
  return codec::read_json<RequestAction>(text);
}

}  // namespace kovira::manager
