#pragma once

// The table import jobs of the running application: the destination's key
// schema and the source adapter of a request, the preflight, and the jobs
// themselves (start, run, cancel, acknowledge, the latest job of a table, and
// the reconcile of jobs a previous run left unfinished). Every change of a job
// is written to the local store before "import_job_updated" announces it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <corvabel/import/runner.hpp>
#include <platform/async/cancellation_token.hpp>
#include <platform/async/mutex.hpp>
#include <platform/base/rfc3339.hpp>

#include <corvabel/dynamodb/dynamo_error.hpp>
#include <corvabel/import/preflight.hpp>
#include <corvabel/import/sources.hpp>
#include <corvabel/protocol/imports.hpp>
#include <platform/async/task.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/dynamo_table_truncate.hpp"

namespace corvabel_lib::service::table_import {

// The key schema of the destination table, from the table service's schema
// cache or DescribeTable; the failure as the user reads it.
[[nodiscard]] platform::async::Task<std::expected<corvabel::import::DestinationKeySchema, std::string>>
destination_keys(host::AppHandle app, std::string table_arn, std::string profile_name);

// The adapter that reads `source`. Editor and file sources need no AWS
// client; an S3 source needs a region that is not blank.
[[nodiscard]] platform::async::Task<std::expected<corvabel::import::ImportSourceAdapterPtr, std::string>>
build_source_adapter(host::AppHandle app, corvabel::protocol::imports::ImportSource source);

// One destination key: its name and the kind of its type text ("S", "N", "B").
[[nodiscard]] std::expected<corvabel::import::DestinationKeyAttribute, std::string> key_descriptor(
    std::string name, std::string_view key_type);

// The AWS error record's user message when the response carries one, else
// the response's own text.
[[nodiscard]] std::string error_response_user_message(const corvabel::dynamodb::ErrorResponse& response);

namespace imports = corvabel::protocol::imports;

inline constexpr std::string_view kImportBlockingErrors =
    "Import has blocking validation errors. Review the source and run preflight again.";
inline constexpr std::string_view kImportAlreadyRunning = "An import job is already running for this table";
inline constexpr std::string_view kSameSourceAndDestination = "Source table and destination table must be different.";
inline constexpr std::string_view kImportJobNotFound = "Job not found";
inline constexpr std::string_view kCannotAcknowledgeActive = "Cannot acknowledge an active import job";
inline constexpr std::string_view kImportInterrupted = "Import interrupted";
// The table reader of a job ended by a fault of its own, not by the table.
inline constexpr std::string_view kSourceTableReadBroken = "Reading the source table ended unexpectedly.";

// One import job. Copies share the cancellation token.
struct ImportJobState {
  std::string job_id;
  std::string table_arn;
  std::string table_name;
  std::string profile_name;
  imports::ImportJobStatus status = imports::ImportJobStatus::queued;
  std::optional<platform::base::UtcTime> acknowledged_at;
  imports::ImportSourceKind source_kind = imports::ImportSourceKind::editor;
  std::string source_description;
  imports::ImportConflictMode conflict_mode = imports::ImportConflictMode::overwrite;
  std::optional<std::uint64_t> total_items;
  std::optional<std::uint64_t> estimated_total_items;
  std::uint64_t processed_items = 0;
  std::uint64_t written_items = 0;
  std::uint64_t failed_items = 0;
  std::uint64_t skipped_items = 0;
  std::uint64_t invalid_items = 0;
  // At most this many items were handed to the writer: recorded before they
  // are, so that a run cut off leaves a bound of what it may have written.
  std::uint64_t dispatched_items = 0;
  // Items whose write may or may not have taken effect: set when a start
  // finds the job cut off, from the bound and the items counted.
  std::uint64_t unknown_items = 0;
  platform::base::UtcTime created_at{};
  std::optional<platform::base::UtcTime> started_at;
  platform::base::UtcTime updated_at{};
  std::optional<platform::base::UtcTime> completed_at;
  std::optional<std::string> error_message;
  std::optional<std::filesystem::path> failure_report_path;
  // How the source was read where that may surprise ("typed-values-read: ...").
  std::vector<std::string> notes;
  platform::async::CancellationToken cancel_token;

  // "progressPct" in single precision: 100 when completed, else processed
  // over the total (0 for a total of 0), else over a positive estimate (at
  // most 99), else 0.
  [[nodiscard]] imports::ImportJobSummary to_summary() const;
};

[[nodiscard]] bool is_active(imports::ImportJobStatus status) noexcept;

// What a started job imports: the valid items its start read, or a table.
struct JobTableSource {
  std::string profile_name;
  std::string table_arn;
};
using JobSource = std::variant<std::vector<corvabel::import::NormalizedImportItem>, JobTableSource>;

// The error's message; its issue code is dropped.
[[nodiscard]] std::string import_error_message(const corvabel::import::ImportError& error);

// Persists the job, then announces it; on a failed persist nothing is sent.
[[nodiscard]] std::expected<void, std::string> publish_job_state(const host::AppHandle& app,
                                                                 const ImportJobState& job);

// Builds the destination client when the run asks for it.
using DestinationClientFactory =
    std::function<platform::async::Task<std::expected<corvabel::dynamodb::DynamoClient, std::string>>()>;

// The import jobs of the running application: a cheap handle to one
// registry, shared by the commands and the running jobs. Registered under
// `TableImportActivity` too, so a truncate start sees running imports.
class TableImportManager final : public dynamo_table_service::TableImportActivity {
 public:
  TableImportManager();

  // Jobs stored as active by an earlier run become "failed" ("Import
  // interrupted" unless they carry a message, with what is known written and
  // how many more may be when items handed to the writer went uncounted); no
  // event. The first store failure ends it.
  [[nodiscard]] platform::async::Task<std::expected<void, std::string>> reconcile_persisted_jobs(
      host::AppHandle app) const;

  // The refusals, the whole source read and validated (editor, file, S3),
  // the queued job registered, persisted and announced, and its task started.
  // The caller has made the truncate check.
  [[nodiscard]] platform::async::Task<std::expected<imports::StartImportResponse, std::string>> start_import(
      host::AppHandle app, imports::StartImportRequest request) const;

  // Inserts the job unless one of its table is active, looks once more for a
  // truncate of the table (the job now counts for the truncate start), then
  // persists it; any refusal or failure takes the job out again.
  [[nodiscard]] platform::async::Task<std::expected<void, std::string>> register_queued_job(
      host::AppHandle app, ImportJobState job) const;

  // The destination's keys, the source's adapter, then its preflight; an
  // answer whatever its "canImport", or the first failure's text. No lock,
  // no job, no event.
  [[nodiscard]] platform::async::Task<std::expected<imports::ImportPreflightResult, std::string>> preflight(
      host::AppHandle app, imports::ImportPreflightRequest request) const;

  [[nodiscard]] platform::async::Task<std::expected<imports::ImportJobSummary, std::string>> cancel_job(
      host::AppHandle app, std::string job_id) const;
  [[nodiscard]] platform::async::Task<std::expected<imports::ImportJobSummary, std::string>> acknowledge_job(
      host::AppHandle app, std::string job_id) const;
  // The table's newest unacknowledged job: the registry's, else the store's.
  [[nodiscard]] platform::async::Task<std::expected<std::optional<imports::ImportJobSummary>, std::string>>
  get_latest_for_table(host::AppHandle app, std::string table_arn) const;

  [[nodiscard]] platform::async::Task<bool> has_active_import_for_table(std::string table_arn) override;

  // ---- The run ----
  // Spawns the job's task and returns at once.
  void start_with_keys(host::AppHandle app, std::string job_id, imports::StartImportRequest request,
                       corvabel::import::DestinationKeySchema keys, JobSource source,
                       platform::async::CancellationToken token) const;
  [[nodiscard]] platform::async::Task<void> run_job(host::AppHandle app, std::string job_id,
                                                    imports::StartImportRequest request,
                                                    corvabel::import::DestinationKeySchema keys, JobSource source,
                                                    platform::async::CancellationToken token) const;
  [[nodiscard]] platform::async::Task<void> run_job_with_client(
      host::AppHandle app, std::string job_id, imports::StartImportRequest request,
      corvabel::import::DestinationKeySchema keys, JobSource source, platform::async::CancellationToken token,
      DestinationClientFactory destination_client,
      std::shared_ptr<const corvabel::import::ImportDestinationWriter> writer_override = nullptr) const;

  using JobChange = std::function<void(ImportJobState&)>;
  // Under the registry lock: change the job, persist it (a failure is logged)
  // and announce it. A job not in the registry is left alone. Returns the
  // job after the change.
  [[nodiscard]] platform::async::Task<std::optional<ImportJobState>> update_job(host::AppHandle app,
                                                                                std::string job_id,
                                                                                JobChange change) const;

  // Under the registry lock: the job's dispatch bound, persisted without an
  // announcement (no summary shows it); a failure is logged.
  [[nodiscard]] platform::async::Task<void> record_dispatch(host::AppHandle app, std::string job_id,
                                                            std::uint64_t bound) const;

  // The registry's copy of a job (tests and the run).
  [[nodiscard]] platform::async::Task<std::optional<ImportJobState>> job(std::string job_id) const;

 private:
  struct Inner {
    platform::async::Mutex lock;  // the registry lock; the store's lock may be taken inside it
    std::map<std::string, ImportJobState> jobs;
  };
  std::shared_ptr<Inner> inner_;
};

// The job's progress sink: each report becomes the job's counters.
class DesktopImportProgressSink final : public corvabel::import::ImportProgressSink {
 public:
  DesktopImportProgressSink(host::AppHandle app, std::string job_id, TableImportManager manager)
      : app_(std::move(app)), job_id_(std::move(job_id)), manager_(std::move(manager)) {}
  [[nodiscard]] platform::async::Task<void> on_progress(corvabel::import::ImportProgress progress) override;
  [[nodiscard]] platform::async::Task<void> on_dispatch(std::uint64_t bound) override;

 private:
  host::AppHandle app_;
  std::string job_id_;
  TableImportManager manager_;
};

// The preflights the front end has in flight, by the id it gave each, so
// that closing the import dialog (or starting another check) abandons the
// one under way: its download or scan stops, and its file read, bounded by
// the source limit, ends on its own.
class PreflightCancels {
 public:
  // The token a preflight of `id` races, until `release`.
  [[nodiscard]] platform::async::CancellationToken token(const std::string& id);
  // The preflight of `id` has ended.
  void release(const std::string& id);
  // Abandons the preflight of `id`; false when none is in flight.
  bool cancel(const std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, platform::async::CancellationToken, std::less<>> tokens_;
};

// The application's registry, made on first use.
[[nodiscard]] std::shared_ptr<PreflightCancels> preflight_cancels(const host::AppHandle& app);

inline constexpr std::string_view kPreflightCancelled = "Import preflight was cancelled.";

// Registers one manager, under its own type and as the truncate start's view
// of running imports.
void register_table_import_manager(const host::AppHandle& app, std::shared_ptr<TableImportManager> manager);

}  // namespace corvabel_lib::service::table_import
