/*
 * Reads ID3v2 tags of versions 2.3 and 2.4 and copies their text frames into a song record. Both
 * read_tag overloads measure the tag with tag_length; the stream one gathers the bytes and leaves
 * the parsing to the other. That one undoes the tag-wide flags, steps over an extended header and
 * has read_frames cut the body into frames, whose text is decoded to UTF-8. read_media_tags then
 * works on the finished Tag alone. The two versions differ in how sizes are written and when
 * unsynchronisation is undone, so the version is passed down to the decoding of strings.
 */
#include "kovira/scanner/media_tags.hpp"

#include <algorithm>
#include <cstdint>
#include <istream>
#include <string_view>

#include "kovira/text/unicode.hpp"

namespace kovira::scanner {
namespace id3 {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Seven bits per byte: 00 00 02 01 gives 2 * 128 + 1 = 257. The top bits must be clear, or they
// would run into the neighbouring byte's share.
std::uint32_t syncsafe(Bytes b) {
  return (std::uint32_t{b[0]} << 21) | (std::uint32_t{b[1]} << 14) | (std::uint32_t{b[2]} << 7) |
         std::uint32_t{b[3]};
}

std::uint32_t plain32(Bytes b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

// The OR has its top bit set as soon as one of the four bytes has.
bool is_syncsafe(Bytes b) {
  return ((b[0] | b[1] | b[2] | b[3]) & 0x80) == 0;
}

// Undoes unsynchronisation: every 0xFF 0x00 pair stands for 0xFF.
std::vector<std::uint8_t> resync(Bytes b) {
  std::vector<std::uint8_t> out;
  out.reserve(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) {
    out.push_back(b[i]);
    // Only the zero right after the 0xFF is dropped, so FF 00 00 becomes FF 00; an 0xFF at the
    // very end stays.
    if (b[i] == 0xFF && i + 1 < b.size() && b[i + 1] == 0x00) ++i;
  }
  return out;
}

bool valid_frame_id(Bytes b) {
  for (std::size_t i = 0; i < 4; ++i) {
    const auto c = b[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// --- Text decoding --------------------------------------------------------

void append_latin1(std::string& out, Bytes b) {
  // A Latin-1 byte has the same value as its code point, so no table is needed.
  for (auto c : b) text::append_code_point(out, c);
}

// Copies UTF-8, replacing malformed sequences with U+FFFD.
void append_utf8_checked(std::string& out, Bytes b) {
  const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const char32_t c = text::decode_utf8_at(s, i, len);
    // The length tells a malformed byte from a U+FFFD that really stands in the text: the latter
    // takes three bytes and is copied as it is.
    if (c == 0xFFFD && len == 1)
      text::append_code_point(out, c);
    else
      out.append(s.substr(i, len));
    i += len;
  }
}

// One UTF-16 string: a byte order mark chooses the order, big-endian without one.
void append_utf16(std::string& out, Bytes b, bool big_endian) {
  std::size_t i = 0;
  if (b.size() >= 2) {
    if (b[0] == 0xFE && b[1] == 0xFF) {
      big_endian = true;
      i = 2;
    } else if (b[0] == 0xFF && b[1] == 0xFE) {
      big_endian = false;
      i = 2;
    }
  }
  const auto unit = [&](std::size_t at) -> char32_t {
    return big_endian ? (char32_t{b[at]} << 8) | b[at + 1] : (char32_t{b[at + 1]} << 8) | b[at];
  };
  // Whole units only: an odd byte at the end is ignored.
  for (; i + 1 < b.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < b.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half of a surrogate pair gives ten bits: D83D DE00 becomes 0x10000 + 0xF400 + 0x200
        // = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    // A joined pair is above this range by now, so only a surrogate without its partner is
    // replaced.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    text::append_code_point(out, c);
  }
}

bool wide(std::uint8_t encoding) {
  return encoding == 1 || encoding == 2;
}

// Where the string that starts at `from` ends (its terminator or the data's end).
std::size_t string_end(Bytes b, std::size_t from, std::uint8_t encoding) {
  if (wide(encoding)) {
    // Steps by whole units from the string's start, so that the zeros in 01 00 00 41, which belong
    // to two different units, are not taken for a terminator.
    for (std::size_t i = from; i + 1 < b.size(); i += 2)
      if (b[i] == 0 && b[i + 1] == 0) return i;
    return b.size();
  }
  for (std::size_t i = from; i < b.size(); ++i)
    if (b[i] == 0) return i;
  return b.size();
}

std::size_t terminator_size(std::uint8_t encoding) {
  return wide(encoding) ? 2 : 1;
}

void append_decoded(std::string& out, Bytes b, std::uint8_t encoding) {
  switch (encoding) {
    case 0:
      append_latin1(out, b);
      break;
    case 1:
    case 2:
      append_utf16(out, b, true);
      break;
    // Only encoding 3 gets here from a frame, since decode_text_frame turns higher values away.
    default:
      append_utf8_checked(out, b);
      break;
  }
}

// The strings from `from` to the data's end. Version 2.3 holds one string and
// ignores whatever follows its terminator; 2.4 may hold several.
std::string decode_strings(Bytes b, std::size_t from, std::uint8_t encoding, std::uint8_t version) {
  // Several strings are joined with a slash: "Rock", zero, "Pop" gives "Rock/Pop" in 2.4 and
  // "Rock" in 2.3. Empty strings add neither text nor slash.
  std::string out;
  bool first = true;
  while (from < b.size()) {
    const std::size_t end = string_end(b, from, encoding);
    if (end > from) {
      if (!first) out.push_back('/');
      append_decoded(out, b.subspan(from, end - from), encoding);
      first = false;
    }
    if (version < 4) break;
    // May land past the data when the last string has no terminator; the loop condition then ends
    // it.
    from = end + terminator_size(encoding);
  }
  return out;
}

// Fills a text frame's description and text from its content. A frame with an
// unknown encoding keeps only its identifier.
void decode_text_frame(Frame& f, Bytes content, std::uint8_t version) {
  if (content.empty()) return;
  const std::uint8_t encoding = content[0];
  if (encoding > 3) return;
  if (f.id == "TXXX") {
    // The description starts after the encoding byte and runs to its terminator; the value follows
    // in the same encoding. Without a terminator the whole rest is description and the text stays
    // empty.
    const std::size_t end = string_end(content, 1, encoding);
    append_decoded(f.description, content.subspan(1, end - 1), encoding);
    const std::size_t value = end + terminator_size(encoding);
    if (value < content.size()) f.text = decode_strings(content, value, encoding, version);
    return;
  }
  f.text = decode_strings(content, 1, encoding, version);
}

// --- Frames ---------------------------------------------------------------

std::vector<Frame> read_frames(Bytes body, std::uint8_t version, bool tag_unsynced) {
  std::vector<Frame> frames;
  std::size_t pos = 0;
  while (pos + kHeaderSize <= body.size()) {
    const Bytes h = body.subspan(pos, kHeaderSize);
    // Padding, or bytes that are no frame: the frames end here.
    if (!valid_frame_id(h)) break;
    const Bytes size_bytes = h.subspan(4, 4);
    // Some writers put plain sizes into 2.4 tags; those are never syncsafe.
    const std::uint32_t size =
        version == 4 && is_syncsafe(size_bytes) ? syncsafe(size_bytes) : plain32(size_bytes);
    pos += kHeaderSize;
    // Compared with what is left, which cannot underflow because the loop made sure of the frame
    // header. A frame that overruns the body ends the reading, but the frames before it are kept.
    if (size > body.size() - pos) break;
    Bytes data = body.subspan(pos, size);
    pos += size;

    // Made before the flags are looked at, so a frame that cannot be read is still listed, with
    // its identifier and empty texts.
    Frame f{std::string(reinterpret_cast<const char*>(h.data()), 4), {}, {}};
    const std::uint8_t format = h[9];
    bool readable = true;
    bool unsynced = false;
    // The versions use different bits for the same flags. `extra` counts the bytes put before the
    // content; in 2.3 a readable frame has at most the group byte there.
    if (version == 3) {
      std::size_t extra = 0;
      if (format & 0x80) readable = false;  // compressed
      if (format & 0x40) readable = false;  // encrypted
      if (format & 0x80) extra += 4;
      if (format & 0x40) extra += 1;
      if (format & 0x20) extra += 1;  // group id
      if (extra > data.size()) readable = false;
      if (readable) data = data.subspan(extra);
    } else {
      std::size_t extra = 0;
      if (format & 0x08) readable = false;  // compressed
      if (format & 0x04) readable = false;  // encrypted
      if (format & 0x40) extra += 1;        // group id
      if (format & 0x04) extra += 1;        // encryption method
      if (format & 0x01) extra += 4;        // data length indicator
      // Undone frame by frame in 2.4, after the frame has been cut out, because its size counts
      // the bytes as stored.
      unsynced = tag_unsynced || (format & 0x02);
      if (extra > data.size()) readable = false;
      if (readable) data = data.subspan(extra);
    }
    if (readable && f.id[0] == 'T') {
      if (unsynced) {
        const std::vector<std::uint8_t> plain = resync(data);
        decode_text_frame(f, plain, version);
      } else {
        decode_text_frame(f, data, version);
      }
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace

// The length of the whole tag, its header included: size bytes 00 00 02 01 give 267, or 277 with a
// 2.4 footer. Major versions other than 0xFF pass, so a caller can step over a tag that read_tag
// does not support.
std::optional<std::size_t> tag_length(std::span<const std::uint8_t> h) {
  if (h.size() < kHeaderSize) return std::nullopt;
  if (h[0] != 'I' || h[1] != 'D' || h[2] != '3') return std::nullopt;
  if (h[3] == 0xFF || h[4] == 0xFF) return std::nullopt;
  const Bytes size_bytes = h.subspan(6, 4);
  if (!is_syncsafe(size_bytes)) return std::nullopt;
  std::size_t length = kHeaderSize + syncsafe(size_bytes);
  if (h[3] == 4 && (h[5] & 0x10)) length += kHeaderSize;  // footer
  return length;
}

TagResult read_tag(std::span<const std::uint8_t> bytes) {
  const auto length = tag_length(bytes);
  if (!length) return TagError::NoTag;
  const std::uint8_t version = bytes[3];
  // Tested before the length, so a short piece of another version's tag answers Unsupported and
  // not Truncated.
  if (version != 3 && version != 4) return TagError::Unsupported;
  if (bytes.size() < *length) return TagError::Truncated;
  const std::uint8_t flags = bytes[5];
  const bool unsynced = flags & 0x80;
  const bool extended = flags & 0x40;
  // Taken from the stored size and not from `length`, which may include the footer.
  Bytes body = bytes.subspan(kHeaderSize, syncsafe(bytes.subspan(6, 4)));

  Tag tag;
  tag.version = version;
  tag.length = *length;
  if (version == 3) {
    // In 2.3 the whole body, extended header included, is unsynchronised.
    std::vector<std::uint8_t> plain;
    if (unsynced) {
      // `body` becomes a view of `plain`, which therefore has to live until read_frames has
      // returned.
      plain = resync(body);
      body = plain;
    }
    if (extended) {
      if (body.size() < 4) return TagError::Damaged;
      // The 2.3 size leaves out its own four bytes: a stored 6 skips 10.
      const std::size_t skip = std::size_t{4} + plain32(body.subspan(0, 4));
      if (skip > body.size()) return TagError::Damaged;
      body = body.subspan(skip);
    }
    // False because the body is already resynchronised; a second pass would remove zeros that
    // belong to the data.
    tag.frames = read_frames(body, version, false);
    return tag;
  }
  if (extended) {
    if (body.size() < 6 || !is_syncsafe(body.subspan(0, 4))) return TagError::Damaged;
    // The 2.4 size is syncsafe and counts itself, so a value below the six-byte minimum is damage.
    const std::size_t skip = syncsafe(body.subspan(0, 4));
    if (skip < 6 || skip > body.size()) return TagError::Damaged;
    body = body.subspan(skip);
  }
  tag.frames = read_frames(body, version, unsynced);
  return tag;
}

TagResult read_tag(std::istream& in) {
  std::vector<std::uint8_t> bytes(kHeaderSize);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(kHeaderSize));
  // Cut to what arrived, so an input shorter than a header ends as NoTag.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  const auto length = tag_length(bytes);
  if (!length) return TagError::NoTag;
  // Read in steps, so that a size the file does not hold costs no more memory
  // than the file's own bytes.
  constexpr std::size_t kStep = 64 * 1024;
  // A tag of 150000 bytes takes three steps after its header: 65536, 65536 and 18918.
  while (bytes.size() < *length) {
    const std::size_t have = bytes.size();
    const std::size_t want = std::min(kStep, *length - have);
    bytes.resize(have + want);
    in.read(reinterpret_cast<char*>(bytes.data() + have), static_cast<std::streamsize>(want));
    bytes.resize(have + static_cast<std::size_t>(in.gcount()));
    // A short read answers as the bytes read would: a tag of another version
    // stays unsupported, one of ours is truncated.
    if (bytes.size() < have + want) break;
  }
  return read_tag(std::span<const std::uint8_t>(bytes));
}

}  // namespace id3

namespace {

// Milliseconds as whole seconds; a text that is no count of milliseconds stays
// as it is.
std::string length_in_seconds(const std::string& ms) {
  std::string_view digits = ms;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return ms;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return ms;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap: 18446744073709551615 is still counted,
    // while one more returns the text unchanged.
    if (value > (UINT64_MAX - d) / 10) return ms;
    value = value * 10 + d;
  }
  // Rounds down: "180500" gives "180" and "999" gives "0".
  return std::to_string(value / 1000);
}

void store_trimmed(std::string& member, const std::string& text) {
  const std::string_view trimmed = text::trim_unicode_space(text);
  // A blank tag text leaves what the song already holds.
  if (!trimmed.empty()) member.assign(trimmed);
}

// Unlike store_trimmed, keeps surrounding spaces, and a text of spaces alone counts as a value.
void store_nonempty(std::string& member, const std::string& text) {
  if (!text.empty()) member = text;
}

}  // namespace

void read_media_tags(SongScanned& song, const id3::Tag& tag) {
  // Frames are applied in tag order, so of two usable frames with the same identifier the later
  // one wins.
  for (const id3::Frame& f : tag.frames) {
    const std::string_view id = f.id;
    if (id == "TPE1") {
      store_trimmed(song.artist, f.text);
    } else if (id == "TIT2") {
      store_trimmed(song.title, f.text);
    } else if (id == "TALB") {
      store_nonempty(song.album, f.text);
    } else if (id == "TYER") {
      store_nonempty(song.year, f.text);
    } else if (id == "TRCK") {
      store_nonempty(song.track, f.text);
    } else if (id == "TCON") {
      store_nonempty(song.genre, f.text);
    } else if (id == "TLEN") {
      if (!f.text.empty()) song.duration = length_in_seconds(f.text);
    } else if (id == "TXXX") {
      // The description must match exactly, case included.
      if (f.description == "REPLAYGAIN_TRACK_GAIN")
        song.replay_gain = f.text;
      else if (f.description == "REPLAYGAIN_TRACK_PEAK")
        song.replay_peak = f.text;
    }
  }
}

}  // namespace kovira::scanner
