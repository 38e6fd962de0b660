#pragma once

// The observer of one script run: it keeps the run's status current per
// statement, writes each result set into the result store while it streams
// (rows are readable after each flush, at most one per interval), records
// the job of an asynchronous index build, and sends the status to the front
// end at most once per interval, but for a result's first window of rows,
// which goes out as soon as it is stored; notices join the status as they
// arrive. An update held back by the interval is not lost: one timer sends
// the latest status when the interval has passed. All
// calls come from the run's task (the row sink from the statement's own task
// while the run waits for it).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <corvabel/dsql/decode/arrow/columnar_batch_builder.hpp>
#include <corvabel/dsql/decode/domain_map.hpp>
#include <corvabel/dsql/decode/session_format.hpp>
#include <corvabel/dsql/session/run.hpp>
#include <corvabel/dsql/session/tab.hpp>
#include <corvabel/sql_results/writer/result_writer.hpp>

#include "corvabel_lib/service/dsql_session_manager/manager.hpp"

namespace corvabel_lib::service::dsql_session_manager::observer {

inline constexpr std::string_view kObserverLogTarget = "corvabel_lib::service::dsql_session_manager::observer";

// The rows of a result's first window (what the console reads first): once
// a statement has stored that many, they go out at once.
inline constexpr std::uint64_t kFirstWindowRows = 200;

// When the run's last update went out, and the one pending timer. Shared by
// the observer, the timer and finish_run; every update is sent under the
// lock, so a timer can never send an older status after the final one.
class Pacer : public std::enable_shared_from_this<Pacer> {
 public:
  Pacer(const Inner& inner, std::weak_ptr<RunRecord> record);
  // Sends what changed unless less than the interval passed since the last
  // update; then a timer sends it once the interval is over.
  void emit();
  // Sends what changed at once; the interval then counts from it.
  void emit_now();
  // Sends no paced update from now on; one being sent is out when it returns.
  void close();
  // The final update, the run's final header with the statements changed
  // since the last update (the window holds the others): sent at once;
  // nothing is sent after it.
  void emit_final(const DsqlRunStatus& changes);

 private:
  // Sends what changed, if the run is still there.
  void send_changes_locked();
  // `emit` under the lock.
  void emit_locked();
  // Sets the one timer to send what is held back after `wait`.
  void arm_locked(std::chrono::nanoseconds wait);
  void timer_fired();

  // Not the manager itself: the manager's registry holds the record, which
  // holds this.
  std::shared_ptr<DsqlEnvironment> environment_;
  std::shared_ptr<const Clock> clock_;
  std::chrono::nanoseconds interval_;
  std::weak_ptr<RunRecord> record_;
  std::mutex mutex_;
  std::chrono::nanoseconds last_emit_;  // the manager clock's monotonic reading
  bool timer_pending_ = false;
  bool closed_ = false;
};

// The current statement's capture.
struct Capture {
  std::unique_ptr<corvabel::sql_results::writer::ResultWriter> writer;  // none before the first result set
  std::vector<corvabel::protocol::dsql::DsqlResultColumn> columns;
  std::optional<corvabel::dsql::decode::arrow::ColumnarBatchBuilder> builder;
  std::optional<std::string> job_id;
  std::optional<std::string> failure;  // the first capture failure; nothing more is captured
  bool job_result = false;             // one column named "job_id"
  bool published = false;              // rows were made readable at least once
  std::uint64_t rows_seen = 0;         // rows of the current result set

  // Closes the builder's open batch, appends it and flushes the writer.
  [[nodiscard]] std::expected<void, std::string> publish();
};

struct Context {
  std::shared_ptr<Inner> inner;
  std::shared_ptr<RunRecord> record;
  corvabel::dsql::decode::DomainMap domains;

  void emit() const { record->pacer->emit(); }
  // A running summary of the statement's stored rows, then emit.
  void progress(std::size_t index, const Capture& capture) const;
  // The same, sent at once.
  void progress_now(std::size_t index, const Capture& capture) const;
  void running_summary(std::size_t index, const Capture& capture) const;
  void forget_result(const std::string& result_id) const;
};

class ConsoleObserver final : public corvabel::dsql::session::RunObserver {
 public:
  ConsoleObserver(std::shared_ptr<Inner> inner, std::shared_ptr<RunRecord> record, TabSession session,
                  std::string script, std::optional<std::string> role, corvabel::dsql::decode::DomainMap domains);

  void statement_started(const corvabel::dsql::script::Statement& statement) override;
  std::unique_ptr<corvabel::dsql::RowSink> row_sink(const corvabel::dsql::script::Statement& statement) override;
  void statement_finished(const corvabel::dsql::script::Statement& statement,
                          const corvabel::dsql::session::StatementReport& report) override;

 private:
  Capture capture_;
  std::string script_;
  std::optional<std::string> role_;
  corvabel::dsql::decode::SessionFormat session_format_;
  std::chrono::nanoseconds last_progress_{0};
  std::optional<std::chrono::nanoseconds> statement_start_;
  Context context_;
  TabSession session_;
};

// The row sink of one statement; borrows from its observer.
class CaptureSink final : public corvabel::dsql::RowSink {
 public:
  CaptureSink(const Context& context, Capture& capture, const corvabel::dsql::decode::SessionFormat& format,
              std::chrono::nanoseconds& last_progress, std::size_t index)
      : context_(context), capture_(capture), format_(format), last_progress_(last_progress), index_(index) {}

  void columns(std::span<const corvabel::dsql::decode::ColumnSpec> columns) override;
  bool row(std::span<const std::optional<std::string_view>> values) override;
  void statement_end() override;
  // The notice joins the statement's status at once, sent paced like rows.
  void notice(const corvabel::dsql::DsqlNotice& notice) override;
  // Logs the failure and keeps the first one.
  void fail(std::string message);

 private:
  // Appends the builder's finished batch; false (failed) on a writer error.
  bool append(const platform::arrow::RecordBatch& batch);

  const Context& context_;
  Capture& capture_;
  const corvabel::dsql::decode::SessionFormat& format_;
  std::chrono::nanoseconds& last_progress_;
  std::size_t index_;
};

}  // namespace corvabel_lib::service::dsql_session_manager::observer
