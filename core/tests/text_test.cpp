#include <gtest/gtest.h>

#include <string>

#include "kovira/json/escape.hpp"
#include "kovira/json/writer.hpp"
#include "kovira/text/ascii.hpp"
#include "kovira/text/utf8.hpp"

using namespace kovira;

namespace {
const std::string kFffd = "\xEF\xBF\xBD";
}

TEST(Utf8, StrictCheckAndLossyCopy) {
  struct Row {
    std::string text;
    bool valid;
    std::string lossy;  // with U+FFFD for each maximal bad subsequence
  };
  const std::vector<Row> rows = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4", true,
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4"},
      {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},          // U+D7FF, just below the surrogates
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
      {"Artist - Bad\xED\xA0\x80.mp4", false, "Artist - Bad" + kFffd + kFffd + kFffd + ".mp4"},
      {"\xED\xBF\xBF", false, kFffd + kFffd + kFffd},  // the last low surrogate
      {"a\xFF\xFF"
       "b",
       false, "a" + kFffd + kFffd + "b"},
      {"\xFE", false, kFffd},
      {"\xC0\xAF", false, kFffd + kFffd},  // overlong, two bytes
      {"\xC1\xBF", false, kFffd + kFffd},
      {"\xE0\x80\xAF", false, kFffd + kFffd + kFffd},  // overlong, three bytes
      {"\xF0\x80\x80\xAF", false, kFffd + kFffd + kFffd + kFffd},
      {"\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
      {"\x80", false, kFffd},      // a lone continuation byte
      {"\xE2\x82", false, kFffd},  // cut short: one replacement
      {"\xE2\x82x", false, kFffd + "x"},
      {"\xF0\x9F\x8E", false, kFffd},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(text::is_valid_utf8(r.text), r.valid);
    EXPECT_EQ(text::utf8_lossy(r.text), r.lossy);
    // The JSON writer replaces the same sequences.
    std::string json;
    json::append_escaped(json, r.text);
    EXPECT_EQ(json, "\"" + r.lossy + "\"");
  }
}

TEST(Utf8, DecodesAndEncodesCodePoints) {
  const std::vector<std::pair<std::string, char32_t>> rows = {
      {"A", U'A'},
      {"\xC3\xA9", U'\u00E9'},
      {"\xE2\x82\xAC", U'\u20AC'},
      {"\xF0\x9F\x8E\xA4", U'\U0001F3A4'},
      {"\xED\xA0\x80", 0xFFFD},
      {"\xC0\x80", 0xFFFD},
  };
  for (const auto& [bytes, cp] : rows) {
    SCOPED_TRACE(bytes);
    std::size_t len = 0;
    EXPECT_EQ(text::decode_utf8_at(bytes, 0, len), cp);
    EXPECT_EQ(len, cp == 0xFFFD ? 1u : bytes.size());
    if (cp != 0xFFFD) {
      std::string out;
      text::append_code_point(out, cp);
      EXPECT_EQ(out, bytes);
    }
  }
}

TEST(Ascii, CaseAndDigitsIgnoreEverythingElse) {
  EXPECT_EQ(text::to_ascii_lower("MP3 Zip \xC3\x89"), "mp3 zip \xC3\x89");
  EXPECT_TRUE(text::iequals_ascii("Application", "aPPLICATION"));
  EXPECT_FALSE(text::iequals_ascii("json", "jso"));
  EXPECT_FALSE(text::iequals_ascii("\xC3\xA9", "\xC3\x89"));  // only ASCII letters fold
  EXPECT_EQ(text::to_ascii_upper('q'), 'Q');
  EXPECT_EQ(text::to_ascii_upper('@'), '@');
  EXPECT_EQ(text::hex_digit_value('7'), 7);
  EXPECT_EQ(text::hex_digit_value('b'), 11);
  EXPECT_EQ(text::hex_digit_value('F'), 15);
  EXPECT_EQ(text::hex_digit_value('g'), -1);
}

TEST(Quoting, JsonAndDiagnosticEscapes) {
  struct Row {
    std::string text;
    std::string json;
    std::string diagnostic;
  };
  const std::vector<Row> rows = {
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\0\b\f\x1f\x7f", 5), "\"\\u0000\\b\\f\\u001f\x7f\"",
       R"("\0\u{8}\u{c}\u{1f}\u{7f}")"},
      {"\xC3\xA9\xFF", "\"\xC3\xA9" + kFffd + "\"", "\"\xC3\xA9" + kFffd + "\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    std::string json, diagnostic;
    json::append_quoted(json, r.text, json::Escapes::json);
    json::append_quoted(diagnostic, r.text, json::Escapes::diagnostic);
    EXPECT_EQ(json, r.json);
    EXPECT_EQ(diagnostic, r.diagnostic);
  }
}

// A text goes between its quotes as it is exactly when none of its characters needs
// an escape or could be invalid UTF-8: every such character tried at every place of
// texts longer and shorter than the eight characters looked at together.
TEST(Quoting, TextWrittenAsItIs) {
  const std::string marks = std::string("\"\\\x1f\x7f\x80\xff", 6) + std::string(1, '\0');
  const std::string plain = "azAZ09 ~!#$%&'()*+,-./:;<=>?@[]^_`{|}";
  EXPECT_TRUE(json::writes_as_is(""));
  EXPECT_TRUE(json::writes_as_is(plain));
  for (std::size_t size : {1u, 7u, 8u, 9u, 16u, 23u}) {
    const std::string base = plain.substr(0, size);
    EXPECT_TRUE(json::writes_as_is(base));
    for (std::size_t at = 0; at < size; ++at) {
      for (char mark : marks) {
        std::string text = base;
        text[at] = mark;
        // DEL needs no escape in JSON.
        const bool as_is = mark == '\x7f';
        EXPECT_EQ(json::writes_as_is(text), as_is) << size << " " << at << " " << int(mark);
        std::string written;
        json::append_escaped(written, text);
        EXPECT_EQ(written == "\"" + text + "\"", as_is) << size << " " << at << " " << int(mark);
      }
    }
  }
}
