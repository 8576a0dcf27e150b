#pragma once
// The columns of the library's listings, one table per record: the column as the
// SELECT names it, the record's JSON key for it, how it is read and the member it is
// read into. The listings' SELECTs (songs_query.cpp), their row readers (rows.hpp) and
// their JSON writer (listing_text.hpp) are all made from these tables, so a new listed
// member is one line here besides the record itself.
//
// A table lists its record's members in the order of the record's JSON keys, and the
// SELECT names the columns in the table's order: the writer walks a row's columns one
// after another, each after its key, as the SQLite shell's JSON mode walks a row. A
// member that no column holds keeps its place in the table with its fixed value. Each
// table names every member of its record once, its nested records and lists aside (those
// are named where the table is checked, below): a member left out fails the compilation.
//
// The store's INSERTs (songs_store.cpp) keep column lists of their own: they bind what a
// scan or an edit writes, in their own order, and name no column of another table.
#include "kovira/db/sqlite.hpp"
#include "kovira/records/library.hpp"
#include "kovira/records/song_stored.hpp"

#include <boost/pfr/tuple_size.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kovira::db::listing {

enum class Read : std::uint8_t {
  u32,        // an integer from 0 to 4294967295
  u64,        // an integer from 0
  text,       // a text; null reads as the empty text
  opt_text,   // a text; null reads as absent
  kind,       // a media kind's text; null or a value of another type reads as other
  text_kind,  // the same, but null or another type reads as the kind of the empty text
  opt_kind,   // a media kind's text; null or a value of another type reads as absent
  empty,      // no column: always the empty text
  none,       // no column: always absent
};

// One member of a listed record. The member pointer of the read's type is set.
template <class R>
struct Column {
  std::string_view sql;  // empty for a member that no column holds
  std::string_view key;
  Read read;
  std::uint32_t R::*u32 = nullptr;
  std::uint64_t R::*u64 = nullptr;
  std::string R::*text = nullptr;
  std::optional<std::string> R::*opt_text = nullptr;
  MediaType R::*kind = nullptr;
  std::optional<MediaType> R::*opt_kind = nullptr;

  consteval Column(std::string_view s, std::string_view k, Read r, std::uint32_t R::*m)
      : sql(s), key(k), read(r), u32(m) {
    expect(r == Read::u32);
  }
  consteval Column(std::string_view s, std::string_view k, Read r, std::uint64_t R::*m)
      : sql(s), key(k), read(r), u64(m) {
    expect(r == Read::u64);
  }
  consteval Column(std::string_view s, std::string_view k, Read r, std::string R::*m)
      : sql(s), key(k), read(r), text(m) {
    expect(r == Read::text || r == Read::empty);
  }
  consteval Column(std::string_view s, std::string_view k, Read r, std::optional<std::string> R::*m)
      : sql(s), key(k), read(r), opt_text(m) {
    expect(r == Read::opt_text || r == Read::none);
  }
  consteval Column(std::string_view s, std::string_view k, Read r, MediaType R::*m)
      : sql(s), key(k), read(r), kind(m) {
    expect(r == Read::kind || r == Read::text_kind);
  }
  consteval Column(std::string_view s, std::string_view k, Read r, std::optional<MediaType> R::*m)
      : sql(s), key(k), read(r), opt_kind(m) {
    expect(r == Read::opt_kind);
  }

  // Whether the statement has a column for it.
  constexpr bool selected() const { return read != Read::empty && read != Read::none; }

  // Whether it is read into the member `m`.
  template <class M>
  constexpr bool reads_into(M R::*m) const {
    if constexpr (std::is_same_v<M, std::uint32_t>)
      return u32 == m;
    else if constexpr (std::is_same_v<M, std::uint64_t>)
      return u64 == m;
    else if constexpr (std::is_same_v<M, std::string>)
      return text == m;
    else if constexpr (std::is_same_v<M, std::optional<std::string>>)
      return opt_text == m;
    else if constexpr (std::is_same_v<M, MediaType>)
      return kind == m;
    else if constexpr (std::is_same_v<M, std::optional<MediaType>>)
      return opt_kind == m;
    else
      return false;
  }

  // Whether it is read into the same member as `o`.
  constexpr bool same_member(const Column& o) const {
    return (u32 && o.reads_into(u32)) || (u64 && o.reads_into(u64)) ||
           (text && o.reads_into(text)) || (opt_text && o.reads_into(opt_text)) ||
           (kind && o.reads_into(kind)) || (opt_kind && o.reads_into(opt_kind));
  }

 private:
  // Fails the table's compilation: a read that does not suit its member's type, or a
  // column named for a member that no column holds (or none named for one it does).
  consteval void expect(bool suits) const {
    if (!suits || sql.empty() == selected()) throw "a column that does not suit its member";
  }
};

// One media file, the columns of _song_medias as "sm".
inline constexpr Column<SongMedia> kSongMediaColumns[] = {
    {"sm.id", "id", Read::u32, &SongMedia::id},
    {"sm.path", "path", Read::text, &SongMedia::path},
    {"sm.filename", "filename", Read::text, &SongMedia::filename},
    {"sm.hash", "hash", Read::text, &SongMedia::hash},
    {"sm.replay_gain", "replayGain", Read::opt_text, &SongMedia::replay_gain},
    {"sm.replay_peak", "replayPeak", Read::opt_text, &SongMedia::replay_peak},
    {"sm.duration", "duration", Read::u32, &SongMedia::duration},
    {"sm.media_type", "mediaType", Read::kind, &SongMedia::media_type},
    {"sm.song_id", "songId", Read::u64, &SongMedia::song_id},
    {"sm.karaoke_brand", "karaokeBrand", Read::opt_text, &SongMedia::karaoke_brand},
    {"sm.karaoke_id", "karaokeId", Read::opt_text, &SongMedia::karaoke_id},
    // Where a stream lives: never read from the library.
    {"", "mediaLocationType", Read::none, &SongMedia::media_location_type},
    {"", "mediaLocation", Read::none, &SongMedia::media_location},
    {"sm.sidecar_path", "sidecarPath", Read::opt_text, &SongMedia::sidecar_path},
    {"sm.sidecar_filename", "sidecarFilename", Read::opt_text, &SongMedia::sidecar_filename},
    {"sm.sidecar_media_type", "sidecarMediaType", Read::opt_kind, &SongMedia::sidecar_media_type},
};

// A stored song's own members, the columns of _songs as "s". In the library listing
// its "media" (kSongMediaColumns) and its "annotations" (the song check) follow.
inline constexpr Column<SongStored> kStoredSongColumns[] = {
    {"s.id", "id", Read::u32, &SongStored::id},
    {"s.artist_name", "artistName", Read::text, &SongStored::artist_name},
    {"s.title", "title", Read::text, &SongStored::title},
    {"s.album", "album", Read::text, &SongStored::album},
    {"s.year", "year", Read::text, &SongStored::year},
    {"s.track", "track", Read::text, &SongStored::track},
    {"s.genre", "genre", Read::text, &SongStored::genre},
    {"s.alt_title", "altTitle", Read::text, &SongStored::alt_title},
    {"s.alt_artist", "altArtist", Read::text, &SongStored::alt_artist},
    // Made on the pages; the library keeps none.
    {"", "artistNorm", Read::empty, &SongStored::artist_norm},
    {"s.title_norm", "titleNorm", Read::text, &SongStored::title_norm},
};

// A song row with its media in the earlier layout's form: every value but the id and
// the kind a text; "s" is _songs, "m" _song_medias.
inline constexpr Column<DbSong> kDbSongColumns[] = {
    {"s.id", "id", Read::u32, &DbSong::id},
    {"s.artist_name", "artist", Read::text, &DbSong::artist},
    {"s.title", "title", Read::text, &DbSong::title},
    {"s.album", "album", Read::text, &DbSong::album},
    {"s.year", "year", Read::text, &DbSong::year},
    {"s.track", "track", Read::text, &DbSong::track},
    {"s.genre", "genre", Read::text, &DbSong::genre},
    {"m.path", "path", Read::text, &DbSong::path},
    {"m.filename", "filename", Read::text, &DbSong::filename},
    {"m.hash", "hash", Read::text, &DbSong::hash},
    {"m.replay_gain", "replayGain", Read::text, &DbSong::replay_gain},
    {"m.replay_peak", "replayPeak", Read::text, &DbSong::replay_peak},
    {"CAST(m.duration AS TEXT)", "duration", Read::text, &DbSong::duration},
    {"m.media_type", "mediaType", Read::text_kind, &DbSong::media_type},
    {"s.alt_title", "altTitle", Read::text, &DbSong::alt_title},
    {"s.alt_artist", "altArtist", Read::text, &DbSong::alt_artist},
};

namespace detail {
template <class A, class B>
constexpr bool same_pointer(A a, B b) {
  if constexpr (std::is_same_v<A, B>)
    return a == b;
  else
    return false;
}
constexpr bool distinct() {
  return true;
}
template <class First, class... Rest>
constexpr bool distinct([[maybe_unused]] First first, Rest... rest) {
  return (!same_pointer(first, rest) && ...) && distinct(rest...);
}
}  // namespace detail

// Whether `table` names each member of its record once, those in `nested` aside: as many
// columns as the record has members besides those, none named twice, and none of them
// one of `nested` (each named once too).
template <class R, std::size_t N, class... Nested>
constexpr bool covers_members(const Column<R> (&table)[N], Nested R::*... nested) {
  if (N + sizeof...(nested) != boost::pfr::tuple_size_v<R>) return false;
  if (!detail::distinct(nested...)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if ((table[i].reads_into(nested) || ...)) return false;
    for (std::size_t j = i + 1; j < N; ++j)
      if (table[i].same_member(table[j])) return false;
  }
  return true;
}

static_assert(covers_members(kSongMediaColumns),
              "SongMedia: a member without its column, or one named twice");
static_assert(covers_members(kStoredSongColumns, &SongStored::media, &SongStored::annotations),
              "SongStored: a member without its column, or one named twice");
static_assert(covers_members(kDbSongColumns),
              "DbSong: a member without its column, or one named twice");

// The most columns a listing's statement has.
inline constexpr int kMaxColumns = 32;

// The number of statement columns a table takes.
template <class R, std::size_t N>
constexpr int column_count(const Column<R> (&table)[N]) {
  int n = 0;
  for (const Column<R>& c : table) n += c.selected() ? 1 : 0;
  return n;
}

// The statement column of `key`, counted from the table's first column; -1 when no
// column holds it.
template <class R, std::size_t N>
constexpr int column_of(const Column<R> (&table)[N], std::string_view key) {
  int at = 0;
  for (const Column<R>& c : table) {
    if (c.key == key) return c.selected() ? at : -1;
    at += c.selected() ? 1 : 0;
  }
  return -1;
}

// "a, b, c" of the tables' columns in order, then `rest`: the start of a SELECT.
template <class... Tables>
std::string select_columns(std::string_view rest, const Tables&... tables) {
  std::string sql = "SELECT ";
  bool first = true;
  auto add = [&](const auto& table) {
    for (const auto& c : table) {
      if (!c.selected()) continue;
      if (!first) sql += ", ";
      first = false;
      sql += c.sql;
    }
  };
  (add(tables), ...);
  sql += ' ';
  sql += rest;
  return sql;
}

// How a statement's columns differ from the tables' (their number, or the first name
// that is not the table's: a column's own name, or the expression as written), or
// nothing when they match. The listings ask in debug builds after each prepare.
template <class... Tables>
std::optional<std::string> columns_mismatch(const sqlite::Statement& stmt,
                                            const Tables&... tables) {
  std::optional<std::string> found;
  int at = 0;
  auto check = [&](const auto& table) {
    for (const auto& c : table) {
      if (!c.selected() || found) continue;
      std::string_view want = c.sql;
      if (want.find('(') == std::string_view::npos) want = want.substr(want.rfind('.') + 1);
      const std::string_view got =
          at < stmt.column_count() ? stmt.column_name(at) : std::string_view("(none)");
      if (got != want) {
        found = "column " + std::to_string(at) + " is " + std::string(got) + ", not " +
                std::string(want) + " (" + std::string(c.key) + ")";
      }
      ++at;
    }
  };
  (check(tables), ...);
  if (!found && at != stmt.column_count()) {
    found = std::to_string(stmt.column_count()) + " columns, not " + std::to_string(at);
  }
  return found;
}

}  // namespace kovira::db::listing
