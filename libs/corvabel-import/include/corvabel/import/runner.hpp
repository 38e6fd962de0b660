#pragma once

// One import once its source is open and its writer exists: pages of items
// are cut into chunks, at most `concurrency` chunk writes are in flight, the
// counters are kept and reported no more often than an interval, and a
// cancellation lets the writes in flight finish and count. Knows nothing of
// jobs, the store or events.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <corvabel/import/preflight.hpp>
#include <corvabel/import/writer.hpp>
#include <platform/async/cancellation_token.hpp>
#include <platform/async/channel.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/task.hpp>

namespace corvabel::import {

// Pages read ahead of the chunking at most.
inline constexpr std::size_t kMaxQueuedPages = 8;
inline constexpr std::string_view kItemsFailedToImport = "One or more items failed to import.";

// Items of one source page that passed the destination's key checks, and how
// many the source dropped for failing them.
struct SourcePage {
  std::vector<NormalizedImportItem> items;
  std::uint64_t invalid_items = 0;
};

using PageOutcome = std::expected<SourcePage, ImportError>;
// The source: pages (or one error) until its senders are gone.
using SourcePageStream = platform::async::Receiver<PageOutcome>;

struct ImportExecutionOptions {
  std::uint64_t chunk_size = 25;
  std::uint64_t concurrency = 8;
  platform::async::Duration progress_interval = std::chrono::milliseconds(250);

  // Zero chunk size or concurrency counts as 1.
  [[nodiscard]] ImportExecutionOptions normalized() const;
};

struct ImportProgress {
  std::uint64_t processed = 0;  // written + skipped + failed + invalid
  std::uint64_t written = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::uint64_t invalid = 0;
  friend bool operator==(const ImportProgress&, const ImportProgress&) = default;
};

// Where a run reports; the run awaits each report and never learns whether
// it was delivered.
class ImportProgressSink {
 public:
  virtual ~ImportProgressSink() = default;
  [[nodiscard]] virtual platform::async::Task<void> on_progress(ImportProgress progress) = 0;
  // Before the run hands items to the writer beyond the last bound it gave:
  // until the next call, at most `bound` items in all are handed over. A
  // sink that keeps it where a later start reads it (before it returns) lets
  // a run cut off without a word say how many items may have been written
  // beyond those it counted. Nothing by default.
  [[nodiscard]] virtual platform::async::Task<void> on_dispatch(std::uint64_t bound);
};

// At most one delivered report per interval, on the runtime's clock. A change
// held back goes out with the next change after the interval, or at finish.
class ProgressReports {
 public:
  explicit ProgressReports(platform::async::Duration interval);
  [[nodiscard]] platform::async::Task<void> changed(ImportProgressSink& sink, ImportProgress progress);
  [[nodiscard]] platform::async::Task<void> finish(ImportProgressSink& sink, ImportProgress progress);

 private:
  platform::async::Duration interval_;
  platform::async::TimePoint last_report_;
  bool pending_ = false;
};

enum class ImportRunOutcome : std::uint8_t { completed, cancelled, failed };

struct ImportRunSummary {
  ImportRunOutcome outcome = ImportRunOutcome::completed;
  std::optional<std::string> error_message;  // the first failure's, only when failed
  std::uint64_t processed = 0;
  std::uint64_t written = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::uint64_t invalid = 0;
  friend bool operator==(const ImportRunSummary&, const ImportRunSummary&) = default;
};

// Never fails as a call: every failure is in the summary. `token` is only
// read; the run works under a child of it, which a failure cancels.
[[nodiscard]] platform::async::Task<ImportRunSummary> run_import_stream(
    SourcePageStream source, std::shared_ptr<const ImportDestinationWriter> writer, ImportConflictMode mode,
    std::shared_ptr<ImportProgressSink> sink, ImportExecutionOptions options,
    platform::async::CancellationToken token);

// The list as a source of one page.
[[nodiscard]] platform::async::Task<ImportRunSummary> run_import_items(
    std::vector<NormalizedImportItem> items, std::shared_ptr<const ImportDestinationWriter> writer,
    ImportConflictMode mode, std::shared_ptr<ImportProgressSink> sink, ImportExecutionOptions options,
    platform::async::CancellationToken token);

}  // namespace corvabel::import
