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

// A text column; null reads as the empty text.
std::string text_or_empty(const sqlite::Statement& stmt, int index);
// A text column; null, another type or text that is not UTF-8 read as absent.
std::optional<std::string> text_if_readable(const sqlite::Statement& stmt, int index);

// The same written over `out`, reusing the room its text already has; `scratch`
// holds a text that had to be mended on its way.
void assign_text_or_empty(const sqlite::Statement& stmt, int index, std::string& out,
                          std::string& scratch);
// A text column over `out`; null reads as absent.
void assign_opt_text(const sqlite::Statement& stmt, int index, std::optional<std::string>& out,
                     std::string& scratch);

// The fourteen media columns starting at `first`: id, path, filename, hash,
// replay_gain, replay_peak, duration, media_type, song_id, karaoke_brand, karaoke_id,
// sidecar_path, sidecar_filename, sidecar_media_type.
SongMedia read_song_media_row(const sqlite::Statement& stmt, int first);
// The same over every member of `media`, for a reader that keeps one record for all
// rows of a statement.
void fill_song_media_row(const sqlite::Statement& stmt, int first, SongMedia& media,
                         std::string& scratch);

// The sixteen columns of a song row with its media, in the order of DbSong.
DbSong read_db_song_row(const sqlite::Statement& stmt);
// The same over every member of `song`.
void fill_db_song_row(const sqlite::Statement& stmt, DbSong& song, std::string& scratch);

// Fails unless the statement changed exactly one row.
void expect_one_row(std::uint64_t changed);

}  // namespace kovira::db::rows
