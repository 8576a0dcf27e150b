#pragma once
// The tags of the pages' requests to the manager, in their fixed order: "type" of
// a request frame's action, read from the frame's text as a string or as a
// one-member object {"GET_ALL_SONGS":null}, never by position.
#include <cstdint>
#include <string_view>

#include "kovira/codec/codec.hpp"

namespace kovira::pages {

enum class RequestActionTag : std::uint8_t {
  Join,
  Disconnect,
  Ack,
  CloudConnect,
  SetShouldConnectCloud,
  Sync,
  GetStartDump,
  UpdateUserPrefs,
  UpdateLocalPasscode,
  GetLoginCbUrl,
  ClearAppToken,
  ClearCloudSongs,
  ClearLibrary,
  GetLocalAddress,
  GetHomeDir,
  GetDirInfo,
  ListDir,
  GetLetterDrives,
  ScanDir,
  GetScansUpdate,
  CancelScanDir,
  ClearScanDir,
  GetSongById,
  GetSongByHash,
  GetSongsByName,
  GetAllSongsByArtistName,
  GetAllSongsByArtistId,
  GetAllSongs,
  GetAllSongsOrderByArtist,
  GetAllSongsOrderByTitle,
  GetAllSongsDirect,
  GetSonglists,
  GetSonglistById,
  InsertSonglist,
  UpdateSonglist,
  GenerateBackupFile,
  // BACK, not BACKUP.
  ParseBackFile,
  ParseCsv,
  UpdateSong,
  UpdateSongs,
  UpdateStoredSong,
  UpdateStoredSongs,
  CloudAction,
};
KOVIRA_CODEC(RequestActionTag)

inline constexpr std::size_t kRequestActionTagCount = 43;

// The wire text of a tag ("GET_ALL_SONGS").
std::string_view request_action_tag_text(RequestActionTag tag);

}  // namespace kovira::pages
