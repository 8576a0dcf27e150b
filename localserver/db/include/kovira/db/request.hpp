#pragma once
#include "kovira/db/schema.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kovira::db {

// One database request. The alternatives keep the request enumeration's order:
// Init, UpdateSyncInfo, Healthcheck, GetSongById, GetSongByHash, GetSongsByName,
// GetAllSongsByArtistName, GetAllSongsByArtistId, GetAllSongs, GetAllSongsOrderByArtist,
// GetAllSongsOrderByTitle, GetAllSonglists, GetSonglistById, GetAllMediaPreviews,
// GetAllSyncSongs, GetIncrementSyncCount, InsertSongs, InsertSonglist, UpdateSonglist,
// InsertStoreSong, InsertStoreSongs, UpdateSong, UpdateSongs, UpdateStoredSong,
// UpdateStoredSongs, ClearSongs, GetAllSongsDirect, GetKv, SetKv.
// Requests over song, media and song-list records join in their places.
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
  struct GetAllMediaPreviews {};
  struct GetIncrementSyncCount {};
  struct ClearSongs {};
  struct GetKv {
    std::string key;
  };
  struct SetKv {
    std::string key;
    std::string value;
  };

  using Variant = std::variant<Init, UpdateSyncInfo, Healthcheck, GetAllMediaPreviews,
                               GetIncrementSyncCount, ClearSongs, GetKv, SetKv>;

  template <class T>
  requires std::constructible_from<Variant, T&&> DbRequest(T&& request)
      : value(std::forward<T>(request)) {}

  Variant value;
};

// A media file as an id and hash pair.
struct MediaPreview {
  std::uint64_t id = 0;
  std::string hash;
  bool operator==(const MediaPreview&) const = default;
};

// What became of one song of the legacy batch insert.
struct SongInsertOutcome {
  struct Inserted {
    std::uint64_t id = 0;
    std::string path;
    bool operator==(const Inserted&) const = default;
  };
  struct Exists {
    std::string path;
    bool operator==(const Exists&) const = default;
  };
  struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
  };
  std::variant<Inserted, Exists, Error> value;
  bool operator==(const SongInsertOutcome&) const = default;
};

// The result of a request. The alternatives keep the result enumeration's order:
// Success, Failure, NotFound, Exists, ExistsId, Count, InsertedId, InsertedIds,
// InsertedSongs, Song, Songs, StoredSongs, SongUpdate, SongsUpdate, Songlist, Songlists,
// SonglistInsertedId, MediaPreviews, SyncSongs, KeyVal, DbInfo, DbUser, Error.
// Results over song, media and song-list records join in their places.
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
    std::vector<SongInsertOutcome> outcomes;
    bool operator==(const InsertedSongs&) const = default;
  };
  struct SonglistInsertedId {
    std::uint64_t id = 0;
    bool operator==(const SonglistInsertedId&) const = default;
  };
  struct MediaPreviews {
    std::vector<MediaPreview> previews;
    bool operator==(const MediaPreviews&) const = default;
  };
  struct KeyVal {
    std::string key;
    std::string value;
    bool operator==(const KeyVal&) const = default;
  };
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

  using Variant =
      std::variant<Success, Failure, NotFound, Exists, ExistsId, Count, InsertedId, InsertedIds,
                   InsertedSongs, SonglistInsertedId, MediaPreviews, KeyVal, DbInfo, DbUser, Error>;

  template <class T>
  requires std::constructible_from<Variant, T&&> DbResponse(T&& response)
      : value(std::forward<T>(response)) {}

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
