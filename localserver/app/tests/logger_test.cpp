/*
 * Checks which level each log target gets from init_logger, first from its flag and then from the
 * filter variable in the environment. Environment and levels belong to the whole process, so each
 * test sets or unsets the variable before it calls init_logger again.
 */
#include "kovira/app/logger.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

#include "kovira/log.hpp"

namespace kovira::app {
namespace {

TEST(Logger, DefaultFilters) {
  unsetenv(std::string(kLogFilterVariable).c_str());
  init_logger(true);
  EXPECT_EQ(log::level_for("kovira::manager"), spdlog::level::debug);
  EXPECT_EQ(log::level_for("kovira::http::server"), spdlog::level::warn);
  init_logger(false);
  EXPECT_EQ(log::level_for("kovira::manager"), spdlog::level::info);
  EXPECT_EQ(log::level_for("kovira::http::server"), spdlog::level::info);
}

TEST(Logger, VariableRulesAndIsAnnounced) {
  setenv(std::string(kLogFilterVariable).c_str(), "warn,kovira::db=trace", 1);
  // Taken before init_logger runs, so its trace line appears only if the new rules reach existing
  // targets. The rule for kovira::db covers kovira::db::pool by prefix.
  auto early = log::target("kovira::db::pool");
  testing::internal::CaptureStderr();
  init_logger(true);
  early->trace("a line from a target made before the logger");
  std::string err = testing::internal::GetCapturedStderr();
  unsetenv(std::string(kLogFilterVariable).c_str());
  EXPECT_EQ(err.rfind("RL: warn,kovira::db=trace\n", 0), 0u) << err;
  EXPECT_NE(err.find("a line from a target made before the logger"), std::string::npos) << err;
  EXPECT_EQ(log::level_for("kovira::manager"), spdlog::level::warn);
}

TEST(Logger, VariableThatIsNotTextIsIgnored) {
  // These bytes are not valid UTF-8.
  setenv(std::string(kLogFilterVariable).c_str(), "\xff\xfe", 1);
  testing::internal::CaptureStderr();
  init_logger(false);
  std::string err = testing::internal::GetCapturedStderr();
  unsetenv(std::string(kLogFilterVariable).c_str());
  EXPECT_EQ(err.find("RL: "), std::string::npos);
  EXPECT_EQ(log::level_for("x"), spdlog::level::info);
}

}  // namespace
}  // namespace kovira::app
