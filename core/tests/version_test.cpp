/*
 * Checks that the version text is not empty.
 */
#include "kovira/version.hpp"

#include <gtest/gtest.h>

TEST(Version, IsSet) {
  EXPECT_FALSE(kovira::version().empty());
}
