/*
 * Checks that a Pagenation reads from an object or a four-element array and is written as an
 * object. A table of bad texts then pins the error kind and part of the message for each.
 */
#include "kovira/records/page.hpp"

#include <gtest/gtest.h>

using kovira::Pagenation;
using kovira::codec::read_json;
using kovira::json::ErrorKind;

TEST(RecordsPage, ReadsAndWrites) {
  const Pagenation p{1, 50, 3, 120};
  // The unknown key "extra" is skipped, so the result equals p.
  auto obj = read_json<Pagenation>(
      R"({"currentPage":1,"pageSize":50,"totalPages":3,"totalItems":120,"extra":true})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(*obj, p);
  EXPECT_EQ(*read_json<Pagenation>("[1, 50, 3, 120]"), p);
  EXPECT_EQ(kovira::codec::to_json(p),
            R"({"currentPage":1,"pageSize":50,"totalPages":3,"totalItems":120})");
  struct Bad {
    const char* text;
    ErrorKind kind;
    const char* message;
  };
  // A short array is a length error, but a fifth element is a syntax error, met where the closing
  // bracket should be.
  const Bad bad[] = {
      {R"({"currentPage":1,"pageSize":50,"totalPages":3})", ErrorKind::MissingKey,
       "missing field `totalItems`"},
      {R"({"currentPage":4294967296,"pageSize":50,"totalPages":3,"totalItems":1})",
       ErrorKind::OutOfRange, "expected u32"},
      {R"({"currentPage":1,"pageSize":-1,"totalPages":3,"totalItems":1})", ErrorKind::OutOfRange,
       "integer `-1`"},
      {R"({"currentPage":1,"pageSize":50.0,"totalPages":3,"totalItems":1})", ErrorKind::WrongType,
       "floating point"},
      {"[1, 50]", ErrorKind::WrongLength,
       "invalid length 2, expected struct Pagenation with 4 elements"},
      {"[1, 50, 3, 120, 5]", ErrorKind::Syntax, "trailing characters"},
      {"\"page\"", ErrorKind::WrongType, "expected struct Pagenation"},
  };
  for (const auto& b : bad) {
    auto r = read_json<Pagenation>(b.text);
    // Stops before error() is used on a successful read.
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().kind, b.kind) << b.text;
    EXPECT_NE(r.error().message.find(b.message), std::string::npos) << r.error().message;
  }
}
