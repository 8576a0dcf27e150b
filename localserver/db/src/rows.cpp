#include "rows.hpp"

#include "kovira/records/media_type.hpp"

#include <fmt/format.h>

namespace kovira::db::rows {

std::string text_or_empty(const sqlite::Statement& stmt, int index) {
  if (stmt.column_is_null(index)) return {};
  return stmt.column_text(index);
}

std::optional<std::string> text_if_readable(const sqlite::Statement& stmt, int index) {
  if (!stmt.column_is_text(index)) return std::nullopt;
  try {
    return stmt.column_text(index);
  } catch (const sqlite::Error&) {
    return std::nullopt;
  }
}

namespace {
// The kind stored in a text column; null, another type or a column that cannot be
// read give nullopt.
std::optional<std::string_view> kind_text(const sqlite::Statement& stmt, int index,
                                          std::string& scratch) {
  if (!stmt.column_is_text(index)) return std::nullopt;
  try {
    return stmt.column_text_view(index, scratch);
  } catch (const sqlite::Error&) {
    return std::nullopt;
  }
}
}  // namespace

void assign_text_or_empty(const sqlite::Statement& stmt, int index, std::string& out,
                          std::string& scratch) {
  if (stmt.column_is_null(index)) {
    out.clear();
    return;
  }
  out.assign(stmt.column_text_view(index, scratch));
}

void assign_opt_text(const sqlite::Statement& stmt, int index, std::optional<std::string>& out,
                     std::string& scratch) {
  if (stmt.column_is_null(index)) {
    out.reset();
    return;
  }
  const std::string_view text = stmt.column_text_view(index, scratch);
  if (out) {
    out->assign(text);
  } else {
    out.emplace(text);
  }
}

void fill_song_media_row(const sqlite::Statement& stmt, int f, SongMedia& media,
                         std::string& scratch) {
  media.id = stmt.column_u32(f);
  assign_text_or_empty(stmt, f + 1, media.path, scratch);
  assign_text_or_empty(stmt, f + 2, media.filename, scratch);
  assign_text_or_empty(stmt, f + 3, media.hash, scratch);
  assign_opt_text(stmt, f + 4, media.replay_gain, scratch);
  assign_opt_text(stmt, f + 5, media.replay_peak, scratch);
  media.duration = stmt.column_u32(f + 6);
  // The kinds never fail the row: an unreadable kind is other, an unreadable
  // sidecar kind is no sidecar kind.
  const auto kind = kind_text(stmt, f + 7, scratch);
  media.media_type = kind ? media_type_from_text(*kind) : media_type_default();
  media.song_id = stmt.column_u64(f + 8);
  assign_opt_text(stmt, f + 9, media.karaoke_brand, scratch);
  assign_opt_text(stmt, f + 10, media.karaoke_id, scratch);
  media.media_location_type.reset();
  media.media_location.reset();
  assign_opt_text(stmt, f + 11, media.sidecar_path, scratch);
  assign_opt_text(stmt, f + 12, media.sidecar_filename, scratch);
  if (const auto sidecar = kind_text(stmt, f + 13, scratch)) {
    media.sidecar_media_type = media_type_from_text(*sidecar);
  } else {
    media.sidecar_media_type.reset();
  }
}

SongMedia read_song_media_row(const sqlite::Statement& stmt, int f) {
  SongMedia media;
  std::string scratch;
  fill_song_media_row(stmt, f, media, scratch);
  return media;
}

void fill_db_song_row(const sqlite::Statement& stmt, DbSong& song, std::string& scratch) {
  const auto kind = kind_text(stmt, 13, scratch);
  song.media_type = media_type_from_text(kind.value_or(std::string_view()));
  song.id = stmt.column_u32(0);
  assign_text_or_empty(stmt, 1, song.artist, scratch);
  assign_text_or_empty(stmt, 2, song.title, scratch);
  assign_text_or_empty(stmt, 3, song.album, scratch);
  assign_text_or_empty(stmt, 4, song.year, scratch);
  assign_text_or_empty(stmt, 5, song.track, scratch);
  assign_text_or_empty(stmt, 6, song.genre, scratch);
  assign_text_or_empty(stmt, 7, song.path, scratch);
  assign_text_or_empty(stmt, 8, song.filename, scratch);
  assign_text_or_empty(stmt, 9, song.hash, scratch);
  assign_text_or_empty(stmt, 10, song.replay_gain, scratch);
  assign_text_or_empty(stmt, 11, song.replay_peak, scratch);
  assign_text_or_empty(stmt, 12, song.duration, scratch);
  assign_text_or_empty(stmt, 14, song.alt_title, scratch);
  assign_text_or_empty(stmt, 15, song.alt_artist, scratch);
}

DbSong read_db_song_row(const sqlite::Statement& stmt) {
  DbSong song;
  std::string scratch;
  fill_db_song_row(stmt, song, scratch);
  return song;
}

void expect_one_row(std::uint64_t changed) {
  if (changed != 1) {
    throw sqlite::Error::access(fmt::format("Wrong number of rows changed: {}", changed));
  }
}

}  // namespace kovira::db::rows
