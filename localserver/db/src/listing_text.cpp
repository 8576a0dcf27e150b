#include "listing_text.hpp"

#include "kovira/codec/codec.hpp"
#include "kovira/json/writer.hpp"
#include "kovira/records/media_type.hpp"
#include "kovira/records/song_scanned.hpp"
#include "kovira/text/utf8.hpp"

#include <sqlite3.h>

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace kovira::db::listing {

namespace {

std::string kind_json(const MediaType& kind) {
  std::string out;
  json::Writer w(out);
  codec::write(w, kind);
  return out;
}

// The JSON of the kinds a column without text reads as.
const std::string& other_kind_json() {
  static const std::string json = kind_json(media_type_default());
  return json;
}
const std::string& empty_kind_json() {
  static const std::string json = kind_json(media_type_from_text(""));
  return json;
}

// The room kept free ahead of each row.
constexpr std::size_t kRowRoom = 64 * 1024;

// Asks the kernel to back the room of a large text with huge pages where it can: the
// text of a long listing is written into memory fresh from the kernel, and in pages of
// 4 KiB its first writing costs a fault for every page.
void advise_huge_pages(std::string& text) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (text.capacity() < 4 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = (begin + text.capacity()) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

RowWriter::RowWriter(std::string& out) : out_(out) {
  advise_huge_pages(out_);
}

// The text grows by doubling ahead of the rows, its new room advised before the text
// written so far is moved there.
void RowWriter::make_room() {
  if (out_.capacity() - out_.size() >= kRowRoom) return;
  std::string room;
  room.reserve(std::max(out_.capacity() * 2, 16 * kRowRoom));
  advise_huge_pages(room);
  room.append(out_);
  out_.swap(room);
}

void RowWriter::put_number(std::uint64_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

// A text column as a JSON string, read as Statement::column_text_view reads it: null
// is the empty text, another type fails, text that is not UTF-8 is mended (and logged).
// The text written.
std::string_view RowWriter::put_text(const sqlite::Statement& stmt, int index) {
  sqlite3_stmt* s = stmt.handle();
  const int type = sqlite3_column_type(s, index);
  if (type == SQLITE_NULL) {
    out_.append("\"\"", 2);
    return {};
  }
  std::string_view text;
  if (type != SQLITE_TEXT) {
    text = stmt.column_text_view(index, scratch_[index]);  // fails as the row readers fail
  } else {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
    text = std::string_view(data ? data : "",
                            static_cast<std::size_t>(sqlite3_column_bytes(s, index)));
  }
  if (json::writes_as_is(text)) {
    out_.push_back('"');
    out_.append(text);
    out_.push_back('"');
    return text;
  }
  if (!text::is_valid_utf8(text)) {
    const char* name = sqlite3_column_name(s, index);
    text = sqlite::mend_stored_text(text, name ? name : "", scratch_[index]);
  }
  json::append_escaped(out_, text);
  return text;
}

void RowWriter::put_texts(const sqlite::Statement& stmt, std::initializer_list<Field> fields) {
  for (const Field& f : fields) {
    out_.append(f.key);
    put_text(stmt, f.column);
  }
}

// The same, null written as null. Whether there was a text.
bool RowWriter::put_opt_text(const sqlite::Statement& stmt, int index) {
  if (sqlite3_column_type(stmt.handle(), index) == SQLITE_NULL) {
    out_.append("null", 4);
    return false;
  }
  put_text(stmt, index);
  return true;
}

bool RowWriter::put_kind(const sqlite::Statement& stmt, int index, Kind& seen,
                         std::string_view absent) {
  if (sqlite3_column_type(stmt.handle(), index) != SQLITE_TEXT) {
    out_.append(absent);
    return false;
  }
  const std::string_view text = stmt.column_text_view(index, scratch_[index]);
  if (!seen.known || seen.stored != text) {
    const MediaType kind = media_type_from_text(text);
    seen.stored.assign(text);
    seen.json = kind_json(kind);
    seen.mp3 = is<media::Mp3>(kind);
    seen.known = true;
  }
  out_.append(seen.json);
  return seen.mp3;
}

void RowWriter::stored_song(const sqlite::Statement& stmt) {
  // Columns: s.id, artist_name, title, title_norm, album, year, track, genre,
  // alt_artist, alt_title, then the fourteen media columns from 10.
  make_room();
  id_ = stmt.column_u32(0);
  out_.append(R"({"id":)");
  put_number(id_);
  out_.append(R"(,"artistName":)");
  artist_ = put_text(stmt, 1);
  out_.append(R"(,"title":)");
  title_ = put_text(stmt, 2);
  put_texts(stmt, {{R"(,"album":)", 4},
                   {R"(,"year":)", 5},
                   {R"(,"track":)", 6},
                   {R"(,"genre":)", 7},
                   {R"(,"altTitle":)", 9}});
  out_.append(R"(,"altArtist":)");
  const std::string_view alt_artist = put_text(stmt, 8);
  out_.append(R"(,"artistNorm":"","titleNorm":)");
  put_text(stmt, 3);

  SongCheckParts::Media media;
  out_.append(R"(,"media":{"id":)");
  put_number(stmt.column_u32(10));
  out_.append(R"(,"path":)");
  put_text(stmt, 11);
  out_.append(R"(,"filename":)");
  put_text(stmt, 12);
  out_.append(R"(,"hash":)");
  put_text(stmt, 13);
  out_.append(R"(,"replayGain":)");
  put_opt_text(stmt, 14);
  out_.append(R"(,"replayPeak":)");
  put_opt_text(stmt, 15);
  out_.append(R"(,"duration":)");
  media.duration = stmt.column_u32(16);
  put_number(media.duration);
  out_.append(R"(,"mediaType":)");
  // The kinds never fail the row: an unreadable kind is other, an unreadable
  // sidecar kind is no sidecar kind.
  media.mp3 = put_kind(stmt, 17, media_kind_, other_kind_json());
  out_.append(R"(,"songId":)");
  put_number(stmt.column_u64(18));
  out_.append(R"(,"karaokeBrand":)");
  put_opt_text(stmt, 19);
  out_.append(R"(,"karaokeId":)");
  put_opt_text(stmt, 20);
  out_.append(R"(,"mediaLocationType":null,"mediaLocation":null,"sidecarPath":)");
  media.has_sidecar = put_opt_text(stmt, 21);
  out_.append(R"(,"sidecarFilename":)");
  put_opt_text(stmt, 22);
  out_.append(R"(,"sidecarMediaType":)");
  put_kind(stmt, 23, sidecar_kind_, "null");

  out_.append(R"(},"annotations":[)");
  const std::vector<std::string> problems =
      validate_song_parts(SongCheckParts{media, artist_, title_, alt_artist});
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i) out_.push_back(',');
    json::append_escaped(out_, problems[i]);
  }
  out_.append("]}");
}

void RowWriter::song_row(const sqlite::Statement& stmt) {
  // Columns in DbSong's order: id, artist, title, album, year, track, genre, path,
  // filename, hash, replay_gain, replay_peak, duration, media_type, alt_title, alt_artist.
  make_room();
  id_ = stmt.column_u32(0);
  out_.append(R"({"id":)");
  put_number(id_);
  out_.append(R"(,"artist":)");
  artist_ = put_text(stmt, 1);
  out_.append(R"(,"title":)");
  title_ = put_text(stmt, 2);
  put_texts(stmt, {{R"(,"album":)", 3},
                   {R"(,"year":)", 4},
                   {R"(,"track":)", 5},
                   {R"(,"genre":)", 6},
                   {R"(,"path":)", 7},
                   {R"(,"filename":)", 8},
                   {R"(,"hash":)", 9},
                   {R"(,"replayGain":)", 10},
                   {R"(,"replayPeak":)", 11},
                   {R"(,"duration":)", 12}});
  out_.append(R"(,"mediaType":)");
  put_kind(stmt, 13, media_kind_, empty_kind_json());
  out_.append(R"(,"altTitle":)");
  put_text(stmt, 14);
  out_.append(R"(,"altArtist":)");
  put_text(stmt, 15);
  out_.push_back('}');
}

}  // namespace kovira::db::listing
