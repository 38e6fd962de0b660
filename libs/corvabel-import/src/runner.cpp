/*
 * Drives an import from a stream of source pages to a destination writer, with a bounded number of
 * chunk writes in flight. One coroutine loop owns the queue, the counters and the set of writes:
 * each turn it cuts queued pages into chunks and spawns them, then waits for cancellation, a
 * finished write or another page, whichever comes first. Write tasks only return results, so the
 * counters need no lock. A failure cancels the run's own token, after which the writes in flight
 * are drained and counted before the summary is made. An in-memory list takes the same path as a
 * single page.
 */
#include "corvabel/import/runner.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <utility>

#include <platform/async/join_set.hpp>
#include <platform/async/select.hpp>
#include <platform/async/sleep.hpp>

namespace corvabel::import {

using platform::async::CancellationToken;
using platform::async::Task;

namespace {
namespace import_runner_detail {

using Writes = platform::async::JoinSet<WriteChunkResult>;

constexpr std::string_view kWriteTaskLost = "An import write ended unexpectedly.";
// How far ahead of the items handed to the writer the dispatch bound runs, in
// rounds of `concurrency` chunks: a bound is given once per several chunks,
// not for each.
constexpr std::uint64_t kDispatchRoundsAhead = 2;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

struct RunState {
  ImportProgress counters;
  bool failed = false;
  std::optional<std::string> failure;

  // Only the first failure is kept: writes still in flight when the run stops may fail too, and
  // their messages must not replace the cause.
  void fail(std::string message) {
    if (failed) return;
    failed = true;
    failure = std::move(message);
  }
};

// Everything is taken by value because the spawned task runs on after the fill loop's locals are
// gone.
Task<WriteChunkResult> write_one(std::shared_ptr<const ImportDestinationWriter> writer,
                                 std::vector<NormalizedImportItem> chunk, ImportConflictMode mode,
                                 CancellationToken token) {
  auto writing = writer->write_chunk(std::move(chunk), mode, std::move(token));
  co_return co_await std::move(writing);
}

// The next finished write; waits on `idle` (never cancelled) when none runs.
Task<std::optional<platform::async::JoinResult<WriteChunkResult>>> next_write(Writes* writes,
                                                                                CancellationToken idle) {
  if (writes->empty()) {
    co_await idle.cancelled();
    co_return std::nullopt;
  }
  auto joining = writes->join_next();
  co_return co_await joining;
}

// The source's next element; waits on `idle` while reading is not allowed.
Task<std::optional<PageOutcome>> next_page(const SourcePageStream* source, bool allowed, CancellationToken idle) {
  // The caller passes a null `source` only together with `allowed` false, so this return also
  // guards the dereference below.
  if (!allowed) {
    co_await idle.cancelled();
    co_return std::nullopt;
  }
  auto receiving = source->recv();
  co_return co_await receiving;
}

// Counts come first, then the report, then the failure check, so a chunk that failed in part still
// shows the items it did write. A single failed item is enough to cancel `run`, which stops new
// chunks and further pages.
Task<void> account(RunState& state, ProgressReports& reports, ImportProgressSink& sink,
                   const CancellationToken& run, platform::async::JoinResult<WriteChunkResult> done) {
  if (!done.result) {
    // Only an aborted or broken write task gets here; its items count nowhere.
    run.cancel();
    state.fail(std::string(kWriteTaskLost));
    co_return;
  }
  const WriteChunkResult& result = *done.result;
  ImportProgress& c = state.counters;
  c.processed = sat_add(c.processed, sat_add(result.written, sat_add(result.skipped, result.failed)));
  c.written = sat_add(c.written, result.written);
  c.skipped = sat_add(c.skipped, result.skipped);
  c.failed = sat_add(c.failed, result.failed);
  auto reporting = reports.changed(sink, c);
  co_await std::move(reporting);
  if (result.failed > 0 || result.error) {
    run.cancel();
    state.fail(result.error ? result.error->message : std::string(kItemsFailedToImport));
  }
}

}  // namespace import_runner_detail
}  // namespace

namespace ird = import_runner_detail;

Task<void> ImportProgressSink::on_dispatch(std::uint64_t) { co_return; }

// Zero would break the fill loop: a chunk size of 0 never advances `taken`, and a concurrency of 0
// never lets a write start.
ImportExecutionOptions ImportExecutionOptions::normalized() const {
  ImportExecutionOptions copy = *this;
  copy.chunk_size = std::max<std::uint64_t>(copy.chunk_size, 1);
  copy.concurrency = std::max<std::uint64_t>(copy.concurrency, 1);
  return copy;
}

ProgressReports::ProgressReports(platform::async::Duration interval)
    : interval_(interval), last_report_(platform::async::now()) {}

Task<void> ProgressReports::changed(ImportProgressSink& sink, ImportProgress progress) {
  // A change that comes within `interval_` of the last report is held back, not queued: a later
  // call or `finish` carries newer counters anyway. The clock starts at construction, so the first
  // changes can be held back too.
  pending_ = platform::async::now() - last_report_ < interval_;
  if (pending_) co_return;
  auto delivering = sink.on_progress(progress);
  co_await std::move(delivering);
  // Taken after the delivery, so time spent in a slow sink does not use up the next interval.
  last_report_ = platform::async::now();
}

// Needed once at the end of a run, or the sink could be left with counters older than the summary.
// Nothing is sent when the latest change was already delivered.
Task<void> ProgressReports::finish(ImportProgressSink& sink, ImportProgress progress) {
  if (!pending_) co_return;
  pending_ = false;
  auto delivering = sink.on_progress(progress);
  co_await std::move(delivering);
}

Task<ImportRunSummary> run_import_stream(SourcePageStream source, std::shared_ptr<const ImportDestinationWriter> writer,
                                         ImportConflictMode mode, std::shared_ptr<ImportProgressSink> sink,
                                         ImportExecutionOptions options, CancellationToken token) {
  options = options.normalized();
  // Failures cancel only this child, so `token` still tells at the end whether the caller asked to
  // stop.
  const CancellationToken run = token.child_token();
  const CancellationToken idle;  // never cancelled: a branch that must not win
  ProgressReports reports(options.progress_interval);
  ird::RunState state;
  std::deque<std::vector<NormalizedImportItem>> queue;
  std::vector<NormalizedImportItem> current;
  std::size_t taken = 0;     // items of `current` already in a chunk
  std::uint64_t queued = 0;  // items of the pages in `queue`
  std::optional<SourcePageStream> open_source(std::move(source));
  ird::Writes writes;
  std::uint64_t dispatched = 0;  // items handed to the writer
  std::uint64_t bound = 0;       // the last dispatch bound given to the sink
  // With chunks of 25 and a concurrency of 4 this is 200. Given 1000 items at hand, the sink hears
  // a bound of 200 before the first chunk and 400 before the ninth, one call per eight chunks.
  const std::uint64_t ahead =
      ird::sat_mul(ird::sat_mul(options.chunk_size, options.concurrency), ird::kDispatchRoundsAhead);

  while (true) {
    // Fill.
    while (!run.is_cancelled() && writes.size() < options.concurrency) {
      // Chunks do not span pages: a page of 60 items with a chunk size of 25 goes out as 25, 25
      // and 10.
      if (taken >= current.size()) {
        if (queue.empty()) break;
        current = std::move(queue.front());
        queue.pop_front();
        queued -= current.size();
        taken = 0;
      }
      const std::size_t count = std::min<std::uint64_t>(options.chunk_size, current.size() - taken);
      if (dispatched + count > bound) {
        // Given before the chunk goes out, never beyond the items at hand.
        const std::uint64_t at_hand = ird::sat_add(current.size() - taken, queued);
        bound = dispatched + std::max<std::uint64_t>(count, std::min(at_hand, ahead));
        auto reserving = sink->on_dispatch(bound);
        co_await std::move(reserving);
        // The run may have been cancelled while the sink was awaited; the chunk is not cut then,
        // and its items are dropped below uncounted.
        if (run.is_cancelled()) break;
      }
      dispatched += count;
      const auto first = current.begin() + static_cast<std::ptrdiff_t>(taken);
      // Moving leaves hollow items behind in `current`, so its size stays valid and `taken` is
      // what keeps them from being sent again.
      std::vector<NormalizedImportItem> chunk(std::make_move_iterator(first),
                                              std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
      taken += count;
      writes.spawn(ird::write_one(writer, std::move(chunk), mode, run));
    }
    if (run.is_cancelled()) {
      // Pages not yet delivered are never read; items not in a chunk count nowhere.
      open_source.reset();
      queue.clear();
      queued = 0;
      current.clear();
      taken = 0;
      break;
    }
    // No items can be left here: with no write running and a concurrency of at least 1, the fill
    // loop stopped only because the queue and `current` were used up.
    if (!open_source && writes.empty()) break;

    // A full queue pauses reading, which bounds the pages held in memory while the writer is
    // slower than the source.
    const bool may_read = open_source.has_value() && queue.size() < kMaxQueuedPages;
    auto cancelled = run.cancelled();
    auto finishing = ird::next_write(&writes, idle);
    auto reading = ird::next_page(open_source ? &*open_source : nullptr, may_read, idle);
    auto race = platform::async::select(std::move(cancelled), std::move(finishing), std::move(reading));
    // The index follows the argument order. Index 0, cancellation, has no branch below because the
    // check after the next fill ends the loop.
    auto won = co_await std::move(race);
    if (won.index() == 1) {
      auto& done = std::get<1>(won);
      if (done) {
        auto accounting = ird::account(state, reports, *sink, run, std::move(*done));
        co_await std::move(accounting);
      }
    } else if (won.index() == 2) {
      auto& element = std::get<2>(won);
      if (!element) {
        open_source.reset();
      } else if (!*element) {
        run.cancel();
        state.fail(std::move(element->error().message));
      } else {
        SourcePage& page = **element;
        // Invalid items never reach the writer, so they are counted as processed here and not in
        // `account`.
        if (page.invalid_items > 0) {
          state.counters.invalid = ird::sat_add(state.counters.invalid, page.invalid_items);
          state.counters.processed = ird::sat_add(state.counters.processed, page.invalid_items);
          auto reporting = reports.changed(*sink, state.counters);
          co_await std::move(reporting);
        }
        // An empty page must stay out of the queue: the fill loop would take it as `current` and
        // spawn a write of no items.
        if (!page.items.empty()) {
          queued = ird::sat_add(queued, page.items.size());
          queue.push_back(std::move(page.items));
        }
      }
    }
  }

  // Drain: the writes in flight finish and count; nothing new starts.
  while (!writes.empty()) {
    auto joining = writes.join_next();
    auto done = co_await joining;
    if (!done) break;
    auto accounting = ird::account(state, reports, *sink, run, std::move(*done));
    co_await std::move(accounting);
  }

  ImportRunSummary summary;
  // Failure outranks cancellation when both happened. With neither, the summary keeps its default
  // outcome.
  if (state.failed) {
    summary.outcome = ImportRunOutcome::failed;
    summary.error_message = state.failure;
  } else if (token.is_cancelled()) {
    summary.outcome = ImportRunOutcome::cancelled;
  }
  auto finishing = reports.finish(*sink, state.counters);
  co_await std::move(finishing);
  summary.processed = state.counters.processed;
  summary.written = state.counters.written;
  summary.skipped = state.counters.skipped;
  summary.failed = state.counters.failed;
  summary.invalid = state.counters.invalid;
  co_return summary;
}

Task<ImportRunSummary> run_import_items(std::vector<NormalizedImportItem> items,
                                        std::shared_ptr<const ImportDestinationWriter> writer, ImportConflictMode mode,
                                        std::shared_ptr<ImportProgressSink> sink, ImportExecutionOptions options,
                                        CancellationToken token) {
  // An empty `items` gives a page that is never queued, so the run ends without a write and with
  // zero counters.
  auto [pages, source] = platform::async::channel<PageOutcome>();
  (void)pages.send(SourcePage{std::move(items), 0});
  {
    auto sender = std::move(pages);  // the source ends after its one page
  }
  auto running = run_import_stream(std::move(source), std::move(writer), mode, std::move(sink), options,
                                   std::move(token));
  co_return co_await std::move(running);
}

}  // namespace corvabel::import
