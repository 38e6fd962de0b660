/*
 * Pins the exact text of a log line and the rules that decide by level and target whether a record
 * passes. The formatter is compared with complete expected strings, colour codes included; the
 * filter is tried with the application's default and with one put together by hand.
 */
#include "corvabel/app/log/log_line.hpp"
#include "corvabel/app/log/level_filter.hpp"

#include <gtest/gtest.h>

namespace corvabel::app::log {
namespace {

using namespace std::chrono;

TEST(LogLine, MatchesTheLayoutByteForByte) {
  // The 999 milliseconds must be cut off, not rounded up: the expected lines say 13:45:10.
  const platform::base::UtcTime time{sys_days{year{2024} / 5 / 1} + hours{13} + minutes{45} + seconds{10} +
                                     milliseconds{999}};
  struct Case {
    Level level;
    const char* expected;
  };
  // Error and warn have a colour each, the other three levels share one; the reset comes before
  // the closing bracket, so only the level name is coloured.
  const Case cases[] = {
      {Level::error, "[2024-05-01][13:45:10][\x1b[31mERROR\x1b[0m][corvabel_lib] Failed to prune old log files: x"},
      {Level::warn, "[2024-05-01][13:45:10][\x1b[33mWARN\x1b[0m][corvabel_lib] Failed to prune old log files: x"},
      {Level::info, "[2024-05-01][13:45:10][\x1b[37mINFO\x1b[0m][corvabel_lib] Failed to prune old log files: x"},
      {Level::debug, "[2024-05-01][13:45:10][\x1b[37mDEBUG\x1b[0m][corvabel_lib] Failed to prune old log files: x"},
      {Level::trace, "[2024-05-01][13:45:10][\x1b[37mTRACE\x1b[0m][corvabel_lib] Failed to prune old log files: x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_log_line({time, c.level, "corvabel_lib", "Failed to prune old log files: x"}), c.expected);
  }
  // Times before noon and dates early in the month are zero-padded.
  EXPECT_EQ(format_log_line({platform::base::UtcTime{sys_days{year{2025} / 1 / 2} + hours{3} + minutes{4} + seconds{5}},
                             Level::info, "sqlwire::connection", ""}),
            "[2025-01-02][03:04:05][\x1b[37mINFO\x1b[0m][sqlwire::connection] ");
}

TEST(LevelFilter, ApplicationDefaultIsInfoWithTheWireClientAtWarn) {
  const LevelFilter filter = LevelFilter::application_default();
  struct Case {
    Level level;
    const char* target;
    bool passes;
  };
  // The warn limit covers "sqlwire" and what follows it after "::". "sqlwire_extra" only shares
  // its first letters and "corvabel_lib::sqlwire" has the name in second place, so both fall under
  // the general info level.
  const Case cases[] = {
      {Level::info, "corvabel_lib", true},
      {Level::debug, "corvabel_lib", false},
      {Level::trace, "corvabel_lib::service", false},
      {Level::info, "sqlwire", false},
      {Level::info, "sqlwire::connection", false},
      {Level::warn, "sqlwire::connection", true},
      {Level::error, "sqlwire", true},
      {Level::info, "sqlwire_extra", true},
      {Level::info, "corvabel_lib::sqlwire", true},
  };
  // The target is printed on failure, since all rows share this one line.
  for (const Case& c : cases) EXPECT_EQ(filter.enabled(c.level, c.target), c.passes) << c.target;
}

TEST(LevelFilter, LongestMatchingTargetWins) {
  LevelFilter filter(Level::warn);
  filter.set_target_level("a", Level::error);
  filter.set_target_level("a::b", Level::trace);
  // "a::b::c" fits both entries and the longer "a::b" lets trace through; "a::c" fits only "a",
  // where warn is below error; "b" fits neither and gets the filter's own warn.
  EXPECT_TRUE(filter.enabled(Level::trace, "a::b::c"));
  EXPECT_FALSE(filter.enabled(Level::warn, "a::c"));
  EXPECT_TRUE(filter.enabled(Level::warn, "b"));
}

}  // namespace
}  // namespace corvabel::app::log
