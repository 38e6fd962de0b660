/*
 * Drives the logging functions with a recording sink and an argument that counts its own
 * formatting. A record passes from a level function through the sink's enabled check, and
 * formatting follows when that check accepts it. The installed sink is shared by the tests, so the
 * fixture removes it after each one.
 */
#include "platform/base/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::base::log {
namespace {

// Counts how often it is formatted, to show that disabled records never are.
struct Counted {
  // A pointer, because the formatter receives the value as const and the count must reach the
  // test's local variable.
  int* formatted;
};

}  // namespace
}  // namespace platform::base::log

// A specialization of a fmt template cannot sit inside the test's own namespace, so that namespace
// is closed here and reopened below.
template <>
struct fmt::formatter<platform::base::log::Counted> {
  // Consumes no format specification, so a plain "{}" is the form that works.
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const platform::base::log::Counted& value, fmt::format_context& ctx) const {
    ++*value.formatted;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace platform::base::log {
namespace {

struct Recorded {
  Level level;
  std::string target;
  std::string message;
};

// Passes records up to `max_level` for targets under "lib".
class RecordingSink final : public Sink {
 public:
  explicit RecordingSink(Level max_level) : max_level_(max_level) {}
  bool enabled(Level level, std::string_view target) const noexcept override {
    // More severe levels compare lower: with a maximum of info, error passes while debug and trace
    // do not.
    return level <= max_level_ && target.starts_with("lib");
  }
  void log(Level level, std::string_view target, std::string message) override {
    records.push_back({level, std::string(target), std::move(message)});
  }
  std::vector<Recorded> records;

 private:
  Level max_level_;
};

class LogFacade : public ::testing::Test {
 protected:
  void TearDown() override { install_sink(nullptr); }
};

TEST_F(LogFacade, WithoutSinkNothingIsFormatted) {
  int formatted = 0;
  error("lib", "{}", Counted{&formatted});
  EXPECT_FALSE(enabled(Level::error, "lib"));
  EXPECT_EQ(formatted, 0);
}

TEST_F(LogFacade, DisabledLevelsAndTargetsAreNotFormatted) {
  auto sink = std::make_shared<RecordingSink>(Level::info);
  install_sink(sink);
  int formatted = 0;
  debug("lib::x", "{}", Counted{&formatted});
  trace("lib::x", "{}", Counted{&formatted});
  // The level passes here, so the target prefix alone must stop the record.
  error("other", "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(sink->records.empty());
}

TEST_F(LogFacade, EnabledRecordsReachTheSinkFormatted) {
  auto sink = std::make_shared<RecordingSink>(Level::trace);
  install_sink(sink);
  int formatted = 0;
  warn("lib::store", "failed {} of {}: {}", 1, 2, Counted{&formatted});
  trace("lib", "plain");
  ASSERT_EQ(sink->records.size(), 2u);
  EXPECT_EQ(sink->records[0].level, Level::warn);
  EXPECT_EQ(sink->records[0].target, "lib::store");
  EXPECT_EQ(sink->records[0].message, "failed 1 of 2: counted");
  EXPECT_EQ(sink->records[1].level, Level::trace);
  // The argument was formatted once for the one record that used it.
  EXPECT_EQ(formatted, 1);
}

TEST_F(LogFacade, InstallReturnsThePreviousSinkAndNullptrRemovesIt) {
  auto first = std::make_shared<RecordingSink>(Level::trace);
  EXPECT_EQ(install_sink(first), nullptr);
  // Handing back the same pointer lets a caller restore the sink it replaced.
  EXPECT_EQ(install_sink(nullptr), first);
  info("lib", "dropped");
  EXPECT_TRUE(first->records.empty());
}

}  // namespace
}  // namespace platform::base::log
