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
  json::Writer w(out, kNonAscii);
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
  json::append_escaped(out_, text, kNonAscii);
  return text;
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

bool RowWriter::put_kind(const sqlite::Statement& stmt, int index, std::string_view absent) {
  if (sqlite3_column_type(stmt.handle(), index) != SQLITE_TEXT) {
    out_.append(absent);
    return false;
  }
  Kind& seen = kinds_[index];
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

template <class R, std::size_t N>
int RowWriter::put_columns(const sqlite::Statement& stmt, int first, const Column<R> (&table)[N]) {
  int at = first;
  bool more = false;
  for (const Column<R>& c : table) {
    if (more) out_.push_back(',');
    more = true;
    out_.push_back('"');
    out_.append(c.key);
    out_.append("\":", 2);
    switch (c.read) {
      case Read::u32:
        put_number(stmt.column_u32(at));
        break;
      case Read::u64:
        put_number(stmt.column_u64(at));
        break;
      case Read::text:
        written_[at].text = put_text(stmt, at);
        break;
      case Read::opt_text:
        written_[at].present = put_opt_text(stmt, at);
        break;
      // The kinds never fail the row: an unreadable kind is other (or the kind of the
      // empty text), an unreadable optional kind is none.
      case Read::kind:
        written_[at].mp3 = put_kind(stmt, at, other_kind_json());
        break;
      case Read::text_kind:
        written_[at].mp3 = put_kind(stmt, at, empty_kind_json());
        break;
      case Read::opt_kind:
        written_[at].mp3 = put_kind(stmt, at, "null");
        break;
      case Read::empty:
        out_.append("\"\"", 2);
        break;
      case Read::none:
        out_.append("null", 4);
        break;
    }
    if (c.selected()) ++at;
  }
  return at;
}

namespace {
constexpr int kMedia = column_count(kStoredSongColumns);
constexpr int kStoredArtist = column_of(kStoredSongColumns, "artistName");
constexpr int kStoredTitle = column_of(kStoredSongColumns, "title");
constexpr int kStoredAltArtist = column_of(kStoredSongColumns, "altArtist");
constexpr int kMediaDuration = kMedia + column_of(kSongMediaColumns, "duration");
constexpr int kMediaKind = kMedia + column_of(kSongMediaColumns, "mediaType");
constexpr int kMediaSidecar = kMedia + column_of(kSongMediaColumns, "sidecarPath");
constexpr int kRowArtist = column_of(kDbSongColumns, "artist");
constexpr int kRowTitle = column_of(kDbSongColumns, "title");
static_assert(column_of(kStoredSongColumns, "id") == 0 && column_of(kDbSongColumns, "id") == 0);
static_assert(kMedia + column_count(kSongMediaColumns) <= kMaxColumns &&
              column_count(kDbSongColumns) <= kMaxColumns);
}  // namespace

void RowWriter::stored_song(const sqlite::Statement& stmt) {
  make_room();
  id_ = stmt.column_u32(0);
  out_.push_back('{');
  put_columns(stmt, 0, kStoredSongColumns);
  out_.append(R"(,"media":{)");
  put_columns(stmt, kMedia, kSongMediaColumns);
  out_.append(R"(},"annotations":[)");
  const SongCheckParts::Media media{written_[kMediaKind].mp3, written_[kMediaSidecar].present,
                                    stmt.column_u32(kMediaDuration)};
  artist_ = written_[kStoredArtist].text;
  title_ = written_[kStoredTitle].text;
  const std::vector<std::string> problems =
      validate_song_parts(SongCheckParts{media, artist_, title_, written_[kStoredAltArtist].text});
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i) out_.push_back(',');
    json::append_escaped(out_, problems[i], kNonAscii);
  }
  out_.append("]}");
}

void RowWriter::song_row(const sqlite::Statement& stmt) {
  make_room();
  id_ = stmt.column_u32(0);
  out_.push_back('{');
  put_columns(stmt, 0, kDbSongColumns);
  artist_ = written_[kRowArtist].text;
  title_ = written_[kRowTitle].text;
  out_.push_back('}');
}

}  // namespace kovira::db::listing
