#pragma once
#include "kovira/db/errors.hpp"
#include "kovira/db/request.hpp"
#include "kovira/db/sqlite.hpp"

#include <cstddef>
#include <optional>

namespace kovira::db {

// Carries out one request on a connection the caller holds alone, on the calling
// thread. Every failure comes back as DbErrors.
DbResult<DbResponse> execute_db_request(sqlite::Connection& conn, DbRequest request);

// The requests that list songs, by the list they answer with: StoredSongs
// (GetAllSongs, GetAllSongsOrderByArtist) or Songs (GetAllSongsOrderByTitle,
// GetSongsByName, GetAllSongsByArtistName, GetAllSongsByArtistId).
enum class ListingKind { StoredSongs, Songs };
std::optional<ListingKind> listing_kind(const DbRequest& request);

// Where the records of a listing go, one sink per kind of record.
struct ListingSinks {
  StoredSongSink stored;
  SongRowSink row;
};

// Runs a listing request (one that listing_kind names) handing its records to the sink
// of their kind one by one: the records and order of execute_db_request's list, none
// of them kept. The number of records; Other for a request that lists nothing.
DbResult<std::size_t> stream_listing(sqlite::Connection& conn, const DbRequest& request,
                                     const ListingSinks& sinks);

}  // namespace kovira::db
