// The ID3v2 frame reader, on tags made byte by byte; TagLib gives a second
// opinion on the frames it reads the same way.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "kovira/scanner/media_tags.hpp"

#ifdef KOVIRA_HAVE_TAGLIB
#include <taglib/id3v2frame.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/textidentificationframe.h>
#endif

using namespace kovira;
using namespace kovira::scanner;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Takes the left side by value, so a chain such as header + size + body grows one buffer and
// leaves the named operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A literal with a zero byte inside must come as a string_view with an explicit length, since
// conversion from a plain literal stops at the first zero.
Bytes raw(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Most significant byte first: 128 becomes 00 00 00 80. Version 2.3 frame sizes and its extended
// header size are written this way.
Bytes be32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// Seven bits go into each byte, so the top bit stays clear: 128 becomes 00 00 01 00. Four bytes
// hold at most 0x0FFFFFFF; higher bits of `n` are dropped.
Bytes syncsafe32(std::uint32_t n) {
  return {static_cast<std::uint8_t>((n >> 21) & 0x7F), static_cast<std::uint8_t>((n >> 14) & 0x7F),
          static_cast<std::uint8_t>((n >> 7) & 0x7F), static_cast<std::uint8_t>(n & 0x7F)};
}

// A tag header and body; `padding` zero bytes follow the frames.
Bytes tag(std::uint8_t version, std::uint8_t flags, const Bytes& body, std::size_t padding = 0) {
  // The size field counts the body and the padding but not these ten header bytes, so a whole tag
  // without a footer is 10 + body + padding bytes long.
  Bytes out = raw("ID3");
  out.push_back(version);
  out.push_back(0);
  out.push_back(flags);
  return out + syncsafe32(static_cast<std::uint32_t>(body.size() + padding)) + body +
         Bytes(padding, 0);
}

// The size counts all of `data`, including a group byte or a length indicator that a test puts
// before the text, but not the ten-byte frame header. `format_flags` is the second flag byte; its
// bits differ between 2.3 and 2.4, so a row must pass the value for its own version.
Bytes frame(std::uint8_t version, std::string_view id, const Bytes& data,
            std::uint8_t format_flags = 0) {
  const auto size = static_cast<std::uint32_t>(data.size());
  return raw(id) + (version == 4 ? syncsafe32(size) : be32(size)) + Bytes{0, format_flags} + data;
}

// Text contents: the encoding byte, then the text in that encoding.
Bytes latin1(std::string_view s) {
  return Bytes{0} + raw(s);
}
Bytes utf8(std::string_view s) {
  return Bytes{3} + raw(s);
}
// Works on code units, not characters: a character above U+FFFF goes out as its two surrogates,
// and a lone surrogate passes through unchanged, which the malformed row needs. No byte order mark
// is added here.
Bytes utf16_units(const std::u16string& s, bool big_endian) {
  Bytes out;
  for (char16_t c : s) {
    const auto hi = static_cast<std::uint8_t>(c >> 8);
    const auto lo = static_cast<std::uint8_t>(c & 0xFF);
    if (big_endian) {
      out.push_back(hi);
      out.push_back(lo);
    } else {
      out.push_back(lo);
      out.push_back(hi);
    }
  }
  return out;
}
// Encoding byte 1 is UTF-16 whose byte order is told by a mark, here FF FE for little-endian.
Bytes utf16_le_bom(const std::u16string& s) {
  return Bytes{1, 0xFF, 0xFE} + utf16_units(s, false);
}
Bytes utf16_be_bom(const std::u16string& s) {
  return Bytes{1, 0xFE, 0xFF} + utf16_units(s, true);
}
// Encoding byte 2 is big-endian UTF-16 without a mark.
Bytes utf16_be(const std::u16string& s) {
  return Bytes{2} + utf16_units(s, true);
}

// Reports an error as a non-fatal failure, because a fatal gtest assertion cannot be used in a
// function that returns a value. The caller then goes on with an empty tag, so it must check the
// number of frames before it indexes them.
id3::Tag read_ok(const Bytes& bytes) {
  auto r = id3::read_tag(std::span<const std::uint8_t>(bytes));
  if (const auto* e = std::get_if<id3::TagError>(&r)) {
    ADD_FAILURE() << "tag error " << static_cast<int>(*e);
    return {};
  }
  return std::get<id3::Tag>(std::move(r));
}

// The middle member, the description, stays empty; only TXXX frames are expected to fill it.
id3::Frame text_frame(std::string id, std::string text) {
  return {std::move(id), {}, std::move(text)};
}

}  // namespace

TEST(TagsId3, TextEncodings) {
  struct Row {
    const char* label;
    std::uint8_t version;
    Bytes content;
    std::string text;
  };
  // Expected texts are UTF-8. A broken unit costs one U+FFFD and the character after it survives:
  // C3 followed by 'z' gives the replacement and then 'z'. Without a mark, encoding 1 is read as
  // big-endian, so 00 41 00 62 is "Ab". In the 2.4 UTF-16 row the values are split by a two-byte
  // zero and the second has its own mark. A closing terminator adds no empty value: "A\0B\0" is
  // "A/B", not "A/B/". An unknown encoding byte empties the text but keeps the frame.
  const Row rows[] = {
      {"latin-1", 3, latin1("Caf\xE9"), "Caf\u00e9"},
      {"latin-1 terminated", 3, latin1(std::string_view("Name\0", 5)), "Name"},
      {"utf-16 le", 3, utf16_le_bom(u"\u00dcber"), "\u00dcber"},
      {"utf-16 be", 3, utf16_be_bom(u"\u00dcber"), "\u00dcber"},
      {"utf-16 surrogates", 4, utf16_le_bom(u"Mic \U0001F3A4"), "Mic \U0001F3A4"},
      {"utf-16 lone surrogate", 4, utf16_le_bom(u"a\xD800z"), "a\ufffdz"},
      {"utf-16 no bom", 3, Bytes{1} + utf16_units(u"Ab", true), "Ab"},
      {"utf-16be", 4, utf16_be(u"\u00dcber"), "\u00dcber"},
      {"utf-8", 4, utf8("\u00dcber"), "\u00dcber"},
      {"utf-8 malformed", 4, utf8("a\xC3z"), "a\ufffdz"},
      {"empty", 4, Bytes{}, ""},
      {"unknown encoding", 4, Bytes{7, 'x'}, ""},
      // Several texts: 2.4 keeps them all, 2.3 only the first.
      {"2.4 values", 4, utf8(std::string_view("A\0B\0", 4)), "A/B"},
      {"2.4 utf-16 values", 4, utf16_le_bom(u"A") + Bytes{0, 0, 0xFF, 0xFE, 'B', 0}, "A/B"},
      {"2.3 values", 3, latin1(std::string_view("A\0B", 3)), "A"},
  };
  for (const auto& r : rows) {
    const auto t = read_ok(tag(r.version, 0, frame(r.version, "TPE1", r.content)));
    // Fatal, since the next line indexes the first frame and a failed read gives none.
    ASSERT_EQ(t.frames.size(), 1u) << r.label;
    EXPECT_EQ(t.frames[0], text_frame("TPE1", r.text)) << r.label;
  }
}

TEST(TagsId3, UserTextFrames) {
  struct Row {
    std::uint8_t version;
    Bytes content;
    id3::Frame frame;
  };
  // The contents are description, terminator, value, so the lengths are 21 + 1 + 7 = 29 and 21 + 1
  // + 4 = 26. The peak literal is split after "\0" because "\00" would be read as one octal escape
  // and swallow the first digit of 0.98. In UTF-16 the terminator is two bytes and the value
  // starts with a mark of its own. Without a terminator everything is the description and the text
  // is empty.
  const Row rows[] = {
      {3,
       latin1(std::string_view("REPLAYGAIN_TRACK_GAIN\0-6.5 dB", 29)),
       {"TXXX", "REPLAYGAIN_TRACK_GAIN", "-6.5 dB"}},
      {4,
       utf8(std::string_view("REPLAYGAIN_TRACK_PEAK\0"
                             "0.98",
                             26)),
       {"TXXX", "REPLAYGAIN_TRACK_PEAK", "0.98"}},
      {3, utf16_le_bom(u"Desc") + Bytes{0, 0, 0xFF, 0xFE, 'v', 0}, {"TXXX", "Desc", "v"}},
      {4, utf8(std::string_view("Desc\0", 5)), {"TXXX", "Desc", ""}},
      {4, utf8("Desc"), {"TXXX", "Desc", ""}},
  };
  for (const auto& r : rows) {
    const auto t = read_ok(tag(r.version, 0, frame(r.version, "TXXX", r.content)));
    ASSERT_EQ(t.frames.size(), 1u);
    EXPECT_EQ(t.frames[0], r.frame);
  }
}

TEST(TagsId3, FramesKeepTheirOwnIdentifiers) {
  // Version 2.3 frames stay as written: TYER is not renamed, a numeric genre is
  // not turned into a name, other frames keep only their identifier.
  const Bytes body = frame(3, "TYER", latin1("1999")) + frame(3, "TCON", latin1("(17)")) +
                     frame(3, "APIC", Bytes{0, 1, 2, 3}) + frame(3, "TLEN", latin1("215000"));
  // Frames come back in the order they are stored, which the indexes below rely on.
  const auto t = read_ok(tag(3, 0, body));
  ASSERT_EQ(t.frames.size(), 4u);
  EXPECT_EQ(t.version, 3);
  EXPECT_EQ(t.frames[0], text_frame("TYER", "1999"));
  EXPECT_EQ(t.frames[1], text_frame("TCON", "(17)"));
  // The four data bytes of the picture frame must not be taken for an encoding byte and text.
  EXPECT_EQ(t.frames[2], (id3::Frame{"APIC", "", ""}));
  EXPECT_EQ(t.frames[3], text_frame("TLEN", "215000"));
}

// Frame sizes and unsynchronisation meet differently in the two versions. In the 2.3 "stored" row
// the whole tag is restored before frames are read, so the size is 4 although five bytes are
// stored. In 2.4 the size counts the stored bytes, so the same data has size 5 and is restored
// inside the frame.
TEST(TagsId3, HeadersFlagsAndUnsynchronisation) {
  const Bytes title = frame(3, "TIT2", latin1("Song"));
  const Bytes title4 = frame(4, "TIT2", latin1("Song"));
  // "\xFF\x00" in an unsynchronised frame stands for "\xFF" (y with diaeresis in latin-1).
  const Bytes unsynced_data = Bytes{0, 'a', 0xFF, 0x00, 'b'};
  struct Row {
    const char* label;
    Bytes bytes;
    std::vector<id3::Frame> frames;
  };
  // The extended header sizes count differently: in 2.3 the 6 leaves out its own four bytes, so
  // six more follow; in 2.4 the 6 includes them, so only two follow. A length indicator puts four
  // bytes before the text and a group id puts one, and both must be skipped before the encoding
  // byte is read. Compressed and encrypted frames keep their identifier with an empty text, and
  // reading goes on with the next frame. A frame that claims 99 bytes ends the list without an
  // error, and the frames before it are kept.
  const Row rows[] = {
      {"2.3 extended header",
       tag(3, 0x40, be32(6) + Bytes(6, 0) + title),
       {text_frame("TIT2", "Song")}},
      {"2.4 extended header",
       tag(4, 0x40, syncsafe32(6) + Bytes{1, 0} + title4),
       {text_frame("TIT2", "Song")}},
      {"2.3 tag unsynchronised",
       tag(3, 0x80, frame(3, "TIT2", {0, 'a', 0xFF, 'b'})),
       {text_frame("TIT2", "a\u00ffb")}},
      {"2.3 tag unsynchronised, stored",
       tag(3, 0x80, raw("TIT2") + be32(4) + Bytes{0, 0} + unsynced_data),
       {text_frame("TIT2", "a\u00ffb")}},
      {"2.4 frame unsynchronised",
       tag(4, 0, frame(4, "TIT2", unsynced_data, 0x02)),
       {text_frame("TIT2", "a\u00ffb")}},
      {"2.4 tag unsynchronised",
       tag(4, 0x80, frame(4, "TIT2", unsynced_data)),
       {text_frame("TIT2", "a\u00ffb")}},
      {"2.4 data length indicator",
       tag(4, 0, frame(4, "TIT2", syncsafe32(5) + latin1("Song"), 0x01)),
       {text_frame("TIT2", "Song")}},
      {"2.4 group id",
       tag(4, 0, frame(4, "TIT2", Bytes{9} + latin1("Song"), 0x40)),
       {text_frame("TIT2", "Song")}},
      {"2.3 group id",
       tag(3, 0, frame(3, "TIT2", Bytes{9} + latin1("Song"), 0x20)),
       {text_frame("TIT2", "Song")}},
      {"2.3 compressed",
       tag(3, 0, frame(3, "TIT2", be32(4) + Bytes{0x78, 0x9C}, 0x80) + title),
       {text_frame("TIT2", ""), text_frame("TIT2", "Song")}},
      {"2.4 encrypted",
       tag(4, 0, frame(4, "TIT2", Bytes{1} + latin1("x"), 0x04) + title4),
       {text_frame("TIT2", ""), text_frame("TIT2", "Song")}},
      {"padding ends the frames", tag(3, 0, title, 64), {text_frame("TIT2", "Song")}},
      {"a frame too long for the tag ends them",
       tag(3, 0, title + raw("TALB") + be32(99) + Bytes{0, 0, 0}),
       {text_frame("TIT2", "Song")}},
      {"an empty frame",
       tag(3, 0, frame(3, "TALB", {}) + title),
       {text_frame("TALB", ""), text_frame("TIT2", "Song")}},
  };
  for (const auto& r : rows) {
    const auto t = read_ok(r.bytes);
    EXPECT_EQ(t.frames, r.frames) << r.label;
    // The length comes from the tag's header, not from where the frames stopped, so padding and an
    // unreadable rest are counted too.
    EXPECT_EQ(t.length, r.bytes.size()) << r.label;
  }
}

// The text and its encoding byte make 128 bytes, written as 00 00 00 80. Read as syncsafe with the
// top bit masked off, that would be 0.
TEST(TagsId3, PlainFrameSizesInVersion24) {
  // Some writers give 2.4 frame sizes as plain numbers; 0x80 is not syncsafe.
  const std::string text(127, 'x');
  const Bytes body =
      raw("TIT2") + be32(128) + Bytes{0, 0} + latin1(text) + frame(4, "TALB", latin1("Album"));
  const auto t = read_ok(tag(4, 0, body));
  ASSERT_EQ(t.frames.size(), 2u);
  EXPECT_EQ(t.frames[0].text, text);
  // The second frame is found only if the reader stepped over exactly 128 bytes, so this checks
  // the size as well as the text.
  EXPECT_EQ(t.frames[1].text, "Album");
}

TEST(TagsId3, WhereTheTagEnds) {
  const Bytes body = frame(4, "TIT2", latin1("Song"));
  struct Row {
    const char* label;
    Bytes bytes;
    std::optional<std::size_t> length;
  };
  // Flag 0x10 announces a footer, ten more bytes that the size field does not count. That makes
  // the whole tag 20 + body bytes.
  Bytes with_footer = tag(4, 0x10, body);
  with_footer = with_footer + raw("3DI") + Bytes{4, 0, 0x10} + syncsafe32(body.size());
  // Only the header is needed: the large row has ten bytes of input, yet four 7F bytes give
  // 0x0FFFFFFF and so a length past the end of the input. A 2.2 header has a length too, 10 + 5 =
  // 15, although `read_tag` refuses that version, so such a tag can still be skipped.
  const Row rows[] = {
      {"2.3", tag(3, 0, body, 100), 10 + body.size() + 100},
      {"2.4 with footer", with_footer, 20 + body.size()},
      {"2.2 header", tag(2, 0, {}, 5), 15},
      {"large size", raw("ID3") + Bytes{3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F}, 10 + 0x0FFFFFFF},
      {"no ID3", raw("ID4") + Bytes{3, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"version FF", raw("ID3") + Bytes{0xFF, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"size not syncsafe", raw("ID3") + Bytes{3, 0, 0, 0, 0, 0, 0x80}, std::nullopt},
      {"short", raw("ID3") + Bytes{3, 0, 0}, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(id3::tag_length(std::span<const std::uint8_t>(r.bytes)), r.length) << r.label;
  }
  EXPECT_EQ(read_ok(with_footer).length, with_footer.size());
}

TEST(TagsId3, Refusals) {
  const Bytes body = frame(3, "TIT2", latin1("Song"));
  // The header still promises the full size, so one byte is missing.
  Bytes cut = tag(3, 0, body);
  cut.pop_back();
  struct Row {
    const char* label;
    Bytes bytes;
    id3::TagError error;
  };
  // In the 2.3 extended header row the header claims 60 bytes while the body has 15. In the 2.4
  // row the claimed size of 2 is less than the four bytes the size itself takes up. An unsupported
  // version is told apart from having no tag at all.
  const Row rows[] = {
      {"no tag", raw("RIFF....data"), id3::TagError::NoTag},
      {"empty", {}, id3::TagError::NoTag},
      {"2.2", tag(2, 0, raw("TT2") + Bytes{0, 0, 5, 0} + raw("Song")), id3::TagError::Unsupported},
      {"2.5", tag(5, 0, body), id3::TagError::Unsupported},
      {"cut short", cut, id3::TagError::Truncated},
      {"2.3 extended header too long", tag(3, 0x40, be32(60) + body), id3::TagError::Damaged},
      {"2.4 extended header too short", tag(4, 0x40, syncsafe32(2) + Bytes{1, 0} + body),
       id3::TagError::Damaged},
  };
  for (const auto& r : rows) {
    auto result = id3::read_tag(std::span<const std::uint8_t>(r.bytes));
    // Fatal, because `std::get` throws when the variant holds the other type.
    ASSERT_TRUE(std::holds_alternative<id3::TagError>(result)) << r.label;
    EXPECT_EQ(std::get<id3::TagError>(result), r.error) << r.label;
  }
}

TEST(TagsId3, StreamIsLeftWhereTheTagEnds) {
  // 10 header bytes, a 15-byte frame and 20 of padding: 45 bytes, so the audio starts at offset
  // 45.
  const Bytes t = tag(3, 0, frame(3, "TIT2", latin1("Song")), 20);
  const std::string audio = "\xFF\xFB audio frames";
  struct Row {
    const char* label;
    std::string file;
    bool tagged;
    std::streamoff after;
  };
  // Without a tag the ten bytes read as a possible header are not put back, so a caller that wants
  // the file from its start must seek. An `after` of -1 marks input that ends inside those ten
  // bytes; there is no position to compare then.
  const Row rows[] = {
      {"tagged", std::string(t.begin(), t.end()) + audio, true,
       static_cast<std::streamoff>(t.size())},
      {"untagged: the probe is taken", audio, false, 10},
      {"shorter than a header", "abc", false, -1},
  };
  for (const auto& r : rows) {
    std::istringstream in(r.file);
    auto result = id3::read_tag(in);
    EXPECT_EQ(std::holds_alternative<id3::Tag>(result), r.tagged) << r.label;
    if (r.after < 0) {
      EXPECT_TRUE(in.eof()) << r.label;
      continue;
    }
    EXPECT_EQ(in.tellg(), r.after) << r.label;
    const std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reading the rest shows that the stream is still usable and that its next byte is the one at
    // `after`.
    EXPECT_EQ(rest, r.file.substr(static_cast<std::size_t>(r.after))) << r.label;
  }
  // A tag whose size runs past the file's end.
  std::istringstream cut(std::string(t.begin(), t.end() - 5));
  // Only padding is cut off and the title frame is whole, but the 40 bytes left are fewer than the
  // 45 promised, so the tag is refused rather than read in part.
  auto result = id3::read_tag(cut);
  ASSERT_TRUE(std::holds_alternative<id3::TagError>(result));
  EXPECT_EQ(std::get<id3::TagError>(result), id3::TagError::Truncated);
}

#ifdef KOVIRA_HAVE_TAGLIB
// TagLib reads these frames as this reader does: single texts in every
// encoding, user text frames, unsynchronisation, the 2.4 extended header. (Its
// 2.3 extended header size counts the size bytes themselves, which 2.3 does not.)
TEST(TagsId3, AgreesWithTagLib) {
  struct Row {
    const char* label;
    Bytes bytes;
  };
  const Bytes frames3 =
      frame(3, "TPE1", latin1("Caf\xE9")) + frame(3, "TIT2", utf16_le_bom(u"\u00dcber Song")) +
      frame(3, "TALB", utf16_be_bom(u"Mic \U0001F3A4")) + frame(3, "TRCK", latin1("3/12")) +
      frame(3, "TXXX", latin1(std::string_view("REPLAYGAIN_TRACK_GAIN\0-6.5 dB", 29)));
  const Bytes frames4 = frame(4, "TPE1", utf8("\u00dcber")) +
                        frame(4, "TIT2", utf16_be(u"\u0416\u0443\u043a")) +
                        frame(4, "TALB", latin1("Album")) + frame(4, "TLEN", latin1("215000")) +
                        frame(4, "TIT3", Bytes{0, 'a', 0xFF, 0x00, 'b'}, 0x02) +
                        frame(4, "TXXX",
                              utf8(std::string_view("REPLAYGAIN_TRACK_PEAK\0"
                                                    "0.98",
                                                    26)));
  const Row rows[] = {
      {"2.3", tag(3, 0, frames3, 32)},
      {"2.4", tag(4, 0, frames4, 32)},
      {"2.4 extended header", tag(4, 0x40, syncsafe32(6) + Bytes{1, 0} + frames4)},
  };
  for (const auto& r : rows) {
    const auto mine = read_ok(r.bytes);
    Bytes file = r.bytes;
    TagLib::ByteVector data(reinterpret_cast<const char*>(file.data()),
                            static_cast<unsigned int>(file.size()));
    TagLib::ByteVectorStream stream(data);
    // The file object uses the stream without owning it, so `stream` is declared first and
    // destroyed last. The last argument turns off reading of audio properties, as there is no
    // audio after the tag.
    TagLib::MPEG::File mpeg(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    TagLib::ID3v2::Tag* theirs = mpeg.ID3v2Tag();
    ASSERT_NE(theirs, nullptr) << r.label;
    const auto& list = theirs->frameList();
    // Fatal, so that the index into `mine.frames` stays in range while both lists are walked in
    // step.
    ASSERT_EQ(list.size(), mine.frames.size()) << r.label;
    std::size_t i = 0;
    for (const auto* f : list) {
      const id3::Frame& m = mine.frames[i++];
      // The identifier is taken as exactly four bytes, without relying on a terminator.
      EXPECT_EQ(std::string(f->frameID().data(), 4), m.id) << r.label;
      // TagLib keeps the description as the first field of a user text frame, so the value is
      // field 1 and at least two fields must exist. `to8Bit(true)` asks for UTF-8, the form this
      // reader's texts have.
      if (const auto* user = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(f)) {
        EXPECT_EQ(user->description().to8Bit(true), m.description) << r.label;
        ASSERT_GE(user->fieldList().size(), 2u) << r.label;
        EXPECT_EQ(user->fieldList()[1].to8Bit(true), m.text) << r.label;
      } else {
        EXPECT_EQ(f->toString().to8Bit(true), m.text) << r.label << " " << m.id;
      }
    }
  }
}
#endif
