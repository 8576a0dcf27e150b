#pragma once
// The library listings written as JSON straight from a statement's columns: the text
// that codec::write gives for the records the row readers (rows.hpp) make of the same
// rows, with the same failures, without making a record of any row.
#include "kovira/db/sqlite.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kovira::db::listing {

// What a writer keeps between the rows of one statement: the room of mended texts and
// the JSON of the media kinds it has met.
class RowWriter {
 public:
  explicit RowWriter(std::string& out);

  // One record of the library listing (SongStored), from a row of its join in the
  // column order of the listing's SELECT.
  void stored_song(const sqlite::Statement& stmt);
  // One song row (DbSong), from a row in DbSong's column order.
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
  std::string_view put_text(const sqlite::Statement& stmt, int index);
  // Texts one after another, each after its key (`,"name":`).
  struct Field {
    std::string_view key;
    int column;
  };
  void put_texts(const sqlite::Statement& stmt, std::initializer_list<Field> fields);
  bool put_opt_text(const sqlite::Statement& stmt, int index);
  // A media kind column read as the row readers read it, `absent` written when it
  // holds no text. Whether the kind written is mp3.
  bool put_kind(const sqlite::Statement& stmt, int index, Kind& seen, std::string_view absent);
  void put_number(std::uint64_t n);
  void make_room();

  std::string& out_;
  // One room per column, so that the texts of a row stay readable until its end.
  std::array<std::string, 24> scratch_;
  Kind media_kind_;
  Kind sidecar_kind_;
  std::uint32_t id_ = 0;
  std::string_view artist_;
  std::string_view title_;
};

}  // namespace kovira::db::listing
