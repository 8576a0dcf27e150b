/*
 * Gives each request tag its screaming-snake text and looks that text up by enumerator. The lookup
 * indexes the codec's tag table with the enumerator's numeric value, so the names listed here must
 * stand in the enum's own order.
 */
#include "kovira/pages/request_tag.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira::pages {

// A new name goes before CloudAction: the count assertion below relies on that one being last, and
// it does not notice two names swapped.
KOVIRA_UNIT_ENUM(RequestActionTag, unit(TagCase::screaming_snake), Join, Disconnect, Ack,
                 CloudConnect, SetShouldConnectCloud, Sync, GetStartDump, UpdateUserPrefs,
                 UpdateLocalPasscode, GetLoginCbUrl, ClearAppToken, ClearCloudSongs, ClearLibrary,
                 GetLocalAddress, GetHomeDir, GetDirInfo, ListDir, GetLetterDrives, ScanDir,
                 GetScansUpdate, CancelScanDir, ClearScanDir, GetSongById, GetSongByHash,
                 GetSongsByName, GetAllSongsByArtistName, GetAllSongsByArtistId, GetAllSongs,
                 GetAllSongsOrderByArtist, GetAllSongsOrderByTitle, GetAllSongsDirect, GetSonglists,
                 GetSonglistById, InsertSonglist, UpdateSonglist, GenerateBackupFile, ParseBackFile,
                 ParseCsv, UpdateSong, UpdateSongs, UpdateStoredSong, UpdateStoredSongs,
                 CloudAction)

static_assert(std::size_t(RequestActionTag::CloudAction) + 1 == kRequestActionTagCount);

std::string_view request_action_tag_text(RequestActionTag tag) {
  return codec::detail::enum_spec<RequestActionTag>().tags[static_cast<std::size_t>(tag)];
}

}  // namespace kovira::pages
