#pragma once
// The library listings written as JSON straight from a statement's columns: the text
// that codec::write gives for the records the row readers (rows.hpp) make of the same
// rows, with the same failures, without making a record of any row. Both walk the
// listing's column tables (listing_columns.hpp). The listings go to the pages, so every
// character above U+007F is written as a \u escape.
#include "kovira/db/sqlite.hpp"
#include "kovira/json/writer.hpp"
#include "listing_columns.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovira::db::listing {

inline constexpr json::NonAscii kNonAscii = json::NonAscii::escaped;

// What a writer keeps between the rows of one statement: the room of mended texts and
// the JSON of the media kinds it has met.
class RowWriter {
 public:
  explicit RowWriter(std::string& out);

  // One record of the library listing (SongStored), from a row of its join: the song's
  // columns, then its media's.
  void stored_song(const sqlite::Statement& stmt);
  // One song row (DbSong), from a row of its columns.
  void song_row(const sqlite::Statement& stmt);

  // The last row's song id, artist and title as written; the texts are valid until
  // the statement steps again.
  std::uint32_t id() const { return id_; }
  std::string_view artist() const { return artist_; }
  std::string_view title() const { return title_; }

 private:
  struct Kind {
    std::string stored;
    std::string json;
    bool mp3 = false;
    bool known = false;
  };
  // What the last row held in a column, for the song check.
  struct Written {
    std::string_view text;  // a text column's text
    bool present = false;   // an optional text column's: whether it held a text
    bool mp3 = false;       // a kind column's: whether the kind is mp3
  };
  // The table's members as `"key":value` pairs, the first from column `first`; returns
  // the column after the last.
  template <class R, std::size_t N>
  int put_columns(const sqlite::Statement& stmt, int first, const Column<R> (&table)[N]);
  std::string_view put_text(const sqlite::Statement& stmt, int index);
  bool put_opt_text(const sqlite::Statement& stmt, int index);
  // A media kind column read as the row readers read it, `absent` written when it
  // holds no text. Whether the kind written is mp3.
  bool put_kind(const sqlite::Statement& stmt, int index, std::string_view absent);
  void put_number(std::uint64_t n);
  void make_room();

  std::string& out_;
  // One room per column, so that the texts of a row stay readable until its end.
  std::array<std::string, kMaxColumns> scratch_;
  std::array<Kind, kMaxColumns> kinds_;
  std::array<Written, kMaxColumns> written_;
  std::uint32_t id_ = 0;
  std::string_view artist_;
  std::string_view title_;
};

}  // namespace kovira::db::listing
