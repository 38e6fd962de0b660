/*
 * Follows a script while it runs, storing each statement's rows as a result and keeping the run's
 * status up to date. ConsoleObserver opens a statement, hands out a CaptureSink that fills the
 * observer's capture_, and takes that capture back when the statement finishes to build the final
 * entry. Status edits happen under the record's status_mutex and the result-to-tab map under
 * state_mutex. Updates leave through a Pacer, which spaces them by the run update interval and
 * goes silent once closed or after the final status.
 */
#include "corvabel_lib/service/dsql_session_manager/observer.hpp"

#include <utility>

#include <corvabel/dsql/script/statement.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>
#include <platform/base/log.hpp>

#include "corvabel_lib/service/dsql_session_manager/catalog.hpp"
#include "corvabel_lib/service/dsql_session_manager/errors.hpp"
#include "corvabel_lib/service/dsql_session_manager/results.hpp"

namespace corvabel_lib::service::dsql_session_manager::observer {
namespace {

namespace proto = corvabel::protocol::dsql;
namespace log = platform::base::log;
using std::chrono::nanoseconds;

constexpr std::string_view kStoreFailure = "Could not store the result: {}";

std::string store_failure(const corvabel::sql_results::SqlResultError& error) {
  return fmt::format(fmt::runtime(kStoreFailure), error.message());
}

// The coroutine owns a shared_ptr, so the Pacer outlives the sleep even when everyone else has
// dropped it.
platform::async::Task<void> pacer_timer(std::shared_ptr<Pacer> pacer, nanoseconds delay, void (Pacer::*fire)()) {
  co_await platform::async::sleep(std::chrono::duration_cast<platform::async::Duration>(delay));
  ((*pacer).*fire)();
}

// Added to the rest of the interval when a timer is armed. With a 100 ms interval and 30 ms
// elapsed, the timer sleeps 70 + 20 = 90 ms.
constexpr nanoseconds kHeldBackGrace = std::chrono::milliseconds(20);

// A negative span gives 0, because the cast to unsigned would turn it into a huge number.
// Fractions are dropped, so 1.9 ms reads as 1.
std::uint64_t elapsed_ms(nanoseconds elapsed) {
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

// The record reaches its pacer through record->pacer, so the pacer points back weakly to avoid a
// cycle. last_emit_ reads clock_, which must therefore be declared earlier in the class. Starting
// it at the current time makes the first interval count from construction.
Pacer::Pacer(const Inner& inner, std::weak_ptr<RunRecord> record)
    : environment_(inner.environment),
      clock_(inner.clock),
      interval_(inner.settings.run_update_interval),
      record_(std::move(record)),
      last_emit_(clock_->monotonic()) {}

// Call with mutex_ held; holding it through the send keeps updates in the order they were taken.
// When there is nothing to send, last_emit_ stays put, so an empty attempt doesn't use up the
// slot.
void Pacer::send_changes_locked() {
  const std::shared_ptr<RunRecord> record = record_.lock();
  if (!record) return;
  DsqlRunStatus changes = record->take_changes();
  // The header alone changes only with a statement, or in the final status.
  if (changes.statements.empty()) return;
  last_emit_ = clock_->monotonic();
  environment_->emit_run_changes(changes);
}

// Skips the interval check but still moves last_emit_ when something goes out, so the next paced
// update waits a full interval after this one.
void Pacer::emit_now() {
  auto guard = lock(mutex_);
  if (!closed_) send_changes_locked();
}

void Pacer::emit() {
  auto guard = lock(mutex_);
  emit_locked();
}

// Sends at once when the interval has passed, otherwise leaves the changes in the record for a
// timer. With a 100 ms interval, a call after 30 ms arms a timer for the remaining 70 ms, and a
// call after exactly 100 ms sends.
void Pacer::emit_locked() {
  if (closed_) return;
  const nanoseconds since = clock_->monotonic() - last_emit_;
  if (since < interval_) {
    // One pending timer is enough, because it sends whatever has gathered in the record by the
    // time it fires.
    if (!timer_pending_) arm_locked(interval_ - since);
    return;
  }
  send_changes_locked();
}

void Pacer::arm_locked(nanoseconds wait) {
  timer_pending_ = true;
  // A little past the slot: rows that arrive when it opens go out first,
  // with what the timer would have sent.
  auto timer = platform::async::spawn(pacer_timer(shared_from_this(), wait + kHeldBackGrace, &Pacer::timer_fired));
  // Nothing cancels the timer. If the pacer closes first, the timer still wakes, and emit_locked()
  // returns on closed_.
  timer.detach();
}

void Pacer::timer_fired() {
  auto guard = lock(mutex_);
  // Must be cleared before emit_locked(), which would otherwise see a pending timer and not arm a
  // new one for changes that still have to wait.
  timer_pending_ = false;
  // When an update went out since the timer was set (rows or notices that
  // came when the slot opened, a first window), what is held back waits for
  // the interval after that one.
  emit_locked();
}

void Pacer::close() {
  auto guard = lock(mutex_);
  closed_ = true;
}

// Closing and sending under one lock means no paced update can follow the final one. Unlike the
// other paths, this one doesn't check closed_ first and sends even when no statement changed.
void Pacer::emit_final(const DsqlRunStatus& changes) {
  auto guard = lock(mutex_);
  closed_ = true;
  last_emit_ = clock_->monotonic();
  environment_->emit_run_changes(changes);
}

// Makes the rows gathered so far readable: the builder's partial batch is appended, then the
// writer is flushed. Without a builder or writer it succeeds but leaves published false, as does
// any failure.
std::expected<void, std::string> Capture::publish() {
  if (!builder || !writer) return {};
  auto batch = builder->finish_batch();
  if (!batch) return std::unexpected(batch.error().to_string());
  if (*batch) {
    if (auto appended = writer->append(**batch); !appended) return std::unexpected(store_failure(appended.error()));
  }
  // Runs even when the builder had no batch left, since row() may have appended full batches since
  // the last flush.
  if (auto flushed = writer->flush(); !flushed) return std::unexpected(store_failure(flushed.error()));
  published = true;
  return {};
}

// Puts an interim result into the statement's entry. The two false values sit where
// statement_finished() later puts true and the sortable flag. An unknown index or a missing writer
// changes nothing.
void Context::running_summary(std::size_t index, const Capture& capture) const {
  auto guard = lock(record->status_mutex);
  if (index < record->status.statements.size() && capture.writer) {
    record->status.statements[index].result =
        proto::DsqlResultSummary{capture.writer->id(), capture.columns, capture.writer->rows_written(), false, false};
    record->mark_changed_locked(index);
  }
}

void Context::progress(std::size_t index, const Capture& capture) const {
  running_summary(index, capture);
  emit();
}

void Context::progress_now(std::size_t index, const Capture& capture) const {
  running_summary(index, capture);
  record->pacer->emit_now();
}

void Context::forget_result(const std::string& result_id) const {
  auto guard = lock(inner->state_mutex);
  inner->state.result_tabs.erase(result_id);
}

// last_progress_ reads the clock through inner before context_ takes inner over, so last_progress_
// must be declared before context_ in the class.
ConsoleObserver::ConsoleObserver(std::shared_ptr<Inner> inner, std::shared_ptr<RunRecord> record, TabSession session,
                                 std::string script, std::optional<std::string> role,
                                 corvabel::dsql::decode::DomainMap domains)
    : script_(std::move(script)),
      role_(std::move(role)),
      last_progress_(inner->clock->monotonic()),
      context_{std::move(inner), std::move(record), std::move(domains)},
      session_(std::move(session)) {}

void ConsoleObserver::statement_started(const corvabel::dsql::script::Statement& statement) {
  capture_ = Capture{};  // an unfinished writer of an earlier statement removes its files
  statement_start_ = context_.inner->clock->monotonic();
  last_progress_ = *statement_start_;
  // Read once per statement, so its sink decodes with the format in force when the statement
  // started.
  session_format_ = session_.session_format();
  {
    auto guard = lock(context_.record->status_mutex);
    auto& statements = context_.record->status.statements;
    if (statement.index < statements.size()) {
      statements[statement.index].state = proto::DsqlStatementState::running;
      context_.record->mark_changed_locked(statement.index);
    }
    context_.record->status.session_state = session_.state();
  }
  context_.emit();
}

std::unique_ptr<corvabel::dsql::RowSink> ConsoleObserver::row_sink(const corvabel::dsql::script::Statement& statement) {
  return std::make_unique<CaptureSink>(context_, capture_, session_format_, last_progress_, statement.index);
}

// Closes the statement in a fixed order: settle the stored result, turn a storage failure into a
// statement error, note a submitted job, then write the whole entry under one lock so that no
// half-filled entry is seen.
void ConsoleObserver::statement_finished(const corvabel::dsql::script::Statement& statement,
                                         const corvabel::dsql::session::StatementReport& report) {
  // Leaves an empty capture behind, so nothing of this statement reaches the next one.
  Capture capture = std::exchange(capture_, Capture{});
  std::optional<std::uint64_t> elapsed;
  if (const auto started = std::exchange(statement_start_, std::nullopt))
    elapsed = elapsed_ms(context_.inner->clock->monotonic() - *started);

  proto::DsqlStatementState state = report.state;
  std::optional<proto::DsqlStatementError> error;
  if (report.error) error = errors::statement_error(*report.error, script_, report.script_offset, role_);

  std::optional<proto::DsqlResultSummary> summary;
  if (capture.writer) {
    std::unique_ptr<corvabel::sql_results::writer::ResultWriter> taken = std::move(capture.writer);
    corvabel::sql_results::writer::ResultWriter& writer = *taken;
    // Copied first, because both finish() and abort() consume the writer while the id is still
    // needed afterwards.
    const std::string id = writer.id();
    // A result is kept only if the statement succeeded and every row was stored. Otherwise its tab
    // entry is removed and the writer aborted.
    if (state == proto::DsqlStatementState::succeeded && !capture.failure) {
      auto finished = std::move(writer).finish();
      if (!finished) {
        context_.forget_result(id);
        capture.failure = store_failure(finished.error());
      } else {
        bool sortable = false;
        if (auto support = context_.inner->results.sort_support(id)) {
          for (const auto& column : *support) sortable = sortable || column.sortable;
        }
        summary = proto::DsqlResultSummary{id, capture.columns, finished->row_count, true, sortable};
      }
    } else {
      context_.forget_result(id);
      (void)std::move(writer).abort();
    }
  }
  // A statement that succeeded but whose rows couldn't be stored is shown as failed. One that
  // failed by itself keeps its own error.
  if (capture.failure && state == proto::DsqlStatementState::succeeded) {
    proto::DsqlStatementError failure;
    failure.kind = proto::DsqlErrorKind::internal;
    failure.message = *capture.failure;
    error = std::move(failure);
    state = proto::DsqlStatementState::failed;
  }

  std::optional<proto::DsqlJobStatus> job;
  if (capture.job_id) {
    auto created = catalog::created_index(statement.text);
    catalog::JobMemo memo;
    if (created) {
      memo.object_name = created->first;
      memo.schema = created->second;
    }
    {
      // The memo is stored under connection and job id even when no index name was found in the
      // text; its name and schema then stay at their defaults.
      auto guard = lock(context_.inner->state_mutex);
      context_.inner->state.job_memos[{context_.record->connection_id, *capture.job_id}] = memo;
    }
    job = proto::DsqlJobStatus{*capture.job_id, proto::DsqlJobState::submitted, memo.object_name, std::nullopt,
                               std::nullopt,    context_.inner->now()};
  }

  {
    auto guard = lock(context_.record->status_mutex);
    context_.record->status.session_state = report.session_state;
    auto& statements = context_.record->status.statements;
    if (report.index < statements.size()) {
      proto::DsqlStatementResult& entry = statements[report.index];
      entry.state = state;
      entry.command_tag = report.outcome ? report.outcome->command_tag : std::nullopt;
      entry.rows_affected = report.outcome ? report.outcome->rows_affected : std::nullopt;
      entry.result = std::move(summary);
      context_.record->settle_notices_locked(report.index, report.notices, report.notices_omitted);
      entry.error = std::move(error);
      entry.elapsed_ms = elapsed;
      entry.commit_status = report.commit_status;
      entry.job = std::move(job);
      context_.record->mark_changed_locked(report.index);
    }
  }
  // Runs after status_mutex is released, as in the other callbacks.
  context_.emit();
}

// Every failure is logged, but the first one is kept for the user.
void CaptureSink::fail(std::string message) {
  log::warn(kObserverLogTarget, "Storing a DSQL result failed: {}", message);
  if (!capture_.failure) capture_.failure = std::move(message);
}

bool CaptureSink::append(const platform::arrow::RecordBatch& batch) {
  if (auto appended = capture_.writer->append(batch); !appended) {
    fail(store_failure(appended.error()));
    return false;
  }
  return true;
}

void CaptureSink::columns(std::span<const corvabel::dsql::decode::ColumnSpec> columns) {
  if (capture_.failure) return;
  if (capture_.writer) {
    // A statement keeps only its last result set.
    std::unique_ptr<corvabel::sql_results::writer::ResultWriter> earlier = std::move(capture_.writer);
    context_.forget_result(earlier->id());
    (void)std::move(*earlier).abort();
  }
  corvabel::dsql::decode::arrow::ColumnarBatchBuilder builder(columns, context_.domains, format_);
  auto writer = context_.inner->results.create_writer("dsql", builder.schema());
  if (!writer) {
    // The old builder belongs to the previous result set, whose writer is already gone.
    capture_.builder.reset();
    fail(store_failure(writer.error()));
    return;
  }
  {
    auto guard = lock(context_.inner->state_mutex);
    context_.inner->state.result_tabs[writer->id()] = context_.record->tab_id;
  }
  capture_.columns = results::result_columns(*builder.schema());
  // A result counts as a job answer when it has exactly one column and that column is named
  // job_id.
  capture_.job_result = capture_.columns.size() == 1 && capture_.columns.front().name == "job_id";
  capture_.builder.emplace(std::move(builder));
  capture_.writer = std::make_unique<corvabel::sql_results::writer::ResultWriter>(std::move(*writer));
  // Resetting these two gives the new result set its own unpaced first window.
  capture_.published = false;
  capture_.rows_seen = 0;
}

// Returns true once storing has failed and false otherwise. Rows that come before any columns()
// call are dropped.
bool CaptureSink::row(std::span<const std::optional<std::string_view>> values) {
  if (capture_.failure) return true;
  if (!capture_.builder || !capture_.writer) return false;
  auto pushed = capture_.builder->push_row(values);
  if (!pushed) {
    fail(pushed.error().to_string());
    return true;
  }
  if (*pushed && !append(**pushed)) return true;
  // Takes the first row whose value is neither null nor empty; later rows don't replace it.
  if (capture_.job_result && !capture_.job_id && !values.empty() && values.front() && !values.front()->empty())
    capture_.job_id = std::string(*values.front());
  ++capture_.rows_seen;
  // A statement's first window of rows goes out as soon as it is stored, not
  // paced: the interval lies between updates, not before a result's first.
  const bool first_window = !capture_.published && capture_.rows_seen >= kFirstWindowRows;
  const nanoseconds now = context_.inner->clock->monotonic();
  // If the interval passes before the first window is full, the rows go out on the paced path.
  // That sets published, so this result then has no unpaced update.
  if (!first_window && now - last_progress_ < context_.inner->settings.run_update_interval) return false;
  last_progress_ = now;
  if (auto published = capture_.publish(); !published) {
    fail(std::move(published.error()));
    return true;
  }
  if (first_window)
    context_.progress_now(index_, capture_);
  else
    context_.progress(index_, capture_);
  return false;
}

void CaptureSink::notice(const corvabel::dsql::DsqlNotice& notice) {
  {
    auto guard = lock(context_.record->status_mutex);
    context_.record->push_notice_locked(index_, notice);
  }
  context_.emit();
}

// Appends the last partial batch without flushing; statement_finished() then finishes the writer.
// A failed append is kept in capture_.failure and fails the statement there.
void CaptureSink::statement_end() {
  if (capture_.failure || !capture_.builder || !capture_.writer) return;
  auto batch = capture_.builder->finish_batch();
  if (!batch) {
    fail(batch.error().to_string());
    return;
  }
  if (*batch) (void)append(**batch);
}

}  // namespace corvabel_lib::service::dsql_session_manager::observer
