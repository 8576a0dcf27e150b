#pragma once
// Helpers of the record tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec_test_support.hpp"

namespace records_test {

using namespace codec_test;

}  // namespace records_test
