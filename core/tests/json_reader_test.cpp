/*
 * Checks the JSON reader against fixed texts, then the writer, which appends to a caller's string.
 * Reader tests go through parse, which gives either a held Value or an error with kind, message,
 * line and column; they look at the kinds, order and positions kept in the Value and often write
 * it back with to_text. Writer tests compare exact bytes, once keeping UTF-8 and once escaping it.
 * The two halves check each other, since escaped output is parsed again and must give the same
 * string on both settings.
 */
#include "kovira/codec/codec.hpp"
#include "kovira/json/source.hpp"
#include "kovira/json/writer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using kovira::json::ErrorKind;
using kovira::json::parse;
using kovira::json::Value;

namespace {

// A text that must be refused, with the exact error. Message and position are compared whole, so
// rewording an error in the reader breaks these rows.
struct Bad {
  std::string text;
  std::string message;
  std::uint32_t line;
  // Counted from 1. In "[1,2,x]" the x is the sixth character, so column 6; when the text ends too
  // early the column is one past its end, as in "tru" with column 4.
  std::uint32_t column;
};

}  // namespace

TEST(JsonReader, RefusesMalformedTextWithItsPosition) {
  const Bad cases[] = {
      {"tru", "EOF while parsing a value", 1, 4},
      {"[1,2,x]", "expected value", 1, 6},
      {"01", "invalid number", 1, 2},
      {"[01]", "invalid number", 1, 3},
      {"-", "EOF while parsing a value", 1, 2},
      {"1.", "invalid number", 1, 3},
      {"1e", "invalid number", 1, 3},
      {"\"\\ud800\"", "lone leading surrogate in hex escape", 1, 8},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape", 1, 8},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 14},
      {"\"\\x\"", "invalid escape", 1, 4},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"abc", "EOF while parsing a string", 1, 5},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{1:2}", "key must be a string", 1, 2},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{\n  \"a\": [1,\n  nul]}", "expected ident", 3, 6},
      {"[1] x", "trailing characters", 1, 5},
      {"", "EOF while parsing a value", 1, 1},
      {"[", "EOF while parsing a list", 1, 2},
      {"{\"a\":", "EOF while parsing a value", 1, 6},
      {"\"\xff\"", "invalid unicode code point", 1, 2},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 2},
      {"1e400", "number out of range", 1, 6},
  };
  // ASSERT_FALSE leaves the test at the first text that parses, because there is no error to
  // compare then; the rows after it do not run.
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::Syntax) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
}

// The limit is a rule of the reader and has its own error kind, so callers can tell too much depth
// from malformed text. 127 open brackets pass and the 128th is refused.
TEST(JsonReader, NestingStopsAt127Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::RecursionLimit);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // Objects count the same, and hostile depth does not exhaust the stack.
  std::string objects;
  // None of these objects is closed, so a reader that went on to the end would report a Syntax
  // error for the early end. RecursionLimit shows that it stopped at the limit instead.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse(objects).error().kind, ErrorKind::RecursionLimit);
}

TEST(JsonReader, HeldValueKeepsOrderRepeatsKindsAndPositions) {
  auto r = parse("{\"b\":1,\"a\":-2,\"b\":1.5,\n \"s\":\"x\\u00e9\\ud83c\\udfb5\",\"n\":null}");
  ASSERT_TRUE(r) << r.error().to_string();
  const Value& v = *r;
  ASSERT_EQ(v.object().size(), 5u);
  EXPECT_EQ(v.object()[0].first, "b");
  EXPECT_EQ(v.object()[0].second.type(), Value::Type::UInt);
  EXPECT_EQ(v.object()[1].second.type(), Value::Type::Int);
  EXPECT_EQ(v.object()[1].second.as_int(), -2);
  EXPECT_EQ(v.object()[2].first, "b");
  EXPECT_EQ(v.object()[2].second.type(), Value::Type::Float);
  EXPECT_EQ(v.object()[3].second.as_string(), "x\xc3\xa9\xf0\x9f\x8e\xb5");
  EXPECT_EQ(v.object()[3].second.line, 2u);
  EXPECT_EQ(v.object()[3].second.column, 6u);
  EXPECT_EQ(kovira::json::to_text(v),
            "{\"b\":1,\"a\":-2,\"b\":1.5,\"s\":\"x\xc3\xa9\xf0\x9f\x8e\xb5\",\"n\":null}");
}

// Short strings are held inline and long ones on their own; copies and moves keep
// every kind whole, and a moved-from value is null.
TEST(JsonReader, HeldValuesCopyAndMove) {
  // The texts are already in the writer's compact form, so to_text must give back the same
  // characters. Lengths 8 and 9 stand side by side to catch a string being cut or mixed up where
  // storage changes.
  const std::vector<std::string> texts = {
      R"("")", R"("12345678")", R"("123456789")", R"("a string well past the inline room")",
      R"([1,-2,3.5,true,null,"abcdefghij",[],{}])", R"({"k":{"k":["x","yyyyyyyyyyyy"]}})"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto r = parse(text);
    ASSERT_TRUE(r) << r.error().to_string();
    Value copy = *r;
    EXPECT_EQ(copy, *r);
    Value moved = std::move(copy);
    EXPECT_TRUE(copy.is_null());
    EXPECT_EQ(kovira::json::to_text(moved), text);
    // Assigns over a moved-from value, then overwrites the source. The copy must still write the
    // whole text, so it may not depend on what the source holds later.
    copy = moved;
    moved = Value::from_uint(1);
    EXPECT_EQ(kovira::json::to_text(copy), text);
  }
  EXPECT_EQ(parse(R"("123456789")")->as_string(), "123456789");
  // Asking for the wrong kind has two outcomes. Reading a string from a boolean or an array from a
  // const value gives an empty result, but object() on a non-const number throws, as there is no
  // object to hand out for changing.
  EXPECT_EQ(Value::from_bool(true).as_string(), "");
  const Value text = Value::from_string("x");
  EXPECT_TRUE(text.array().empty());
  Value number = Value::from_uint(3);
  EXPECT_THROW(number.object(), std::logic_error);
}

TEST(JsonReader, IntegerRange) {
  auto max = parse("18446744073709551615");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->type(), Value::Type::UInt);
  EXPECT_EQ(max->as_uint(), UINT64_MAX);
  // One above UINT64_MAX is not an error: the value becomes a Float and may lose digits. On the
  // negative side INT64_MIN still fits an Int.
  auto over = parse("18446744073709551616");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->type(), Value::Type::Float);
  auto min = parse("-9223372036854775808");
  ASSERT_TRUE(min);
  EXPECT_EQ(min->type(), Value::Type::Int);
  EXPECT_EQ(min->as_int(), INT64_MIN);
  // A fraction or an exponent makes a Float even when the number is whole, so 1e3 is not read as
  // the integer 1000.
  EXPECT_EQ(parse("1.0")->type(), Value::Type::Float);
  EXPECT_EQ(parse("1e3")->type(), Value::Type::Float);
}

TEST(JsonWriter, EscapesExactly) {
  // Each text as a writer keeping UTF-8 writes it, and as one escaping what is above
  // U+007F writes it.
  struct Case {
    std::string in;
    std::string out;
    std::string ascii;
  };
  // Bad UTF-8 becomes U+FFFD instead of failing. U+007F and the slash stay as they are on both
  // settings. The literal after \xff is split because the b would otherwise be taken as another
  // hex digit. U+1D11E less 0x10000 is 0xD11E, whose upper ten bits give d834 and lower ten dd1e.
  const Case cases[] = {
      {"a\"b\\c\nd\x1f", "\"a\\\"b\\\\c\\nd\\u001f\"", "\"a\\\"b\\\\c\\nd\\u001f\""},
      {std::string("\b\t\f\r\x01\x7f", 6), "\"\\b\\t\\f\\r\\u0001\x7f\"",
       "\"\\b\\t\\f\\r\\u0001\x7f\""},
      {"/\xc3\xa9", "\"/\xc3\xa9\"", "\"/\\u00e9\""},
      {"\xc2\x80 \xe6\x9d\xb1\xe4\xba\xac", "\"\xc2\x80 \xe6\x9d\xb1\xe4\xba\xac\"",
       "\"\\u0080 \\u6771\\u4eac\""},
      {"\xef\xbf\xbf\xef\xbf\xbd", "\"\xef\xbf\xbf\xef\xbf\xbd\"", "\"\\uffff\\ufffd\""},
      // Above U+FFFF: a surrogate pair.
      {"\xf0\x9d\x84\x9e", "\"\xf0\x9d\x84\x9e\"", "\"\\ud834\\udd1e\""},
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"",
       "\"\\ud800\\udc00\\udbff\\udfff\""},
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\"",
       "\"a\\ufffdb\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\"", "\"\\ufffd\""},  // a cut sequence is one bad sequence
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
       "\"\\ufffd\\ufffd\\ufffd\""},  // encoded surrogate
      {std::string("\0", 1), "\"\\u0000\"", "\"\\u0000\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    kovira::json::append_escaped(out, c.in);
    EXPECT_EQ(out, c.out);
    std::string ascii;
    kovira::json::append_escaped(ascii, c.in, kovira::json::NonAscii::escaped);
    EXPECT_EQ(ascii, c.ascii);
    // Whatever went in, the output reads back as JSON, the same text either way.
    auto read = parse(out);
    ASSERT_TRUE(read) << out;
    auto read_ascii = parse(ascii);
    ASSERT_TRUE(read_ascii) << ascii;
    EXPECT_EQ(read_ascii->as_string(), read->as_string());
  }
  auto back = parse("\"a\\\"b\\\\c\\nd\\u001f\"");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_string(), "a\"b\\c\nd\x1f");
}

// A writer that escapes what is above U+007F does so in keys, in strings and in held
// values it writes.
TEST(JsonWriter, EscapingWriterWritesOnlyAscii) {
  auto held = parse("{\"n\":\"Mot\xc3\xb6rhead\"}");
  ASSERT_TRUE(held);
  std::string out;
  kovira::json::Writer w(out, kovira::json::NonAscii::escaped);
  w.begin_object();
  w.key("caf\xc3\xa9");
  w.string("\xf0\x9f\x8e\xa4");
  w.key("held");
  // The held value goes through the same Writer, so its strings follow the writer's escaping and
  // the comma and colon state carries on.
  kovira::codec::write(w, *held);
  w.end_object();
  EXPECT_EQ(out, "{\"caf\\u00e9\":\"\\ud83c\\udfa4\",\"held\":{\"n\":\"Mot\\u00f6rhead\"}}");
}

TEST(JsonWriter, CompactWithCommasInPlace) {
  std::string out;
  kovira::json::Writer w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.uint(1);
  w.sint(-2);
  // A whole real keeps its ".0", so that it reads back as a Float and not as an integer.
  w.real(1.0);
  w.real(0.1);
  w.null();
  w.end_array();
  w.key("b");
  w.begin_object();
  w.end_object();
  w.key("c");
  w.boolean(true);
  w.end_object();
  EXPECT_EQ(out, "{\"a\":[1,-2,1.0,0.1,null],\"b\":{},\"c\":true}");
}
