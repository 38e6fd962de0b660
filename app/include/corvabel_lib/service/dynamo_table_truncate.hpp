#pragma once

// Emptying a DynamoDB table while the table stays: the table is split into
// parallel-scan segments; each segment worker reads key-only Scan pages and
// deletes each page's keys with BatchWriteItem before reading the next. The
// direct truncate waits for every segment and answers the totals; a truncate
// job runs the same workers in the background, reports every change as
// "truncate_job_updated" and can be cancelled: the cancel stops the requests
// in flight at once, and every delete DynamoDB confirmed is counted before
// the job's last event.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <corvabel/dynamodb/dynamo_error.hpp>
#include <corvabel/dynamodb/query.hpp>
#include <corvabel/protocol/events.hpp>
#include <platform/async/cancellation_token.hpp>
#include <platform/async/channel.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/dynamodb/attribute_value.hpp>
#include <platform/aws/dynamodb/types.hpp>

#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::service::dynamo_table_service {

using corvabel::dynamodb::DynamoClient;
using corvabel::dynamodb::ErrorResponse;
using corvabel::protocol::events::TruncateJobStatus;
using corvabel::protocol::events::TruncateJobSummary;
using corvabel::protocol::events::TruncateStartResponse;
using corvabel::protocol::events::TruncateTableResult;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view kTruncateCancelledByUser = "Cancelled by user";
inline constexpr std::string_view kTruncateJobAlreadyRunning = "A truncate job is already running for this table.";
inline constexpr std::string_view kImportJobAlreadyRunning = "An import job is already running for this table.";
inline constexpr std::string_view kTruncateJobNotFound = "Job not found";
inline constexpr std::string_view kDeleteRetriesExhausted = "Failed to delete all items after retries";
// Segment workers of one truncate running at once.
inline constexpr std::uint64_t kTruncateMaxParallelSegments = 8;
inline constexpr std::int32_t kTruncatePageLimit = 1000;

// Counters stop at the largest value instead of wrapping.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// ---- Estimates and the segment plan -------------------------------------------

struct TableEstimates {
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const TableEstimates&, const TableEstimates&) = default;
};

// One DescribeTable: ItemCount (0 when absent) and TableSizeBytes, or the
// item count times 1024 without it. Failures carry no context; the callers
// attach theirs.
[[nodiscard]] platform::async::Task<std::expected<TableEstimates, ErrorResponse>> describe_table_estimates(
    DynamoClient client, std::string table_name);

// 4 segments below 64 MiB, 8 below 512 MiB, 16 below 4 GiB, else 32; more
// when the size divided by 128 MiB (rounded up) is larger; never above 256.
[[nodiscard]] std::uint64_t truncate_segment_count(std::uint64_t estimated_bytes) noexcept;

// ---- The segment worker -------------------------------------------------------

// One message per Scan page that read or deleted something, and one more for
// what a worker that stops mid-page (cancelled, failed or aborted) had
// confirmed since.
struct TruncateSegmentProgress {
  std::uint64_t deleted_count = 0;
  std::uint64_t scanned_count = 0;
};

struct TruncateSegmentResult {
  std::uint64_t deleted_count = 0;
  std::uint64_t scanned_count = 0;
  friend bool operator==(const TruncateSegmentResult&, const TruncateSegmentResult&) = default;
};

struct TruncateSegmentError {
  enum class Kind : std::uint8_t { cancelled, failed };
  Kind kind = Kind::failed;
  std::string message;  // the failure text; empty when cancelled

  [[nodiscard]] static TruncateSegmentError cancelled() { return {Kind::cancelled, {}}; }
  [[nodiscard]] static TruncateSegmentError failed(std::string text) { return {Kind::failed, std::move(text)}; }
  friend bool operator==(const TruncateSegmentError&, const TruncateSegmentError&) = default;
};

using TruncateSegmentOutcome = std::expected<TruncateSegmentResult, TruncateSegmentError>;

// Everything one worker owns; its caller builds one per segment.
struct TruncateSegmentInput {
  DynamoClient client;
  std::string table_name;
  std::string partition_key;
  std::optional<std::string> sort_key;
  std::string projection_expression;
  platform::aws::dynamodb::NameMap expression_attribute_names;
  CancelFlag cancel_flag;  // shared by every worker of the truncate; true means stop
  // Cancelled with the job: the request in flight is abandoned at once.
  platform::async::CancellationToken cancel_token;
  std::optional<platform::async::Sender<TruncateSegmentProgress>> progress;  // jobs only
  std::int32_t segment = 0;
  std::int32_t total_segments = 1;
  std::int32_t page_limit = kTruncatePageLimit;
};

// Empties one segment, page by page: one request in flight at a time, each
// page's keys deleted in chunks of 25, in order, before the next page is
// read. The flag is read before the first page, before deleting a non-empty
// page and before reading a further page; the token ends the worker as
// cancelled at once, abandoning its request. Progress never waits for its
// reader. Whatever way the worker ends (its frame destroyed by an abort
// included), the deletes of its confirmed chunks not reported yet are sent
// before its sender is dropped.
[[nodiscard]] platform::async::Task<TruncateSegmentOutcome> truncate_segment(TruncateSegmentInput input);

// One BatchWriteItem of at most 25 deletes; unprocessed items are sent again
// after 100, 200, 400, 800, 1000 ms (on the runtime's clock), six sends in
// all, then "Failed to delete all items after retries".
[[nodiscard]] platform::async::Task<std::expected<void, ErrorResponse>> execute_batch_delete(
    DynamoClient client, std::string table_name, std::vector<platform::aws::dynamodb::AttributeMap> chunk);

// ---- The direct truncate ------------------------------------------------------

// Reads the key schema and the estimates (one DescribeTable call record),
// runs every segment (at most 8 at a time) and answers the totals, or the
// first failure with the other segments aborted.
[[nodiscard]] platform::async::Task<std::expected<TruncateTableResult, ErrorResponse>> truncate_table(
    host::AppHandle app, std::string profile, std::string table_arn);

// ---- Truncate jobs ------------------------------------------------------------

// `progress_pct`, in single precision: deleted over estimated items, else
// finished over all segments, else 0; never above 100.
[[nodiscard]] float truncate_progress_pct(std::uint64_t deleted_count, std::uint64_t estimated_total_items,
                                          std::uint64_t segments_completed, std::uint64_t total_segments) noexcept;

struct TruncateJobState {
  std::string job_id;
  std::string table_arn;
  std::string table_name;
  std::optional<std::string> error_message;
  CancelFlag cancel_flag;
  platform::async::CancellationToken cancel_token;  // cancelled with the flag
  std::uint64_t total_segments = 0;
  std::uint64_t segments_completed = 0;
  std::uint64_t estimated_total_items = 0;
  std::uint64_t scanned_count = 0;
  std::uint64_t deleted_count = 0;
  platform::base::UtcTime created_at{};
  platform::base::UtcTime updated_at{};
  std::optional<platform::base::UtcTime> started_at;
  std::optional<platform::base::UtcTime> completed_at;
  TruncateJobStatus status = TruncateJobStatus::queued;

  [[nodiscard]] TruncateJobSummary to_summary() const;
};

// The job map and the tables whose start is under way. Lock order: `jobs_lock`
// (asynchronous, never held across an AWS call or an emit) before
// `reservations_mutex` (a leaf, also taken alone by a failed start's guard).
struct TruncateManagerState {
  platform::async::Mutex jobs_lock;
  std::map<std::string, TruncateJobState> jobs;  // by job id; never removed
  std::mutex reservations_mutex;
  std::set<std::string> reserved_tables;  // table ARNs between the check and the insertion
};

// Whether an import job is writing a table. The table import registers its
// manager under this interface; without one no import is running.
class TableImportActivity {
 public:
  virtual ~TableImportActivity() = default;
  [[nodiscard]] virtual platform::async::Task<bool> has_active_import_for_table(std::string table_arn) = 0;
};

// Registered once as managed state; copies share the job map, and job tasks
// hold it too, so a job outlives the command that started it.
class TruncateManager {
 public:
  TruncateManager();

  // The checks (an active job of the table, then a running import, with the
  // table reserved from the first check to the insertion, so an import start
  // that looks after the reservation sees it), the estimates and key schema,
  // then the queued job: inserted, announced and its task spawned.
  [[nodiscard]] platform::async::Task<std::expected<TruncateStartResponse, std::string>> start_job(
      host::AppHandle app, std::string table_arn, std::string profile) const;
  // An active job becomes "cancelling" (announced) and its workers stop at
  // once; a finished one is answered unchanged. "Job not found" for an
  // unknown id.
  [[nodiscard]] platform::async::Task<std::expected<TruncateJobSummary, std::string>> cancel_job(
      host::AppHandle app, std::string job_id) const;
  // The job of the table updated last, whatever its status.
  [[nodiscard]] platform::async::Task<std::optional<TruncateJobSummary>> get_latest_for_table(
      std::string table_arn) const;
  // Whether an import of the table must not start: the table's latest job is
  // active, or a truncate start holds the table reserved.
  [[nodiscard]] platform::async::Task<bool> is_table_busy(std::string table_arn) const;

  [[nodiscard]] const std::shared_ptr<TruncateManagerState>& state() const noexcept { return state_; }

 private:
  std::shared_ptr<TruncateManagerState> state_;
};

// A change applied to one job under the map's lock.
using TruncateJobChange = std::function<void(TruncateJobState&)>;

// Applies `change` to the job, stamps `updated_at`, then (after the lock is
// released) announces the summary. None, and nothing announced, when no job
// has the id.
[[nodiscard]] platform::async::Task<std::optional<TruncateJobSummary>> update_job(
    host::AppHandle app, std::shared_ptr<TruncateManagerState> state, std::string job_id, TruncateJobChange change);

// What a job task needs besides the manager's state.
struct TruncateJobRun {
  std::string job_id;
  std::string profile;
  std::string table_arn;
  std::string table_name;
  std::string partition_key;
  std::optional<std::string> sort_key;
  std::uint64_t total_segments = 0;
  CancelFlag cancel_flag;
  platform::async::CancellationToken cancel_token;
};

// The job task: start update, client, segment tasks and the progress task,
// collection of the segments, then the final update once every progress
// message is in.
platform::async::Task<void> run_job(host::AppHandle app, std::shared_ptr<TruncateManagerState> state,
                                    TruncateJobRun run);

// One "aws-call-failed" record of operation "TruncateTable" for a cancelled
// job (parent id the job id, duration 0), with no call behind it.
void emit_truncate_cancelled_call(const host::AppHandle& app, const std::string& job_id, const std::string& profile,
                                  const std::string& table_arn);

// Registers the empty manager (the first registration wins).
void register_truncate_manager(const host::AppHandle& app);

}  // namespace corvabel_lib::service::dynamo_table_service
