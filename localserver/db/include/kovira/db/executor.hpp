#pragma once
#include "kovira/db/errors.hpp"
#include "kovira/db/operations.hpp"
#include "kovira/db/request.hpp"
#include "kovira/db/sqlite.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace kovira::db {

// Carries out one request on a connection the caller holds alone, on the calling
// thread. Every failure comes back as DbErrors.
DbResult<DbResponse> execute_db_request(sqlite::Connection& conn, DbRequest request);

// Whether carrying out `request` may write: such a request takes its connection for
// a write (PoolUse::write), which waits for the write turn holding none.
bool request_writes(const DbRequest& request);

// The requests that list songs, with the query each runs: StoredSongs
// (GetAllSongs, GetAllSongsOrderByArtist) or Songs (GetAllSongsOrderByTitle,
// GetSongsByName, GetAllSongsByArtistName, GetAllSongsByArtistId); nothing for the
// other requests.
std::optional<ListingQuery> listing_query(const DbRequest& request);
std::optional<ListingKind> listing_kind(const DbRequest& request);

// Runs a listing request (one that listing_kind names) writing its records as a JSON
// array appended to `out`, straight from the statement: the text json::Writer gives
// for execute_db_request's list, in its order, without a record made of any row, with
// every character above U+007F as a \u escape. The number of records; Other for a
// request that lists nothing; Stopped when `go_on` said no (write_listing_rows).
DbResult<std::size_t> write_listing(sqlite::Connection& conn, const DbRequest& request,
                                    std::string& out, const ListingGoOn& go_on = {});

}  // namespace kovira::db
