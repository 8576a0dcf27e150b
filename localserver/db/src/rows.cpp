/*
 * Turns the row a SQLite statement stands on into song and media records. One loop, driven by a
 * table of columns, does the reading for the fill_ functions, which differ in the table they pass.
 * That loop returns the next column, which lets a song and its media be read one after the other
 * from the same row. Records and the scratch text belong to the caller and can be reused from row
 * to row.
 */
#include "rows.hpp"

#include "kovira/records/media_type.hpp"
#include "kovira/records/song_scanned.hpp"
#include "listing_columns.hpp"

#include <fmt/format.h>

namespace kovira::db::rows {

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
    // The view may point into `scratch` or into the statement's own memory, so it must be used
    // before the next read with the same scratch and before the next step.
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
  // Text already present is overwritten in place to reuse its room; after a null there is none, so
  // the next text is built anew.
  if (out) {
    out->assign(text);
  } else {
    out.emplace(text);
  }
}

namespace {
// The table's members of `out` from the statement's columns, the first at `first`;
// returns the column after the last.
template <class R, std::size_t N>
int fill_columns(const sqlite::Statement& stmt, int first, const listing::Column<R> (&table)[N],
                 R& out, std::string& scratch) {
  using listing::Read;
  // `at` counts columns of the statement, not entries of the table; the two drift apart at entries
  // that are not selected.
  int at = first;
  for (const listing::Column<R>& c : table) {
    switch (c.read) {
      case Read::u32:
        out.*c.u32 = stmt.column_u32(at);
        break;
      case Read::u64:
        out.*c.u64 = stmt.column_u64(at);
        break;
      case Read::text:
        assign_text_or_empty(stmt, at, out.*c.text, scratch);
        break;
      case Read::opt_text:
        assign_opt_text(stmt, at, out.*c.opt_text, scratch);
        break;
      // The kinds never fail the row: an unreadable kind is other (or the kind of
      // the empty text), an unreadable optional kind is none.
      case Read::kind:
      case Read::text_kind: {
        const auto kind = kind_text(stmt, at, scratch);
        out.*c.kind = kind                   ? media_type_from_text(*kind)
                      : c.read == Read::kind ? media_type_default()
                                             : media_type_from_text("");
        break;
      }
      case Read::opt_kind:
        if (const auto kind = kind_text(stmt, at, scratch)) {
          out.*c.opt_kind = media_type_from_text(*kind);
        } else {
          (out.*c.opt_kind).reset();
        }
        break;
      // No column is read here, yet the member is still written, so a reused record cannot carry
      // an old value.
      case Read::empty:
        (out.*c.text).clear();
        break;
      case Read::none:
        (out.*c.opt_text).reset();
        break;
    }
    // With `first` 0 and three entries of which the second is not selected, the third is read from
    // column 1 and the result is 2.
    if (c.selected()) ++at;
  }
  return at;
}
}  // namespace

int fill_song_media_row(const sqlite::Statement& stmt, int first, SongMedia& media,
                        std::string& scratch) {
  return fill_columns(stmt, first, listing::kSongMediaColumns, media, scratch);
}

SongMedia read_song_media_row(const sqlite::Statement& stmt, int first) {
  SongMedia media;
  std::string scratch;
  fill_song_media_row(stmt, first, media, scratch);
  return media;
}

int fill_song_row(const sqlite::Statement& stmt, SongStored& song, std::string& scratch) {
  return fill_columns(stmt, 0, listing::kStoredSongColumns, song, scratch);
}

void fill_stored_song_row(const sqlite::Statement& stmt, SongStored& song, std::string& scratch) {
  // The media's columns start where the song's end, so the select must list the two tables in this
  // order.
  const int media = fill_song_row(stmt, song, scratch);
  // A record kept across rows already has a media, which is refilled in place.
  if (!song.media) song.media.emplace();
  fill_song_media_row(stmt, media, *song.media, scratch);
  // Runs after both fills, so the check sees this row's values and not the previous row's.
  song.annotations = validate_song_record(song);
}

void fill_db_song_row(const sqlite::Statement& stmt, DbSong& song, std::string& scratch) {
  fill_columns(stmt, 0, listing::kDbSongColumns, song, scratch);
}

DbSong read_db_song_row(const sqlite::Statement& stmt) {
  DbSong song;
  std::string scratch;
  fill_db_song_row(stmt, song, scratch);
  return song;
}

void expect_one_row(std::uint64_t changed) {
  // The song list writes call this before their commit, so a throw skips the commit.
  if (changed != 1) {
    throw sqlite::Error::access(fmt::format("Wrong number of rows changed: {}", changed));
  }
}

}  // namespace kovira::db::rows
