/*
 * Checks how a filter text sets log levels and how outside text is escaped for the log. set_filter
 * replaces a filter shared by the whole process; level_for answers from it for a target name, and
 * loggers already handed out by target follow it too. Because the filter outlives a test, the
 * filter tests end by setting "info" again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovira/log.hpp"

namespace kovira::log {
namespace {

TEST(LogFilter, Directives) {
  struct Case {
    const char* filter;
    const char* target;
    spdlog::level::level_enum level;
  };
  using L = spdlog::level::level_enum;
  // A directive covers its target and names below it after "::", so kovira::db reaches
  // kovira::db::pool but not kovira::dbx. Unknown levels are skipped, and an empty filter means
  // info.
  for (const Case& c : std::vector<Case>{
           {"", "kovira::db", L::info},
           {"debug", "kovira::db", L::debug},
           {"WARN", "kovira::db", L::warn},
           {"kovira::db=trace", "kovira::db", L::trace},
           {"kovira::db=trace", "kovira::db::pool", L::trace},
           {"kovira::db=trace", "kovira::dbx", L::info},
           {"kovira::db=trace", "kovira::manager", L::info},
           {"error,kovira=debug,kovira::db=off", "kovira::db::pool", L::off},
           {"error,kovira=debug,kovira::db=off", "kovira::http", L::debug},
           {"error,kovira=debug,kovira::db=off", "other", L::err},
           {"nonsense, kovira=loud ,warning", "kovira", L::warn},
           {" kovira::db = debug ", "kovira::db", L::debug},
       }) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    set_filter(c.filter);
    EXPECT_EQ(level_for(c.target), c.level);
  }
  set_filter("info");
}

TEST(LogFilter, AppliesToTargetsMadeBefore) {
  auto t = target("kovira::logfilter_test");
  set_filter("kovira::logfilter_test=error");
  EXPECT_EQ(t->level(), spdlog::level::err);
  set_filter("info");
  EXPECT_EQ(t->level(), spdlog::level::info);
}

}  // namespace
}  // namespace kovira::log

namespace kovira::log {
namespace {

TEST(LogEscape, OutsideTextCannotEndOrForgeALine) {
  struct Case {
    std::string_view in, out;
  };
  // The fourth input starts with a NUL, so its length of 7 is given; otherwise the view would end
  // up empty.
  for (const auto& c : std::vector<Case>{
           {"5", "5"},
           {"5\nWARN forged", "5\\nWARN forged"},
           {"a\r\tb", "a\\r\\tb"},
           {std::string_view("\0\x1b[31m\x7f", 7), "\\x00\\x1b[31m\\x7f"},
           {"caf\xc3\xa9 /music/x.mp3", "caf\xc3\xa9 /music/x.mp3"},
       }) {
    EXPECT_EQ(escaped(c.in), c.out);
  }
}

}  // namespace
}  // namespace kovira::log
