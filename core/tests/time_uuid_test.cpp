/*
 * Checks the conversion of clock times to whole seconds, milliseconds and microseconds since the
 * epoch, and the reading, writing and random making of UUIDs. Accepted spellings must all print as
 * one lowercase hyphenated form.
 */
#include "kovira/time.hpp"
#include "kovira/uuid.hpp"

#include <gtest/gtest.h>

using namespace std::chrono;

TEST(Timestamp, TruncatesTheFraction) {
  // The fraction is 0.9999 s: rounding would give 1700000001 seconds and 1700000001000
  // milliseconds, while cutting off keeps 1700000000 and 999 ms.
  system_clock::time_point t{seconds(1700000000) + nanoseconds(999'900'000)};
  EXPECT_EQ(kovira::timestamp_at(t), 1700000000u);
  EXPECT_EQ(kovira::timestamp_ms_at(t), 1700000000999u);
  EXPECT_EQ(kovira::timestamp_us_at(t), 1700000000999900u);
}

TEST(Timestamp, BeforeTheEpochIsZero) {
  // The results are unsigned, so a negative time must be held at 0 or it would wrap to a huge
  // number.
  system_clock::time_point t{seconds(-5)};
  EXPECT_EQ(kovira::timestamp_at(t), 0u);
  EXPECT_EQ(kovira::timestamp_ms_at(t), 0u);
  EXPECT_EQ(kovira::timestamp_us_at(t), 0u);
}

TEST(Timestamp, NowIsAfter2020) {
  EXPECT_GT(kovira::timestamp(), 1577836800u);
  EXPECT_GT(kovira::timestamp_ms(), 1577836800000u);
}

TEST(Uuid, AcceptedFormsGiveTheSameId) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67e5504410b1426f9247bb680e5fe0c8"}) {
    auto u = kovira::parse_uuid(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->to_string(), canonical) << text;
  }
}

TEST(Uuid, RefusedTexts) {
  // Hex digits may be uppercase, but the "urn:uuid:" prefix may not, and braces need the
  // hyphenated form inside.
  for (const char* text :
       {"67e55044-10b1-426f9-247-bb680e5fe0c8",   // hyphen misplaced
        "67e55044-10b1-426f-9247-bb680e5fe0c8a",  // 37 characters
        "",
        "{67e5504410b1426f9247bb680e5fe0c8}",  // braces around 32 digits
        "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "g7e55044-10b1-426f-9247-bb680e5fe0c8",
        "67e55044-10b1-426f-9247+bb680e5fe0c8"}) {
    kovira::Uuid u;
    kovira::UuidError err;
    EXPECT_FALSE(kovira::parse_uuid(text, u, err)) << text;
    EXPECT_FALSE(err.reason.empty()) << text;
  }
}

TEST(Uuid, RandomIsVersion4AndDistinct) {
  auto a = kovira::Uuid::random_v4();
  auto b = kovira::Uuid::random_v4();
  EXPECT_NE(a, b);
  // Character 14 opens the third group and holds the version; character 19 opens the fourth, where
  // the variant's top bits 10 allow only 8, 9, a or b.
  EXPECT_EQ(a.to_string()[14], '4');
  EXPECT_TRUE(std::string("89ab").find(a.to_string()[19]) != std::string::npos);
}
