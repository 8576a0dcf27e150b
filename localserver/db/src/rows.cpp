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

SongMedia read_song_media_row(const sqlite::Statement& stmt, int f) {
  SongMedia media;
  media.id = stmt.column_u32(f);
  media.path = text_or_empty(stmt, f + 1);
  media.filename = text_or_empty(stmt, f + 2);
  media.hash = text_or_empty(stmt, f + 3);
  media.replay_gain = stmt.column_opt_text(f + 4);
  media.replay_peak = stmt.column_opt_text(f + 5);
  media.duration = stmt.column_u32(f + 6);
  // The kinds never fail the row: an unreadable kind is other, an unreadable
  // sidecar kind is no sidecar kind.
  media.media_type = media_type_from_opt_text(text_if_readable(stmt, f + 7));
  media.song_id = stmt.column_u64(f + 8);
  media.karaoke_brand = stmt.column_opt_text(f + 9);
  media.karaoke_id = stmt.column_opt_text(f + 10);
  media.sidecar_path = stmt.column_opt_text(f + 11);
  media.sidecar_filename = stmt.column_opt_text(f + 12);
  if (auto sidecar = text_if_readable(stmt, f + 13)) {
    media.sidecar_media_type = media_type_from_text(*sidecar);
  }
  return media;
}

DbSong read_db_song_row(const sqlite::Statement& stmt) {
  DbSong song;
  song.media_type = media_type_from_text(text_if_readable(stmt, 13).value_or(""));
  song.id = stmt.column_u32(0);
  song.artist = text_or_empty(stmt, 1);
  song.title = text_or_empty(stmt, 2);
  song.album = text_or_empty(stmt, 3);
  song.year = text_or_empty(stmt, 4);
  song.track = text_or_empty(stmt, 5);
  song.genre = text_or_empty(stmt, 6);
  song.path = text_or_empty(stmt, 7);
  song.filename = text_or_empty(stmt, 8);
  song.hash = text_or_empty(stmt, 9);
  song.replay_gain = text_or_empty(stmt, 10);
  song.replay_peak = text_or_empty(stmt, 11);
  song.duration = text_or_empty(stmt, 12);
  song.alt_title = text_or_empty(stmt, 14);
  song.alt_artist = text_or_empty(stmt, 15);
  return song;
}

void expect_one_row(std::uint64_t changed) {
  if (changed != 1) {
    throw sqlite::Error::access(fmt::format("Wrong number of rows changed: {}", changed));
  }
}

}  // namespace kovira::db::rows
