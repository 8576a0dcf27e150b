#pragma once
// Row readers and statement helpers shared by the library's cases. They throw
// sqlite::Error like the layer they build on.
#include "kovira/db/sqlite.hpp"
#include "kovira/records/library.hpp"
#include "kovira/records/song_stored.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kovira::db::rows {

// A text column; null, another type or text that is not UTF-8 read as absent.
std::optional<std::string> text_if_readable(const sqlite::Statement& stmt, int index);

// A text column written over `out`, reusing the room its text already has; null reads
// as the empty text. `scratch` holds a text that had to be mended on its way.
void assign_text_or_empty(const sqlite::Statement& stmt, int index, std::string& out,
                          std::string& scratch);
// A text column over `out`; null reads as absent.
void assign_opt_text(const sqlite::Statement& stmt, int index, std::optional<std::string>& out,
                     std::string& scratch);

// The members of a media file (listing::kSongMediaColumns) from the columns starting
// at `first`.
SongMedia read_song_media_row(const sqlite::Statement& stmt, int first);
// The same over every member of `media`, for a reader that keeps one record for all
// rows of a statement. Returns the column after the media's last.
int fill_song_media_row(const sqlite::Statement& stmt, int first, SongMedia& media,
                        std::string& scratch);

// A stored song's own members (listing::kStoredSongColumns) from the columns starting at
// 0; its media and annotations are left as they are. Returns the column after its last.
int fill_song_row(const sqlite::Statement& stmt, SongStored& song, std::string& scratch);
// A row of the library listing over every member of `song`: the song, its media after
// it, and the song check's messages.
void fill_stored_song_row(const sqlite::Statement& stmt, SongStored& song, std::string& scratch);

// A song row with its media in the order of DbSong (listing::kDbSongColumns).
DbSong read_db_song_row(const sqlite::Statement& stmt);
// The same over every member of `song`.
void fill_db_song_row(const sqlite::Statement& stmt, DbSong& song, std::string& scratch);

// Fails unless the statement changed exactly one row.
void expect_one_row(std::uint64_t changed);

}  // namespace kovira::db::rows
