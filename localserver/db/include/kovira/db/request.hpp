#pragma once
#include "kovira/db/operations.hpp"
#include "kovira/pages/search.hpp"
#include "kovira/records/library.hpp"
#include "kovira/records/song_edit.hpp"
#include "kovira/records/song_scanned.hpp"
#include "kovira/records/song_stored.hpp"
#include "kovira/records/sync_song.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kovira::db {

using pages::SearchDirectives;
namespace search_directive = pages::search_directive;

// One database request, for callers that hold requests as values (the page actions'
// dispatch, the scanner's store). Each request runs one operation of operations.hpp;
// code that knows which operation it wants calls it directly. The alternatives keep the request enumeration's order:
// Init, UpdateSyncInfo, Healthcheck, GetSongById, GetSongByHash, GetSongsByName,
// GetAllSongsByArtistName, GetAllSongsByArtistId, GetAllSongs, GetAllSongsOrderByArtist,
// GetAllSongsOrderByTitle, GetAllSonglists, GetSonglistById, GetAllMediaPreviews,
// GetAllSyncSongs, GetIncrementSyncCount, InsertSongs, InsertSonglist, UpdateSonglist,
// InsertStoreSong, InsertStoreSongs, UpdateSong, UpdateSongs, UpdateStoredSong,
// UpdateStoredSongs, ClearSongs, GetAllSongsDirect, GetKv, SetKv.
struct DbRequest {
  // The start-up passes the database base name; it is not used.
  struct Init {
    std::optional<std::string> name;
  };
  struct UpdateSyncInfo {
    std::string sync_id;
    std::int64_t sync_time = 0;
    std::optional<std::uint64_t> version;
  };
  struct Healthcheck {};
  // One song row with its first media file.
  struct GetSongById {
    std::uint64_t id = 0;
  };
  // The song row of the media file with this hash.
  struct GetSongByHash {
    std::string hash;
  };
  // Songs whose title matches, ignoring the case of ASCII letters.
  struct GetSongsByName {
    std::string title;
  };
  struct GetAllSongsByArtistName {
    std::string artist;
  };
  struct GetAllSongsByArtistId {
    std::uint64_t id = 0;
  };
  // The library listing: one stored song per media file.
  struct GetAllSongs {};
  // The library listing ordered by artist.
  struct GetAllSongsOrderByArtist {};
  struct GetAllSongsOrderByTitle {};
  struct GetAllSonglists {};
  // One list with its songs.
  struct GetSonglistById {
    std::uint64_t id = 0;
  };
  struct GetAllMediaPreviews {};
  // One entry per media file, for the library sync.
  struct GetAllSyncSongs {};
  struct GetIncrementSyncCount {};
  // Stores scanned songs one by one, telling what became of each.
  struct InsertSongs {
    std::vector<SongScanned> songs;
  };
  // Creates a list with its songs; its id is not used.
  struct InsertSonglist {
    ::kovira::UpdateSonglist list;
  };
  // Changes a list; given songs replace the list's songs.
  struct UpdateSonglist {
    ::kovira::UpdateSonglist list;
  };
  struct InsertStoreSong {
    SongStored song;
  };
  // The scanner's batch: stored in one transaction, a failing song refused alone.
  struct InsertStoreSongs {
    std::vector<SongStored> songs;
  };
  struct UpdateSong {
    DbSongUpdate update;
  };
  struct UpdateSongs {
    std::vector<DbSongUpdate> updates;
  };
  struct UpdateStoredSong {
    SongStoredUpdate update;
  };
  struct UpdateStoredSongs {
    std::vector<SongStoredUpdate> updates;
  };
  struct ClearSongs {};
  struct GetAllSongsDirect {
    SearchDirectives directive;
  };
  struct GetKv {
    std::string key;
  };
  struct SetKv {
    std::string key;
    std::string value;
  };

  using Variant =
      std::variant<Init, UpdateSyncInfo, Healthcheck, GetSongById, GetSongByHash, GetSongsByName,
                   GetAllSongsByArtistName, GetAllSongsByArtistId, GetAllSongs,
                   GetAllSongsOrderByArtist, GetAllSongsOrderByTitle, GetAllSonglists,
                   GetSonglistById, GetAllMediaPreviews, GetAllSyncSongs, GetIncrementSyncCount,
                   InsertSongs, InsertSonglist, UpdateSonglist, InsertStoreSong, InsertStoreSongs,
                   UpdateSong, UpdateSongs, UpdateStoredSong, UpdateStoredSongs, ClearSongs,
                   GetAllSongsDirect, GetKv, SetKv>;

  template <class T>
  requires std::constructible_from<Variant, T&&> DbRequest(T&& request)
      : value(std::forward<T>(request)) {}
  // Copied, moved and destroyed in request.cpp only: the variant's copy and
  // move are large to compile (see KOVIRA_LARGE_VARIANT).
  DbRequest(const DbRequest&);
  DbRequest(DbRequest&&) noexcept;
  DbRequest& operator=(const DbRequest&);
  DbRequest& operator=(DbRequest&&) noexcept;
  ~DbRequest();

  Variant value;
};

// The result of a request. The alternatives keep the result enumeration's order:
// Success, Failure, NotFound, Exists, ExistsId, Count, InsertedId, InsertedIds,
// InsertedSongs, Song, Songs, StoredSongs, SongUpdate, SongsUpdate, Songlist, Songlists,
// SonglistInsertedId, MediaPreviews, SyncSongs, KeyVal, DbInfo, DbUser, Error.
struct DbResponse {
  struct Success {
    bool operator==(const Success&) const = default;
  };
  struct Failure {
    bool operator==(const Failure&) const = default;
  };
  struct NotFound {
    bool operator==(const NotFound&) const = default;
  };
  struct Exists {
    bool operator==(const Exists&) const = default;
  };
  struct ExistsId {
    std::uint64_t id = 0;
    bool operator==(const ExistsId&) const = default;
  };
  struct Count {
    std::uint64_t value = 0;
    bool operator==(const Count&) const = default;
  };
  struct InsertedId {
    std::uint64_t id = 0;
    bool operator==(const InsertedId&) const = default;
  };
  struct InsertedIds {
    std::vector<std::uint64_t> ids;
    bool operator==(const InsertedIds&) const = default;
  };
  struct InsertedSongs {
    std::vector<SongInsertResult> outcomes;
    bool operator==(const InsertedSongs&) const = default;
  };
  struct Song {
    DbSong song;
    bool operator==(const Song&) const = default;
  };
  struct Songs {
    std::vector<DbSong> songs;
    bool operator==(const Songs&) const = default;
  };
  struct StoredSongs {
    std::vector<SongStored> songs;
    bool operator==(const StoredSongs&) const = default;
  };
  struct SongUpdate {
    DbSong song;
    bool operator==(const SongUpdate&) const = default;
  };
  struct SongsUpdate {
    std::vector<DbSong> songs;
    bool operator==(const SongsUpdate&) const = default;
  };
  struct Songlist {
    ::kovira::Songlist list;
    bool operator==(const Songlist&) const = default;
  };
  struct Songlists {
    std::vector<::kovira::Songlist> lists;
    bool operator==(const Songlists&) const = default;
  };
  struct SonglistInsertedId {
    std::uint64_t id = 0;
    bool operator==(const SonglistInsertedId&) const = default;
  };
  struct MediaPreviews {
    std::vector<MediaPreview> previews;
    bool operator==(const MediaPreviews&) const = default;
  };
  struct SyncSongs {
    std::vector<SyncSong> songs;
    bool operator==(const SyncSongs&) const = default;
  };
  using KeyVal = ::kovira::db::KeyVal;
  struct DbInfo {
    DbVersion version;
    bool operator==(const DbInfo&) const = default;
  };
  struct DbUser {
    User user;
    bool operator==(const DbUser&) const = default;
  };
  struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
  };

  using Variant = std::variant<Success, Failure, NotFound, Exists, ExistsId, Count, InsertedId,
                               InsertedIds, InsertedSongs, Song, Songs, StoredSongs, SongUpdate,
                               SongsUpdate, Songlist, Songlists, SonglistInsertedId, MediaPreviews,
                               SyncSongs, KeyVal, DbInfo, DbUser, Error>;

  template <class T>
  requires std::constructible_from<Variant, T&&> DbResponse(T&& response)
      : value(std::forward<T>(response)) {}
  // Copied, moved and destroyed in request.cpp only: the variant's copy and
  // move are large to compile (see KOVIRA_LARGE_VARIANT).
  DbResponse(const DbResponse&);
  DbResponse(DbResponse&&) noexcept;
  DbResponse& operator=(const DbResponse&);
  DbResponse& operator=(DbResponse&&) noexcept;
  ~DbResponse();

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const DbResponse&) const = default;

  Variant value;
};

// Debug texts for log lines: the variant name, then its payload. Stored values of
// the key-value store are left out, since they hold credentials.
std::string debug_text(const DbRequest& request);
std::string debug_text(const DbResponse& response);

}  // namespace kovira::db
