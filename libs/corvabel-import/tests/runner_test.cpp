/*
 * Drives run_import_stream and run_import_items against a fake writer and a recording sink, then
 * compares the summary, the chunk sizes, the progress reports and the dispatch bounds. Pages come
 * from a channel or a ready list, are cut into chunks and go to the writer, whose counts add up in
 * the summary. A manual clock decides when a delayed write ends. Runs that depend on time are
 * spawned, stepped by waiting for timers and advancing the clock, and joined at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include <corvabel/import/runner.hpp>
#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>

namespace {
using namespace corvabel::import;
using namespace std::chrono_literals;
using platform::async::CancellationToken;
using platform::async::Task;

// Keys restart at "0" with each call, so pages built by separate calls repeat them. That does no
// harm here, since FakeWriter looks at the number of items and not at their keys.
std::vector<NormalizedImportItem> items(std::size_t count) {
  std::vector<NormalizedImportItem> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i].item.add("pk", platform::json::Value(std::to_string(i)));
  return out;
}

using ChunkScript = std::function<WriteChunkResult(std::size_t index, std::size_t size)>;

// Writes every chunk at once (or after `delay` on the runtime's clock) and
// records the chunk sizes in the order they started.
class FakeWriter final : public ImportDestinationWriter {
 public:
  // The index is the chunk's place in the order of starting, taken under the same lock as the push
  // so that two workers cannot get the same one. The inner scope releases the lock before the
  // co_await: the coroutine may resume on another thread, and a std::mutex must be unlocked by the
  // thread that locked it.
  Task<WriteChunkResult> write_chunk(std::vector<NormalizedImportItem> chunk, ImportConflictMode,
                                     CancellationToken) const override {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      index = sizes.size();
      sizes.push_back(chunk.size());
      // Runs with the writer's mutex held, so calls do not overlap and the callback may change
      // plain variables. It must not lock this mutex again.
      if (on_start) on_start(chunk.size());
    }
    // Without a delay no timer is registered, so a test that calls wait_for_timers has to set one
    // first.
    if (delay > 0ms) {
      auto pause = platform::async::sleep(delay);
      co_await pause;
    }
    // Called after the delay and outside the lock, so a script that kept state would need its own
    // locking when several chunks are in flight.
    if (script) co_return script(index, chunk.size());
    co_return WriteChunkResult{std::nullopt, chunk.size(), 0, 0};
  }
  ChunkScript script;
  std::function<void(std::size_t size)> on_start;  // as a chunk starts
  platform::async::Duration delay = 0ms;
  mutable std::mutex mutex;
  mutable std::vector<std::size_t> sizes;
};

// Keeps reports and bounds in the order they arrive. The mutex is needed because the run goes on
// worker threads, and one test reads the bounds from the writer's callback meanwhile.
class RecordingSink final : public ImportProgressSink {
 public:
  Task<void> on_progress(ImportProgress progress) override {
    std::lock_guard lock(mutex);
    reports.push_back(progress);
    co_return;
  }
  Task<void> on_dispatch(std::uint64_t bound) override {
    std::lock_guard lock(mutex);
    bounds.push_back(bound);
    co_return;
  }
  std::mutex mutex;
  std::vector<ImportProgress> reports;
  std::vector<std::uint64_t> bounds;
};

// The clock must stay declared before the runtime: members are initialised in order of
// declaration, and the runtime's initialiser copies the clock pointer.
struct RunFixture {
  std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
  platform::async::Runtime runtime{{.worker_threads = 2, .clock = clock}};
  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

// The 250 ms is the least time between progress reports, which the tests of reporting count on.
ImportExecutionOptions options(std::uint64_t chunk, std::uint64_t concurrency) {
  return ImportExecutionOptions{chunk, concurrency, 250ms};
}

TEST(ImportRunner, CutsPagesIntoChunksThatNeverSpanTwoPages) {
  RunFixture f;
  // All pages are queued before the run starts. Moving the sender into an inner scope then
  // destroys it, which marks the end of the stream; the run would otherwise keep waiting for
  // another page.
  auto [pages, source] = platform::async::channel<PageOutcome>();
  (void)pages.send(SourcePage{items(60), 0});
  (void)pages.send(SourcePage{items(10), 0});
  (void)pages.send(SourcePage{{}, 4});  // only invalid items: no write
  { auto done = std::move(pages); }
  const ImportRunSummary summary =
      f.runtime
          .block_on(run_import_stream(std::move(source), f.writer, ImportConflictMode::overwrite, f.sink,
                                      options(25, 1), {}))
          .value();
  // The 60 items give 25, 25 and 10; the second page's 10 form a chunk of their own instead of
  // filling up the last one. A concurrency of 1 makes this order certain.
  EXPECT_EQ(f.writer->sizes, (std::vector<std::size_t>{25, 25, 10, 10}));
  // Processed counts the invalid items too: 70 written + 4 invalid = 74.
  EXPECT_EQ(summary, (ImportRunSummary{ImportRunOutcome::completed, std::nullopt, 74, 70, 0, 0, 4}));
  // Everything fell within the first 250 ms: one report, at the finish.
  ASSERT_EQ(f.sink->reports.size(), 1U);
  EXPECT_EQ(f.sink->reports[0], (ImportProgress{74, 70, 0, 0, 4}));
}

TEST(ImportRunner, ZeroSizesCountAsOneAndAnEmptySourceCompletes) {
  RunFixture f;
  const ImportRunSummary one = f.runtime
                                   .block_on(run_import_items(items(3), f.writer, ImportConflictMode::overwrite,
                                                              f.sink, options(0, 0), {}))
                                   .value();
  EXPECT_EQ(f.writer->sizes, (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(one.written, 3U);

  RunFixture g;
  const ImportRunSummary empty =
      g.runtime.block_on(run_import_items({}, g.writer, ImportConflictMode::overwrite, g.sink, options(25, 8), {}))
          .value();
  // An empty list ends in the same state as a default summary, and without even the final report.
  EXPECT_EQ(empty, (ImportRunSummary{}));
  EXPECT_TRUE(g.sink->reports.empty());
  EXPECT_TRUE(g.writer->sizes.empty());
}

TEST(ImportRunner, AFailedChunkEndsTheRunWithTheFirstMessage) {
  RunFixture f;
  // The chunk brings no error of its own, but its last count, the failed items, is 1. That alone
  // fails the run with the general message, and the second chunk of 5 is not started.
  f.writer->script = [](std::size_t, std::size_t) { return WriteChunkResult{std::nullopt, 3, 1, 1}; };
  const ImportRunSummary summary =
      f.runtime
          .block_on(run_import_items(items(10), f.writer, ImportConflictMode::overwrite, f.sink, options(5, 1), {}))
          .value();
  EXPECT_EQ(f.writer->sizes, (std::vector<std::size_t>{5}));
  EXPECT_EQ(summary, (ImportRunSummary{ImportRunOutcome::failed, std::string("One or more items failed to import."), 5,
                                       3, 1, 1, 0}));

  RunFixture g;
  // Here the chunk does carry an error, whose message takes the place of the general one.
  g.writer->script = [](std::size_t, std::size_t size) {
    return WriteChunkResult{ImportError{"Failed to write item: no", ImportPreflightIssueCode::write_failed}, 0, 0, size};
  };
  const ImportRunSummary failed =
      g.runtime
          .block_on(run_import_items(items(10), g.writer, ImportConflictMode::overwrite, g.sink, options(5, 1), {}))
          .value();
  EXPECT_EQ(failed.error_message, "Failed to write item: no");

  // A source error fails the run with its message.
  RunFixture h;
  auto [pages, source] = platform::async::channel<PageOutcome>();
  (void)pages.send(std::unexpected(ImportError{"Scan failed", ImportPreflightIssueCode::source_unreadable}));
  { auto done = std::move(pages); }
  const ImportRunSummary broken =
      h.runtime
          .block_on(run_import_stream(std::move(source), h.writer, ImportConflictMode::overwrite, h.sink,
                                      options(25, 8), {}))
          .value();
  EXPECT_EQ(broken.outcome, ImportRunOutcome::failed);
  EXPECT_EQ(broken.error_message, "Scan failed");
}

TEST(ImportRunner, ACancelLetsTheWritesInFlightFinishAndCount) {
  RunFixture f;
  f.writer->delay = 100ms;
  CancellationToken token;
  auto running = f.runtime.spawn(
      run_import_items(items(100), f.writer, ImportConflictMode::overwrite, f.sink, options(25, 2), token));
  // Two timers mean that both chunks allowed by the concurrency of 2 are in their delay.
  // Cancelling earlier could catch the run with fewer writes out, and the count of 50 would no
  // longer be certain.
  ASSERT_TRUE(f.clock->wait_for_timers(2));
  token.cancel();
  f.clock->advance(100ms);
  // The handle is a parameter and not a capture, so it lives in the coroutine's frame and does not
  // depend on the lambda object.
  auto joined = [](platform::async::JoinHandle<ImportRunSummary> handle) -> Task<ImportRunSummary> {
    auto outcome = co_await handle;
    co_return outcome.value();
  };
  const ImportRunSummary summary = f.runtime.block_on(joined(std::move(running))).value();
  EXPECT_EQ(f.writer->sizes, (std::vector<std::size_t>{25, 25}));
  EXPECT_EQ(summary, (ImportRunSummary{ImportRunOutcome::cancelled, std::nullopt, 50, 50, 0, 0, 0}));
}

TEST(ImportRunner, ProgressIsHeldBackWithinTheInterval) {
  RunFixture f;
  f.writer->delay = 100ms;
  auto running = f.runtime.spawn(
      run_import_items(items(100), f.writer, ImportConflictMode::overwrite, f.sink, options(25, 1), {}));
  // Chunks end at 100, 200, 300 and 400 ms: only the third is at least 250 ms
  // after the start; the fourth falls within 250 ms of it and waits for the finish.
  for (int chunk = 0; chunk < 4; ++chunk) {
    // With a concurrency of 1 there is one write to wait for. Advancing before its timer exists
    // would spend the 100 ms on nothing and shift the chunk's end.
    ASSERT_TRUE(f.clock->wait_for_timers(1));
    f.clock->advance(100ms);
  }
  auto joined = [](platform::async::JoinHandle<ImportRunSummary> handle) -> Task<ImportRunSummary> {
    auto outcome = co_await handle;
    co_return outcome.value();
  };
  const ImportRunSummary summary = f.runtime.block_on(joined(std::move(running))).value();
  EXPECT_EQ(summary.written, 100U);
  ASSERT_EQ(f.sink->reports.size(), 2U);
  EXPECT_EQ(f.sink->reports[0].processed, 75U);
  EXPECT_EQ(f.sink->reports[1].processed, 100U);
}

// A run cut off at any moment has handed the writer no more items than the
// last bound it gave, and the bound runs ahead by a few rounds of chunks but
// never past the items the run has at hand.
TEST(ImportRunner, ItemsGoToTheWriterOnlyWithinTheBoundGivenBefore) {
  struct Case {
    std::vector<std::size_t> pages;
    std::uint64_t chunk;
    std::uint64_t concurrency;
    std::vector<std::uint64_t> bounds;  // when the pages' timing cannot change them
  };
  const Case cases[] = {
      // Ahead by two rounds of 2 x 25; the last bound is the whole list.
      {{130}, 25, 2, {100, 130}},
      {{10}, 25, 8, {10}},
      // Pages of a table, read while chunks go out: never past what was read.
      {{30, 30, 30}, 10, 1, {}},
  };
  for (const Case& c : cases) {
    RunFixture f;
    // Changed under the writer's mutex by on_start, and read by the test once the run has ended.
    std::uint64_t started = 0;
    std::vector<std::uint64_t> over;  // items out beyond the bound given
    f.writer->on_start = [&](std::size_t size) {
      started += size;
      // Taken while the writer's mutex is held, so the order is writer, then sink. Code that took
      // them the other way round could deadlock.
      std::lock_guard lock(f.sink->mutex);
      if (f.sink->bounds.empty() || started > f.sink->bounds.back()) over.push_back(started);
    };
    // With room for one page, the feeder has to run alongside the import. How many pages are at
    // hand when a bound is given thus depends on timing, which is why the case of three pages
    // lists no bounds.
    auto [pages, source] = platform::async::bounded_channel<PageOutcome>(1);
    auto feed = [](platform::async::BoundedSender<PageOutcome> out, std::vector<std::size_t> sizes) -> Task<void> {
      for (std::size_t size : sizes) {
        auto sending = out.send(SourcePage{items(size), 0});
        (void)co_await std::move(sending);
      }
    };
    auto feeding = f.runtime.spawn(feed(std::move(pages), c.pages));
    const ImportRunSummary summary =
        f.runtime
            .block_on(run_import_stream(std::move(source), f.writer, ImportConflictMode::overwrite, f.sink,
                                        options(c.chunk, c.concurrency), {}))
            .value();
    // The streamed front() is evaluated only when the expectation fails, so it does not touch an
    // empty vector.
    EXPECT_TRUE(over.empty()) << over.front();
    EXPECT_EQ(summary.written, started);
    if (!c.bounds.empty()) {
      EXPECT_EQ(f.sink->bounds, c.bounds) << c.pages.size();
    }
    EXPECT_TRUE(std::ranges::is_sorted(f.sink->bounds));
    // At each start the items out were within the bound; here the last bound is within the items
    // out. Together they make the two equal at the end, as with 130 in the first case.
    EXPECT_LE(f.sink->bounds.back(), started);
    // Ends a feeder that would still be waiting to send if the run had stopped before reading all
    // pages.
    feeding.abort();
  }
}

}  // namespace
