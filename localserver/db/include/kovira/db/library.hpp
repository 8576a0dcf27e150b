#pragma once
#include "kovira/db/errors.hpp"
#include "kovira/db/sqlite.hpp"
#include "kovira/records/song_edit.hpp"
#include "kovira/records/song_stored.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovira::db {

// Empties the library (media, song-list members, song lists, songs) in one
// transaction: all of it or, on failure, nothing. Returns the larger of the number of
// media rows and the number of the other rows removed.
DbResult<std::uint64_t> clear_library_tables(sqlite::Connection& conn);

// Applies the edits in one transaction, writing every present member that the song
// row has a column for. An edit without such a member is passed over; one whose id
// names no song is NotFound, and then no edit is kept. Returns the number of update
// statements run.
DbResult<std::uint32_t> build_song_update_query(sqlite::Connection& conn,
                                                std::vector<SongStoredUpdate> updates);

// The first media file of a song (the lowest media id); NotFound when the song has none.
DbResult<SongMedia> get_song_medias(sqlite::Connection& conn, std::uint64_t song_id);

// A song list's tags as stored: commas inside a tag become blanks, tags are joined
// with commas; no tags give the empty text.
std::string songlist_tags_text(const std::optional<std::vector<std::string>>& tags);
// The stored text split at commas, empty pieces dropped.
std::vector<std::string> songlist_tags_from_text(std::string_view text);

}  // namespace kovira::db
