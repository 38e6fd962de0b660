#pragma once

// The Athena editor's back end: starting a query against one stored Athena
// table, the client that sends the editor's Athena requests (each one in the
// AWS call ledger), the in-memory registry of the queries this process
// started, and the column list of a stored table.
//
// Failures are plain message texts: that is what the Athena commands answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <corvabel/aws_tracing/error_context.hpp>
#include <corvabel/protocol/app_state.hpp>
#include <corvabel/protocol/athena.hpp>
#include <platform/arrow/array.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/athena/athena_client.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/aws_call_ledger.hpp"
#include "corvabel_lib/service/logging.hpp"
#include "corvabel_lib/service/snapshot_sql.hpp"

namespace corvabel_lib::service::athena_query_service {

using corvabel::aws_tracing::AwsErrorContext;
using corvabel::protocol::app::AthenaTable;
using corvabel::protocol::athena::AthenaQueryResult;
using corvabel::protocol::athena::AthenaQueryStatus;
using corvabel::protocol::athena::CancelAthenaQueryRequest;
using corvabel::protocol::athena::GetAthenaQueryStatusRequest;
using corvabel::protocol::athena::StartAthenaQueryRequest;
using corvabel::protocol::athena::StartAthenaQueryResponse;

// ---- Records --------------------------------------------------------------------------

// What the start checks hand to the query client: copies of the request's
// values, the SQL as the user wrote it and the text sent to Athena.
struct AthenaValidatedStart {
  std::string profile_name;
  std::string region;
  std::string account_id;
  std::string catalog_name;
  std::string database_name;
  std::string table_name;
  std::string table_id;
  std::string sql;
  std::string submitted_sql;
  std::optional<std::string> workgroup;
  std::optional<std::string> output_location;
  std::optional<std::string> client_request_token;
  std::optional<std::string> flow_id;
  std::optional<std::string> tab_id;
};

// One GetQueryExecution answer, as every later step reads it.
struct AthenaQueryExecutionSnapshot {
  std::string query_execution_id;                  // the answer's, else the one asked for
  std::optional<std::string> athena_state;         // "QUEUED", ... or as sent
  std::optional<std::string> state_change_reason;  // not redacted yet
  std::optional<std::int64_t> bytes_scanned;
  std::optional<std::string> statement_type;
  std::optional<std::string> output_location;
  friend bool operator==(const AthenaQueryExecutionSnapshot&, const AthenaQueryExecutionSnapshot&) = default;
};

// One GetQueryResults answer.
struct AthenaQueryResultPage {
  std::optional<std::int64_t> update_count;
  std::vector<std::string> column_labels;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::optional<std::string> next_token;
  friend bool operator==(const AthenaQueryResultPage&, const AthenaQueryResultPage&) = default;
};

// The log part that goes with a terminal status.
struct AthenaTerminalLogDetails {
  std::optional<std::uint64_t> row_count;
  std::optional<std::uint64_t> row_limit;
  std::optional<std::vector<std::string>> columns;
  std::optional<logging::ErrorDetails> error;
  std::optional<bool> truncated;
  logging::LogLevel level = logging::LogLevel::info;
};

[[nodiscard]] AthenaQueryExecutionSnapshot execution_snapshot_from_aws(
    const platform::aws::athena::QueryExecution& execution, std::string_view requested_id);
[[nodiscard]] AthenaQueryResultPage result_page_from_aws(const platform::aws::athena::GetQueryResultsResponse& answer);
// The label when it is not blank, else the name when it is not blank, else
// "column_{position + 1}".
[[nodiscard]] std::string column_label_from_aws(const platform::aws::athena::ColumnInfo& column, std::size_t position);
[[nodiscard]] AthenaQueryStatus query_status_from_execution(std::string phase,
                                                            const AthenaQueryExecutionSnapshot& snapshot,
                                                            std::uint64_t elapsed_ms, std::optional<std::string> error,
                                                            std::optional<AthenaQueryResult> result);
// Level error; the message is the status's error, else its state change
// reason, else "Athena query {phase}.".
[[nodiscard]] AthenaTerminalLogDetails terminal_log_error(std::string_view kind, const AthenaQueryStatus& status);

// "s3://{bucket}/..." (or "s3://[redacted]/..."), "[redacted]" without the scheme.
[[nodiscard]] std::string redact_s3_output_location(std::string_view text);
// Every s3:// location in the text, up to a blank or one of "'),;]}, redacted.
[[nodiscard]] std::string redact_s3_uris(std::string_view text);

// ---- The query client -----------------------------------------------------------------

template <class T>
using QueryCall = platform::async::Task<std::expected<T, std::string>>;

// A result read that failed: the userMessage of the shared AWS error, and
// whether that error is retryable (throttling, a server error). A finished
// query whose rows could not be read for such a reason has not failed: the
// next poll reads them again.
struct AthenaResultReadFailure {
  AthenaResultReadFailure(std::string text, bool may_retry = false)  // NOLINT: a plain message converts
      : message(std::move(text)), retryable(may_retry) {}
  std::string message;
  bool retryable = false;
};
using ResultPageCall = platform::async::Task<std::expected<AthenaQueryResultPage, AthenaResultReadFailure>>;

// The editor's four Athena requests. Each call sends exactly one request when
// first awaited; dropping it before the answer closes its ledger record as
// cancelled. A failure is the userMessage of the shared AWS error.
class AthenaQueryClient {
 public:
  virtual ~AthenaQueryClient() = default;
  [[nodiscard]] virtual QueryCall<std::string> start_query(AthenaValidatedStart start) const = 0;
  [[nodiscard]] virtual QueryCall<AthenaQueryExecutionSnapshot> get_query_execution(
      std::string query_execution_id) const = 0;
  [[nodiscard]] virtual QueryCall<std::monostate> stop_query(std::string query_execution_id) const = 0;
  [[nodiscard]] virtual ResultPageCall get_query_results_page(std::string query_execution_id,
                                                              std::optional<std::string> next_token,
                                                              std::int32_t max_results) const = 0;
};

// The query client over the Athena service client.
class AthenaSdkQueryClient final : public AthenaQueryClient {
 public:
  AthenaSdkQueryClient(host::AppHandle app, std::string profile, std::string region,
                       aws_call_ledger::AwsCallScope scope,
                       std::shared_ptr<const platform::aws::athena::AthenaClient> client);

  // The ledger context of one request; `resource` is kept also when empty.
  [[nodiscard]] aws_call_ledger::AwsCallContext call_context(std::string_view operation,
                                                             std::string_view resource) const;
  [[nodiscard]] AwsErrorContext error_context(std::string_view operation, std::string_view resource) const;

  [[nodiscard]] QueryCall<std::string> start_query(AthenaValidatedStart start) const override;
  [[nodiscard]] QueryCall<AthenaQueryExecutionSnapshot> get_query_execution(
      std::string query_execution_id) const override;
  [[nodiscard]] QueryCall<std::monostate> stop_query(std::string query_execution_id) const override;
  [[nodiscard]] ResultPageCall get_query_results_page(std::string query_execution_id,
                                                      std::optional<std::string> next_token,
                                                      std::int32_t max_results) const override;

  const host::AppHandle app;
  const std::string profile;
  const std::string region;
  const aws_call_ledger::AwsCallScope scope;
  const std::shared_ptr<const platform::aws::athena::AthenaClient> client;
};

struct CreatedQueryClient {
  std::unique_ptr<AthenaQueryClient> client;
  std::string account_id;
};

// The client of `profile` in `region` with the profile's stored endpoint
// override, and the account the profile works in: "000000000000" for a local
// endpoint (fixed local credentials, no call), otherwise one recorded STS
// GetCallerIdentity (the override is Athena's only).
[[nodiscard]] platform::async::Task<std::expected<CreatedQueryClient, std::string>> create_query_client(
    host::AppHandle app, std::string profile, std::string region, aws_call_ledger::AwsCallScope scope);

// ---- The query manager ----------------------------------------------------------------

// One query the editor started in this process.
struct AthenaQueryRun {
  std::optional<AthenaQueryStatus> cached_terminal;  // the first terminal status; never changes once set
  std::string sql;                                   // as the user wrote it
  std::string catalog_name;
  std::string database_name;
  std::string table_name;
  std::string table_id;
  std::string query_execution_id;
  std::optional<std::string> tab_id;
  platform::async::TimePoint started{};  // the runtime's clock at registration
  std::uint64_t row_limit = 0;           // maxRows as sent (0 stays 0)
  bool logged = false;
  bool cancel_requested = false;
};

inline constexpr std::chrono::seconds kDefaultSettleLimit{30};
// A query still queued or running this long after its start is stopped by
// the poll that notices it.
inline constexpr std::chrono::milliseconds kQueryTimeLimit{600'000};

// Where a query's terminal log entry goes (the commands emit "backend-log").
using AthenaLogSink = std::function<void(logging::OperationLog)>;

// The export file formats.
struct AthenaQueryExportFormat {
  enum class Kind { json, csv };
  Kind kind = Kind::csv;
  // "json" or "csv", ASCII letters in any case; nothing for any other text.
  [[nodiscard]] static std::optional<AthenaQueryExportFormat> from_str(std::string_view text);
  [[nodiscard]] std::string_view extension() const noexcept { return kind == Kind::json ? "json" : "csv"; }
  friend bool operator==(const AthenaQueryExportFormat&, const AthenaQueryExportFormat&) = default;
};

// Rows of optional texts, all of one width, held column by column in the
// buffers of the result file's text columns: a held cell costs its text and
// four bytes, where a row of separate texts would cost some forty per cell.
class AthenaResultRows {
 public:
  using Row = std::vector<std::optional<std::string>>;

  AthenaResultRows() = default;
  // `width` columns holding `rows` (each as push_back takes it).
  AthenaResultRows(std::size_t width, const std::vector<Row>& rows);

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t width() const noexcept { return columns_.size(); }
  // Gives a holder without columns `width` of them; the rows it already
  // holds have no cells there.
  void set_width(std::size_t width);
  // Appends a row cut to the width, or filled up with absent cells.
  void push_back(const Row& row);
  // The cell of a held row (row < size(), column < width()).
  [[nodiscard]] std::optional<std::string_view> cell(std::size_t row, std::size_t column) const;
  // Drops every row; the width stays.
  void clear();
  // One nullable text array per column over the held buffers, nothing
  // copied; they read these rows only while the holder is not changed.
  [[nodiscard]] std::vector<platform::arrow::Array> arrays() const;

 private:
  std::vector<std::shared_ptr<platform::arrow::ArrayData>> columns_;
  std::size_t size_ = 0;
};

// What the collection of a succeeded query's rows gathered.
struct CollectedAthenaResult {
  std::vector<std::string> column_labels;
  AthenaResultRows rows;                     // as wide as the labels
  std::optional<std::int64_t> update_count;  // the first page's that had one
  bool truncated = false;
};

// The registry of this process's queries: runs, the query each editor tab
// started last, and the per-query materialization locks, each map behind its
// own asynchronous mutex. An operation holds at most one of the three locks
// at a time and never across an AWS call or file work; nothing is persisted.
class AthenaQueryManager {
 public:
  AthenaQueryManager() = default;
  AthenaQueryManager(const AthenaQueryManager&) = delete;
  AthenaQueryManager& operator=(const AthenaQueryManager&) = delete;

  // How long a stop waits for Athena to reach a terminal state.
  std::chrono::milliseconds settle_limit{kDefaultSettleLimit};

  // Registers the run (replacing one of the same id), then, when it has a
  // tab, binds the tab to it; the runs lock is released before the bindings
  // lock is taken.
  [[nodiscard]] platform::async::Task<void> register_run(AthenaQueryRun run);
  // A copy of the run's cached terminal status; none without one or without run.
  [[nodiscard]] platform::async::Task<std::optional<AthenaQueryStatus>> cached_terminal(std::string id) const;
  [[nodiscard]] platform::async::Task<void> set_cancel_requested(std::string id, bool flag);
  // Removes the binding of the run's tab when the tab is bound to this run.
  [[nodiscard]] platform::async::Task<void> detach_query_from_tab(std::string id);
  // The first terminal status stays cached; the run's one log entry the first
  // time it is asked for, none after (and none without run).
  [[nodiscard]] platform::async::Task<std::optional<logging::OperationLog>> cache_terminal_and_build_log(
      std::string id, AthenaQueryStatus status, AthenaTerminalLogDetails details);
  [[nodiscard]] platform::async::Task<void> remove_materialization_guard(std::string id);
  // The recorded result path of a succeeded run, checked against the path
  // the front end sends back (byte for byte) when it sends one.
  [[nodiscard]] platform::async::Task<std::expected<std::string, std::string>> recorded_arrow_ipc_path(
      std::string id, std::optional<std::string> path) const;

  // A copy of the run; none when it is not registered.
  [[nodiscard]] platform::async::Task<std::optional<AthenaQueryRun>> run(std::string id) const;
  // The query the tab is bound to; none when it is not bound.
  [[nodiscard]] platform::async::Task<std::optional<std::string>> tab_binding(std::string tab_id) const;

  // The start command's body: the client for the profile and region (with
  // the request's flow and tab ids on its ledger records), then the start.
  [[nodiscard]] platform::async::Task<std::expected<StartAthenaQueryResponse, std::string>> start_query(
      host::AppHandle app, StartAthenaQueryRequest request);
  // The checks, StartQueryExecution and the registration.
  [[nodiscard]] platform::async::Task<std::expected<StartAthenaQueryResponse, std::string>> start_query_with_client(
      host::AppHandle app, const AthenaQueryClient& client, std::string account_id, StartAthenaQueryRequest request);

  // The status command's body: the data folder, the client, then one poll
  // whose terminal log entry is emitted as "backend-log".
  [[nodiscard]] platform::async::Task<std::expected<AthenaQueryStatus, std::string>> get_status(
      host::AppHandle app, GetAthenaQueryStatusRequest request);
  // One poll: the tab check, the cached status, GetQueryExecution, the time
  // limit and the mapping of Athena's state (a succeeded query's rows are
  // read into a result file under `app_data_dir`).
  [[nodiscard]] platform::async::Task<std::expected<AthenaQueryStatus, std::string>>
  get_status_with_client_and_log_sink(const AthenaQueryClient& client, GetAthenaQueryStatusRequest request,
                                      std::filesystem::path app_data_dir, AthenaLogSink log_sink);
  // Fails when the tab is bound to another query; an unbound tab, or none, passes.
  [[nodiscard]] platform::async::Task<std::expected<void, std::string>> ensure_query_active_for_tab(
      std::string id, std::optional<std::string> tab_id) const;

  // The cancel command's body: the client, then the cancel.
  [[nodiscard]] platform::async::Task<std::expected<void, std::string>> cancel_query(host::AppHandle app,
                                                                                     CancelAthenaQueryRequest request);
  // Marks the run, stops the query, frees the tab and waits for Athena to
  // settle; a cancelled or failed outcome is cached and logged.
  [[nodiscard]] platform::async::Task<std::expected<void, std::string>> cancel_query_with_client_and_log_sink(
      const AthenaQueryClient& client, CancelAthenaQueryRequest request, AthenaLogSink log_sink);

  // Deletes the recorded result file the front end is done with, then
  // forgets the query (and its tab binding when the tab still names it).
  [[nodiscard]] platform::async::Task<std::expected<void, std::string>> ack_query_result(
      std::filesystem::path app_data_dir, std::string id, std::string path);
  // Exports the recorded result file into the user's Downloads folder.
  [[nodiscard]] platform::async::Task<std::expected<std::string, std::string>> export_query_result(
      std::filesystem::path app_data_dir, std::string id, std::string path, AthenaQueryExportFormat format,
      std::string filename, std::optional<std::vector<std::uint64_t>> row_indices, bool pretty);
  [[nodiscard]] platform::async::Task<std::expected<std::string, std::string>> export_query_result_to_dir(
      std::filesystem::path app_data_dir, std::string id, std::string path, AthenaQueryExportFormat format,
      std::string filename, std::optional<std::vector<std::uint64_t>> row_indices, bool pretty,
      std::filesystem::path output_dir);

 private:
  [[nodiscard]] platform::async::Task<AthenaQueryStatus> map_snapshot(const AthenaQueryClient& client,
                                                                      const GetAthenaQueryStatusRequest& request,
                                                                      const std::filesystem::path& app_data_dir,
                                                                      AthenaQueryExecutionSnapshot snapshot,
                                                                      bool cancel_requested, std::uint64_t elapsed_ms,
                                                                      const AthenaLogSink& log_sink);
  [[nodiscard]] platform::async::Task<AthenaQueryStatus> materialize(const AthenaQueryClient& client,
                                                                     const GetAthenaQueryStatusRequest& request,
                                                                     const std::filesystem::path& app_data_dir,
                                                                     const AthenaQueryExecutionSnapshot& snapshot,
                                                                     std::uint64_t elapsed_ms,
                                                                     const AthenaLogSink& log_sink);
  // Caches a failed or cancelled status (the first one wins) and logs it once.
  [[nodiscard]] platform::async::Task<void> cache_and_log(std::string id, const AthenaQueryStatus& status,
                                                          AthenaTerminalLogDetails details,
                                                          const AthenaLogSink& log_sink);
  [[nodiscard]] platform::async::Task<void> forget_run(std::string id);

  template <class T>
  struct Locked {
    platform::async::Mutex mutex;
    T value;  // guarded by mutex
  };
  Locked<std::unordered_map<std::string, AthenaQueryRun>> runs_;
  Locked<std::unordered_map<std::string, std::string>> tab_bindings_;
  Locked<std::unordered_map<std::string, std::shared_ptr<platform::async::Mutex>>> materialization_guards_;
};

// The log entry of a run at its end.
[[nodiscard]] logging::OperationLog build_athena_sql_log(const AthenaQueryRun& run, std::uint64_t elapsed_ms,
                                                         const AthenaTerminalLogDetails& details);

// Registers the one manager of the process (the first registration wins).
void register_query_manager(const host::AppHandle& app);

// ---- Polling ----------------------------------------------------------------------------

// Asks Athena once a second until the query is in a terminal state: that
// snapshot, or nothing once `limit` has passed, or the failure of a call.
[[nodiscard]] platform::async::Task<std::expected<std::optional<AthenaQueryExecutionSnapshot>, std::string>>
poll_terminal_after_stop(const AthenaQueryClient& client, std::string id, std::chrono::milliseconds limit);

// Reads up to `limit` data rows (pages of at most 1,000), dropping a header
// row that repeats the labels on the first page; a page delivering rows
// past the limit sets `truncated`. A repeated next token ends the reading.
[[nodiscard]] platform::async::Task<std::expected<CollectedAthenaResult, AthenaResultReadFailure>>
collect_athena_query_result(
    const AthenaQueryClient& client, std::string id, std::uint64_t limit);

// ---- Result files -------------------------------------------------------------------------

// ASCII letters, digits and "-" kept; every other character one "_".
[[nodiscard]] std::string sanitize_path_component(std::string_view text);
// {app data}/athena-queries/{sanitized id}; touches nothing.
[[nodiscard]] std::filesystem::path athena_query_base_dir(const std::filesystem::path& app_data_dir,
                                                          std::string_view query_execution_id);
// Writes the rows as one Arrow IPC stream (one nullable Utf8 field per
// label, one batch) to a new "query-{uuid}.arrow" in the query's folder
// (0700), through a temporary name; the file is 0600. Answers its path.
[[nodiscard]] std::expected<std::string, std::string> write_athena_arrow_ipc(
    const std::filesystem::path& app_data_dir, std::string_view query_execution_id,
    const std::vector<std::string>& column_labels, const AthenaResultRows& rows);
// An absolute path without "..", inside `query_dir` component by component.
[[nodiscard]] std::expected<void, std::string> validate_athena_result_path_lexical(
    const std::filesystem::path& query_dir, const std::filesystem::path& path);
// Deletes one result file of the query after the lexical and canonical checks.
[[nodiscard]] std::expected<void, std::string> ack_query_result_path(const std::filesystem::path& app_data_dir,
                                                                     std::string_view query_execution_id,
                                                                     const std::filesystem::path& path);
// Removes the query folders last modified more than a day before `now`;
// never fails.
void prune_old_query_results(const std::filesystem::path& app_data_dir);
void prune_old_query_results(const std::filesystem::path& app_data_dir, std::filesystem::file_time_type now);

// ---- Export -------------------------------------------------------------------------------

// One label per field: the name, "col_{i}" when blank; repeats get "_2", "_3", ...
[[nodiscard]] std::vector<std::string> athena_export_labels(const std::vector<std::string>& field_names);
// Writes the chosen rows of a recorded result file into `output_dir` under
// a name that overwrites nothing; answers the written path.
[[nodiscard]] std::expected<std::string, std::string> export_query_result_path(
    const std::filesystem::path& app_data_dir, std::string_view query_execution_id,
    const std::filesystem::path& result_path, AthenaQueryExportFormat format, std::string_view filename,
    const std::optional<std::vector<std::uint64_t>>& row_indices, bool pretty, const std::filesystem::path& output_dir);

// ---- Start checks ---------------------------------------------------------------------

// The active stored table of that id, or "Athena table metadata was not
// found" (also for a table whose database or catalogue is stale).
[[nodiscard]] std::expected<AthenaTable, std::string> load_table_for_query(const host::AppHandle& app,
                                                                           std::string_view table_id);
[[nodiscard]] std::expected<void, std::string> validate_s3_output_location(const std::optional<std::string>& location);
// The request's profile, region, account, catalogue, database and table
// name against the stored table's, byte for byte, in that order.
[[nodiscard]] std::expected<void, std::string> validate_query_identity(const AthenaTable& table,
                                                                       const StartAthenaQueryRequest& request);
// A single SELECT wrapped in an outer LIMIT of max(max_rows, 1); every other
// text unchanged, also a SELECT ordered at its top level (Athena would drop
// the ORDER BY of a subquery that has no LIMIT of its own).
[[nodiscard]] std::string build_submitted_athena_sql(std::string_view sql, std::uint64_t max_rows);
// Athena's "line N:M" positions in `message`, which count in the text that was
// sent, moved into `sql` as the user wrote it when the query went wrapped;
// a position outside the user's statement is left as it is.
[[nodiscard]] std::string positions_in_written_sql(std::string_view message, std::string_view sql,
                                                   std::uint64_t max_rows);
// The byte index of the first character that is neither blank nor comment.
[[nodiscard]] std::optional<std::size_t> first_significant_sql_index(std::string_view text);

// ---- Columns --------------------------------------------------------------------------

// The stored table's columns, then its partition keys, without comments.
[[nodiscard]] std::expected<std::vector<snapshot_query_service::SnapshotColumnInfo>, std::string> list_table_columns(
    const host::AppHandle& app, std::string_view table_id);

}  // namespace corvabel_lib::service::athena_query_service
