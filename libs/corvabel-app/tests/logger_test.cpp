/*
 * Runs Logger from end to end: records enter through log() or the global functions, a writer
 * thread passes them to main.log and the event sink, and the tests read the file back after
 * flush() or after the logger is destroyed. A fixed clock makes the line prefix predictable.
 * RecordingSink collects the events and can block the writer, which lets a test fill the queue to
 * a known level.
 */
#include "corvabel/app/log/logger.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <sstream>
#include <vector>

#include "platform/base/file.hpp"
#include "test_dir.hpp"

namespace corvabel::app::log {
namespace {

using namespace std::chrono;

LoggerOptions quiet_options(const std::filesystem::path& dir) {
  LoggerOptions options;
  options.directory = dir;
  options.to_stdout = false;
  // All records get the same time, so whole lines can be compared.
  options.clock = [] { return platform::base::UtcTime{sys_days{year{2024} / 5 / 1} + hours{13}}; };
  return options;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Records what the logger sends to the front end; can hold the writer thread
// inside emit, like a UI that does not answer.
class RecordingSink : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view name, std::string payload_json) override {
    if (hold_) {
      // Cleared before the wait, so only one emit blocks and the later ones pass straight through.
      hold_ = false;
      // Tells the test that the writer has arrived; the wait comes before the mutex is taken, so
      // events() would not block meanwhile.
      entered_.count_down();
      release_.wait();
    }
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), std::move(payload_json));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events() {
    // emit runs on the writer thread while the test calls this from its own, hence the lock and
    // the returned copy.
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Atomic because the test sets it and the writer thread reads it. The latches cannot be reset,
  // so a sink can hold the writer just once.
  std::atomic<bool> hold_{false};
  std::latch entered_{1};
  std::latch release_{1};

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST(Logger, FlushWritesEveryRecordFromEveryThreadInOrder) {
  TestDir dir;
  Logger logger(quiet_options(dir.path()));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2'500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) logger.log(Level::info, "corvabel_lib", fmt::format("t{} n{}", t, i));
    });
  }
  // Joined before flush(), so all 4 * 2500 = 10000 records have been handed over by then.
  for (auto& thread : threads) thread.join();
  logger.flush();

  const auto lines = lines_of(platform::base::read_file(dir.path() / "main.log").value());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // next[t] is the number expected next from thread t. Lines of different threads may mix freely;
  // only the order within a thread is checked.
  std::vector<int> next(kThreads, 0);
  const std::string prefix = "[2024-05-01][13:00:00][\x1b[37mINFO\x1b[0m][corvabel_lib] ";
  for (const auto& line : lines) {
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    int t = 0;
    int n = 0;
    // sscanf returns the number of fields it filled, so 2 means both were read.
    ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), "t%d n%d", &t, &n), 2) << line;
    EXPECT_EQ(n, next[static_cast<std::size_t>(t)]++) << "thread " << t << " out of order";
  }
  EXPECT_EQ(logger.dropped(), 0u);
}

TEST(Logger, CallersDoNotWaitForAStuckOutputAndOverflowIsCountedAndReported) {
  TestDir dir;
  LoggerOptions options = quiet_options(dir.path());
  options.max_queued = 10;
  Logger logger(std::move(options));
  auto sink = std::make_shared<RecordingSink>();
  // Set before any record is logged, so that "first" is the one that blocks.
  sink->hold_ = true;
  logger.set_event_sink(sink);

  logger.log(Level::info, "corvabel_lib", "first");
  // Without this wait "first" might still be in the queue and take one of the 10 places, which
  // would change the counts below.
  sink->entered_.wait();  // the writer is now stuck inside emit
  // These return although nothing can be written: 10 wait, 40 are dropped.
  for (int i = 0; i < 50; ++i) logger.log(Level::info, "corvabel_lib", fmt::format("more {}", i));
  EXPECT_EQ(logger.dropped(), 40u);
  // The writer must be let go before flush(), which could not finish while emit is stuck.
  sink->release_.count_down();
  logger.flush();

  const auto lines = lines_of(platform::base::read_file(dir.path() / "main.log").value());
  // "first", the 10 records that waited and one report of the loss make 12. "more 9" is the last
  // of the waiting ones: when the queue is full, new records are dropped, not old ones.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_TRUE(lines[0].ends_with("] first"));
  EXPECT_TRUE(lines[10].ends_with("] more 9"));
  EXPECT_TRUE(lines[11].ends_with("[corvabel::app::log] 40 log records were dropped because the log queue was full"))
      << lines[11];
}

TEST(Logger, FiltersByLevelAndSendsLinesToTheFrontEnd) {
  TestDir dir;
  Logger logger(quiet_options(dir.path()));
  auto sink = std::make_shared<RecordingSink>();
  logger.set_event_sink(sink);
  // Debug is below the general info level, and info is below the warn level set for sqlwire; only
  // the third record passes.
  logger.log(Level::debug, "corvabel_lib", "dropped: debug");
  logger.log(Level::info, "sqlwire::connection", "dropped: wire info");
  logger.log(Level::warn, "sqlwire::connection", "kept \"quoted\"");
  logger.flush();

  const auto lines = lines_of(platform::base::read_file(dir.path() / "main.log").value());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[2024-05-01][13:00:00][\x1b[33mWARN\x1b[0m][sqlwire::connection] kept \"quoted\"");
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "log://log");
  EXPECT_EQ(events[0].second,
            "{\"message\":\"[2024-05-01][13:00:00][\\u001b[33mWARN\\u001b[0m][sqlwire::connection] kept "
            "\\\"quoted\\\"\",\"level\":\"warn\"}");
}

TEST(Logger, DestructionWritesWhatIsStillQueued) {
  TestDir dir;
  {
    // There is no flush() in this scope, so the destructor alone has to write out the rest before
    // the file is read.
    Logger logger(quiet_options(dir.path()));
    for (int i = 0; i < 100; ++i) logger.log(Level::error, "corvabel_lib", "x");
  }
  EXPECT_EQ(lines_of(platform::base::read_file(dir.path() / "main.log").value()).size(), 100u);
}

TEST(Logger, GlobalFunctionsFormatOnlyWhatPasses) {
  TestDir dir;
  auto logger = std::make_shared<Logger>(quiet_options(dir.path()));
  // The sink is shared by the whole process, so it must be removed again before the test ends, or
  // later tests would log into this logger.
  platform::base::log::install_sink(logger);
  platform::base::log::info("corvabel_lib", "value {} of {}", 1, "two");
  platform::base::log::debug("corvabel_lib", "hidden {}", 3);
  logger->flush();
  platform::base::log::install_sink(nullptr);
  platform::base::log::info("corvabel_lib", "after uninstall");  // no logger: nothing happens
  const auto lines = lines_of(platform::base::read_file(dir.path() / "main.log").value());
  // The debug record fails the level and the last one finds no sink, which leaves one line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("] value 1 of two"));
}

}  // namespace
}  // namespace corvabel::app::log
