// The direct truncate and the truncate jobs: both plan the segments from the
// table's estimates and run the segment workers at most 8 at a time; a job
// also keeps its state in the manager's map and announces every change.

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/core.h>

#include <corvabel/aws_tracing/aws_call_record.hpp>
#include <corvabel/aws_tracing/error_context.hpp>
#include <corvabel/dynamodb/key_condition.hpp>
#include <corvabel/dynamodb/request_summary.hpp>
#include <corvabel/dynamodb/table_arn.hpp>
#include <platform/async/join_set.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/base/random.hpp>
#include <platform/json/value.hpp>

#include "corvabel_lib/host/events.hpp"
#include "corvabel_lib/service/aws_call_ledger.hpp"
#include "corvabel_lib/service/dynamo_table_service.hpp"
#include "corvabel_lib/service/dynamo_table_truncate.hpp"

namespace corvabel_lib::service::dynamo_table_service {

namespace {
namespace truncate_jobs_detail {

namespace ddb = platform::aws::dynamodb;
namespace ledger = aws_call_ledger;
using platform::async::Semaphore;

// The system clock's tick differs between standard libraries, so the cast pins the stamps to
// nanoseconds.
platform::base::UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// DescribeTable for the estimates inside one call record; a failure comes
// back with the call's context attached.
platform::async::Task<std::expected<TableEstimates, ErrorResponse>> recorded_table_estimates(
    host::AppHandle app, DynamoClient client, std::string profile, std::string region, std::string table_arn,
    std::string table_name, AwsCallScope scope) {
  // Built up front because two paths use it: the failed call's record and the error handed back to
  // the caller.
  const auto error_context = corvabel::dynamodb::aws_error_context("DescribeTable", profile, region, table_arn);
  platform::json::Object request_summary;
  request_summary.add("tableName", table_name);
  auto context = ledger::AwsCallContext("DescribeTable", ledger::AwsService::dynamodb)
                     .with_scope(scope)
                     .with_profile(profile)
                     .with_region(region)
                     .with_resource(table_arn)
                     .with_request_summary(platform::json::Value(std::move(request_summary)));
  // A start that yields no record leaves the guard empty. The describe still runs and its result
  // is still returned; take() then gives nothing and no finish or failure is reported.
  auto run = ledger::start_aws_call(app, std::move(context));
  // Holds the started call across the await below. take() moves it out again, so the finish or the
  // failure is reported with the very call that was started.
  ledger::CancelUnfinishedCall guard(app, run ? std::optional(std::move(*run)) : std::nullopt);
  auto describing = describe_table_estimates(std::move(client), std::move(table_name));
  auto estimates = co_await std::move(describing);
  if (auto started = guard.take()) {
    if (estimates) {
      platform::json::Object summary;
      summary.add("estimatedItems", estimates->items);
      summary.add("estimatedBytes", estimates->bytes);
      (void)ledger::finish_aws_call(app, std::move(*started), platform::json::Value(std::move(summary)));
    } else {
      (void)ledger::fail_aws_call(app, std::move(*started),
                                  corvabel::dynamodb::aws_error_from_error_response(estimates.error(), error_context));
    }
  }
  // The error is moved out here, after the ledger has read it; moving it earlier would leave the
  // failure record with an emptied error.
  if (!estimates) co_return std::unexpected(std::move(estimates.error()).with_context(error_context));
  co_return *estimates;
}

// One segment task: waits for its permit, then runs the worker holding it.
platform::async::Task<TruncateSegmentOutcome> run_segment_with_permit(std::shared_ptr<Semaphore> limiter,
                                                                      TruncateSegmentInput input) {
  // The semaphore is held through a shared_ptr because spawn_segments returns while these tasks
  // still wait; the last task to go frees it.
  auto acquiring = limiter->acquire();
  // The permit is a local of this frame, so its slot stays taken until the worker has ended and
  // the frame goes. Dropping it earlier would let a ninth worker start scanning.
  auto permit = co_await acquiring;
  if (!permit) co_return std::unexpected(TruncateSegmentError::failed(permit.error().message()));
  // The input moves into the worker with its progress sender, so no second sender stays behind in
  // this frame to keep the job's channel open.
  auto working = truncate_segment(std::move(input));
  TruncateSegmentOutcome outcome = co_await std::move(working);
  co_return outcome;
}

// The inputs of every segment: the same client, keys, projection and flag.
struct SegmentPlan {
  DynamoClient client;
  std::string table_name;
  std::string partition_key;
  std::optional<std::string> sort_key;
  corvabel::dynamodb::KeyProjection projection;
  // Shared, not copied by value: every segment reads the same atomic, so one store reaches them
  // all. The worker looks at it before its first scan, before a page's deletes and between pages.
  CancelFlag cancel_flag;
  // Stops a worker in the middle of a request, which the flag cannot do. The direct truncate
  // leaves it at its default.
  platform::async::CancellationToken cancel_token;
  // Must be the same number for every segment of one scan, since DynamoDB divides the key space by
  // it; segments that disagree would overlap or leave gaps.
  std::uint64_t total_segments = 0;
};

// Starts the tasks and returns without waiting; the caller collects the outcomes through the join
// set. The plan is copied into each input, so it need not outlive this call, and each segment gets
// its own copy of the sender.
void spawn_segments(platform::async::JoinSet<TruncateSegmentOutcome>& tasks, const SegmentPlan& plan,
                    const std::optional<platform::async::Sender<TruncateSegmentProgress>>& progress) {
  // Never more than 8 at once, however many segments wait for a permit.
  auto limiter = std::make_shared<Semaphore>(
      static_cast<std::size_t>(std::clamp<std::uint64_t>(plan.total_segments, 1, kTruncateMaxParallelSegments)));
  // All tasks are spawned at once and queue for permits. A 5 GiB table needs 5120 / 128 = 40
  // segments, more than the base of 32, so 40 tasks start, 8 scan and 32 wait.
  for (std::uint64_t segment = 0; segment < plan.total_segments; ++segment) {
    TruncateSegmentInput input;
    input.client = plan.client;
    input.table_name = plan.table_name;
    input.partition_key = plan.partition_key;
    input.sort_key = plan.sort_key;
    input.projection_expression = plan.projection.expression;
    input.expression_attribute_names = plan.projection.names;
    input.cancel_flag = plan.cancel_flag;
    input.cancel_token = plan.cancel_token;
    // Empty for the direct truncate, whose workers then report nothing on the way and are counted
    // from their final results.
    input.progress = progress;
    // The plan never exceeds 256 segments, so nothing is lost here.
    input.segment = static_cast<std::int32_t>(segment);
    input.total_segments = static_cast<std::int32_t>(plan.total_segments);
    input.page_limit = kTruncatePageLimit;
    tasks.spawn(run_segment_with_permit(limiter, std::move(input)));
  }
}

// Clears a table's reservation when a start fails before its job is in the
// map; a start that inserts its job releases it under the map's lock.
class TableReservation {
 public:
  // Takes over an entry the caller has already put into reserved_tables; it inserts nothing
  // itself. Building one without having won that insert would erase another start's reservation.
  TableReservation(std::shared_ptr<TruncateManagerState> state, std::string table_arn)
      : state_(std::move(state)), table_arn_(std::move(table_arn)) {}
  // A copy would erase the entry a second time, perhaps after another start had reserved the same
  // table.
  TableReservation(const TableReservation&) = delete;
  TableReservation& operator=(const TableReservation&) = delete;
  ~TableReservation() { release(); }

  // Dropping state_ makes a second call do nothing, so the destructor is harmless after an
  // explicit release. It takes just the reservations' mutex, which lets start_job call it while
  // holding the job map's lock without breaking the lock order.
  void release() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->reservations_mutex);
    state_->reserved_tables.erase(table_arn_);
    state_.reset();
  }

 private:
  std::shared_ptr<TruncateManagerState> state_;
  std::string table_arn_;
};

void announce(const host::AppHandle& app, const TruncateJobSummary& summary) {
  // Only queued for the windows; a failure to deliver is dropped.
  (void)app.emit_payload(host::kTruncateJobUpdated, summary);
}

// The progress task: every message of the segments goes into the job, one
// event each, until the last sender is gone.
platform::async::Task<void> collect_progress(host::AppHandle app, std::shared_ptr<TruncateManagerState> state,
                                             std::string job_id,
                                             platform::async::Receiver<TruncateSegmentProgress> receiver) {
  while (true) {
    auto receiving = receiver.recv();
    std::optional<TruncateSegmentProgress> message = co_await receiving;
    // An empty message means the channel is closed and drained, which is what run_job waits for
    // before it writes the final status.
    if (!message) break;
    // The counts are increments since the worker's last report, not running totals, so they are
    // added: reports of 100 and then 40 deletes make 140. Captured by value, they do not depend on
    // this loop's message.
    const TruncateSegmentProgress counts = *message;
    auto updating = update_job(app, state, job_id, [counts](TruncateJobState& job) {
      job.deleted_count = saturating_add(job.deleted_count, counts.deleted_count);
      job.scanned_count = saturating_add(job.scanned_count, counts.scanned_count);
    });
    (void)co_await std::move(updating);
  }
}

}  // namespace truncate_jobs_detail
}  // namespace

namespace jobs_detail = truncate_jobs_detail;

// ---- The direct truncate ------------------------------------------------------

platform::async::Task<std::expected<TruncateTableResult, ErrorResponse>> truncate_table(host::AppHandle app,
                                                                                        std::string profile,
                                                                                        std::string table_arn) {
  const std::string region = corvabel::dynamodb::get_region_from_arn(table_arn);
  const std::string table_name = corvabel::dynamodb::get_table_name_from_arn(table_arn);
  // The empty scope ties the call to no job; start_job passes one that carries its job id.
  auto looking_up = get_table_schema(app, table_arn, profile, AwsCallScope{});
  auto schema = co_await std::move(looking_up);
  if (!schema) co_return std::unexpected(std::move(schema.error()));

  auto creating = create_dynamodb_client(app, profile, region);
  auto client = co_await std::move(creating);
  if (!client) co_return std::unexpected(ErrorResponse::from_msg(std::move(client.error())));

  // The client is passed as a copy because the segments still need it below.
  auto estimating =
      jobs_detail::recorded_table_estimates(app, *client, profile, region, table_arn, table_name, AwsCallScope{});
  auto estimates = co_await std::move(estimating);
  if (!estimates) co_return std::unexpected(std::move(estimates.error()));

  jobs_detail::SegmentPlan plan;
  plan.client = std::move(*client);
  plan.table_name = table_name;
  plan.partition_key = schema->pk.name;
  if (schema->sk) plan.sort_key = schema->sk->name;
  plan.projection = corvabel::dynamodb::build_key_projection(
      plan.partition_key, plan.sort_key ? std::optional<std::string_view>(*plan.sort_key) : std::nullopt);
  plan.cancel_flag = std::make_shared<std::atomic<bool>>(false);  // never set: this truncate cannot be cancelled
  // The size sets the split, not the item count. 100 MiB needs one segment at 128 MiB each, but
  // the base for sizes from 64 up to 512 MiB raises that to 8.
  plan.total_segments = truncate_segment_count(estimates->bytes);

  platform::async::JoinSet<TruncateSegmentOutcome> segments;
  jobs_detail::spawn_segments(segments, plan, std::nullopt);
  TruncateTableResult totals;
  totals.segment_count = plan.total_segments;
  while (true) {
    auto joining = segments.join_next();
    auto finished = co_await joining;
    // Nothing left to join means that every segment has ended well, since any failure returns from
    // inside the loop.
    if (!finished) break;
    // There are two layers of failure: the outer result says whether the task itself ran to its
    // end, the inner one is the worker's own outcome. The outer must be checked before the inner
    // is read.
    if (!finished->result) {
      segments.abort_all();
      co_return std::unexpected(ErrorResponse::from_msg(finished->result.error().message()));
    }
    if (!*finished->result) {
      // The first failure ends the whole truncate. Items already deleted stay deleted, and the
      // caller gets the error without the partial totals.
      segments.abort_all();
      const TruncateSegmentError& error = finished->result->error();
      co_return std::unexpected(ErrorResponse::from_msg(
          error.kind == TruncateSegmentError::Kind::cancelled ? std::string(kTruncateCancelledByUser) : error.message));
    }
    totals.deleted_count = saturating_add(totals.deleted_count, (*finished->result)->deleted_count);
    totals.scanned_count = saturating_add(totals.scanned_count, (*finished->result)->scanned_count);
  }
  co_return totals;
}

// ---- Job records --------------------------------------------------------------

float truncate_progress_pct(std::uint64_t deleted_count, std::uint64_t estimated_total_items,
                            std::uint64_t segments_completed, std::uint64_t total_segments) noexcept {
  // Each counter goes to single precision before the division, and the
  // ratio is capped before it is scaled, so the result never passes 100.
  if (estimated_total_items > 0) {
    // With 200 items estimated, 50 deletes give 25 percent. The estimate can be lower than the
    // real count, so 300 deletes give a ratio of 1.5, which is cut to 1 and shown as 100.
    const float ratio = static_cast<float>(deleted_count) / static_cast<float>(estimated_total_items);
    return 100.0F * std::min(1.0F, ratio);
  }
  // With no item estimate to divide by, finished segments stand in: 1 of 4 gives 25 percent.
  if (total_segments > 0) {
    const float ratio = static_cast<float>(segments_completed) / static_cast<float>(total_segments);
    return 100.0F * std::min(1.0F, ratio);
  }
  return 0.0F;
}

// Copies the job into a value that can leave the lock, so for a job in the map the caller must
// hold jobs_lock. The percentage is worked out anew here and not stored, so it always fits the
// counts beside it. The cancel flag and token stay behind.
TruncateJobSummary TruncateJobState::to_summary() const {
  TruncateJobSummary summary;
  summary.job_id = job_id;
  summary.table_arn = table_arn;
  summary.table_name = table_name;
  summary.status = status;
  summary.total_segments = total_segments;
  summary.segments_completed = segments_completed;
  summary.estimated_total_items = estimated_total_items;
  summary.scanned_count = scanned_count;
  summary.deleted_count = deleted_count;
  summary.progress_pct =
      truncate_progress_pct(deleted_count, estimated_total_items, segments_completed, total_segments);
  summary.created_at = created_at;
  summary.started_at = started_at;
  summary.updated_at = updated_at;
  summary.completed_at = completed_at;
  summary.error_message = error_message;
  return summary;
}

// Puts a cancelled truncate into the call trace as one made-up TruncateTable record. run_job uses
// it both when the cancel came before the start and when it stopped running segments.
void emit_truncate_cancelled_call(const host::AppHandle& app, const std::string& job_id, const std::string& profile,
                                  const std::string& table_arn) {
  const std::string region = corvabel::dynamodb::get_region_from_arn(table_arn);
  const auto context = corvabel::dynamodb::aws_error_context("TruncateTable", profile, region, table_arn);
  corvabel::aws_tracing::AwsCallRecord record;
  record.call_id = "aws-call-" + platform::base::uuid_v4();
  // The job id is the parent, the same id start_job puts in the scope of its own calls.
  record.parent_id = job_id;
  record.service = corvabel::aws_tracing::AwsService::dynamodb;
  record.operation = "TruncateTable";
  record.profile = profile;
  record.region = region;
  record.resource = table_arn;
  record.phase = corvabel::aws_tracing::AwsCallPhase::cancelled;
  record.started_at = jobs_detail::utc_now();
  // No time passes in this record: start equals finish, with a duration and an attempt count of
  // zero.
  record.finished_at = record.started_at;
  record.duration_ms = 0;
  record.attempt_count = 0;
  record.error = corvabel::aws_tracing::cancelled_error(context, kTruncateCancelledByUser);
  // Announced as failed only: no call ran, so none was ever started.
  (void)host::emit_aws_call_failed(app, std::move(record));
}

// ---- The manager --------------------------------------------------------------

TruncateManager::TruncateManager() : state_(std::make_shared<TruncateManagerState>()) {}

void register_truncate_manager(const host::AppHandle& app) { app.manage(std::make_shared<TruncateManager>()); }

// The single way run_job and the progress task change a stored job. The change runs while
// jobs_lock is held, so it must be short and must not take that lock again. The result is a
// snapshot, or none when the id is unknown, in which case no event goes out.
platform::async::Task<std::optional<TruncateJobSummary>> update_job(host::AppHandle app,
                                                                    std::shared_ptr<TruncateManagerState> state,
                                                                    std::string job_id, TruncateJobChange change) {
  std::optional<TruncateJobSummary> summary;
  {
    auto locking = state->jobs_lock.lock();
    platform::async::MutexGuard guard = co_await locking;
    auto found = state->jobs.find(job_id);
    if (found == state->jobs.end()) co_return std::nullopt;
    change(found->second);
    // Stamped after the change and before the snapshot, so the event carries the new time along
    // with the new values.
    found->second.updated_at = jobs_detail::utc_now();
    summary = found->second.to_summary();
    // Announced under the lock: updates of one job (progress, a finished
    // segment) race on different tasks, and an event sent after a newer one
    // would show counts going backwards. An emit only queues, never waits.
    jobs_detail::announce(app, *summary);
  }
  co_return summary;
}

platform::async::Task<std::expected<TruncateStartResponse, std::string>> TruncateManager::start_job(
    host::AppHandle app, std::string table_arn, std::string profile) const {
  // The copy keeps the maps alive across the awaits below, and the job task, which outlives this
  // call, is handed the same state.
  const std::shared_ptr<TruncateManagerState> state = state_;
  const std::string table_name = corvabel::dynamodb::get_table_name_from_arn(table_arn);

  // The table is reserved at the check and stays so until its job is in the
  // map, so two starts that overlap cannot both pass; the lock itself is
  // never held across the calls in between.
  {
    auto locking = state->jobs_lock.lock();
    platform::async::MutexGuard guard = co_await locking;
    // Finished jobs stay in the map, so finding the table there is not enough; the status has to
    // be active too.
    const bool running = std::any_of(state->jobs.begin(), state->jobs.end(), [&](const auto& entry) {
      return entry.second.table_arn == table_arn && corvabel::protocol::events::is_active(entry.second.status);
    });
    // Lock order: the job map's lock, then the reservations' (a leaf).
    std::lock_guard reservations(state->reservations_mutex);
    // The insert is tried only when no job is active, so a refusal for a running job leaves no
    // entry behind. When the insert itself fails, another start owns the entry, and returning
    // before the TableReservation exists keeps that entry in place.
    if (running || !state->reserved_tables.insert(table_arn).second) {
      co_return std::unexpected(std::string(kTruncateJobAlreadyRunning));
    }
  }
  // From here on any early return clears the reservation through the destructor, so a failed start
  // does not block the table.
  jobs_detail::TableReservation reservation(state, table_arn);
  // Asked only once the table is reserved: an import start that registers
  // its job after this look finds the reservation and refuses instead.
  if (auto imports = app.try_state<TableImportActivity>()) {
    // When no import service is registered, the check is skipped and the start goes on.
    auto asking = imports->has_active_import_for_table(table_arn);
    const bool importing = co_await std::move(asking);
    if (importing) co_return std::unexpected(std::string(kImportJobAlreadyRunning));
  }

  const std::string region = corvabel::dynamodb::get_region_from_arn(table_arn);
  // Chosen before the job exists so that the estimate and schema calls below can already be traced
  // under it.
  const std::string job_id = platform::base::uuid_v4();
  auto creating = create_dynamodb_client(app, profile, region);
  auto client = co_await std::move(creating);
  if (!client) co_return std::unexpected(std::move(client.error()));

  const AwsCallScope scope{job_id, std::nullopt, std::nullopt};
  auto estimating =
      jobs_detail::recorded_table_estimates(app, std::move(*client), profile, region, table_arn, table_name, scope);
  auto estimates = co_await std::move(estimating);
  if (!estimates) co_return std::unexpected(std::move(estimates.error().message));
  const std::uint64_t total_segments = truncate_segment_count(estimates->bytes);

  auto looking_up = get_table_schema(app, table_arn, profile, scope);
  auto schema = co_await std::move(looking_up);
  if (!schema) co_return std::unexpected(corvabel::dynamodb::error_response_user_message(schema.error()));

  // Built outside the map, so no lock is needed until it is stored. Each step that can return an
  // error is behind it, so a failed start leaves no job to clean up.
  TruncateJobState job;
  job.job_id = job_id;
  job.table_arn = table_arn;
  job.table_name = table_name;
  job.cancel_flag = std::make_shared<std::atomic<bool>>(false);
  job.total_segments = total_segments;
  job.estimated_total_items = estimates->items;
  job.created_at = jobs_detail::utc_now();
  job.updated_at = job.created_at;
  job.status = TruncateJobStatus::queued;

  TruncateJobRun run;
  run.job_id = job_id;
  run.profile = profile;
  run.table_arn = table_arn;
  run.table_name = table_name;
  run.partition_key = schema->pk.name;
  if (schema->sk) run.sort_key = schema->sk->name;
  run.total_segments = total_segments;
  // Both sides share one atomic: cancel_job sets it through the stored job and the workers read it
  // through the run. The flag and token must be taken here, before the job is moved into the map.
  run.cancel_flag = job.cancel_flag;
  run.cancel_token = job.cancel_token;

  TruncateJobSummary summary;
  {
    auto locking = state->jobs_lock.lock();
    platform::async::MutexGuard guard = co_await locking;
    // The job is moved from here, so the summary is read from the stored entry.
    auto& stored = state->jobs.insert_or_assign(job_id, std::move(job)).first->second;
    summary = stored.to_summary();
    // The job now stands for the table in the active check.
    reservation.release();
  }
  // Announced before the task is spawned, so the queued event goes out ahead of the running one.
  jobs_detail::announce(app, summary);
  // Nobody waits for the detached task; its progress and its end are seen through the map and the
  // events. It gets its arguments by value because this frame is gone long before it finishes.
  app.runtime().spawn(run_job(app, state, std::move(run))).detach();
  co_return TruncateStartResponse{job_id, table_name, total_segments, estimates->items};
}

// Asks for the cancel and returns without waiting for the workers. The summary says "cancelling";
// run_job writes the final status later.
platform::async::Task<std::expected<TruncateJobSummary, std::string>> TruncateManager::cancel_job(
    host::AppHandle app, std::string job_id) const {
  TruncateJobSummary summary;
  CancelFlag flag;
  platform::async::CancellationToken token;
  {
    auto locking = state_->jobs_lock.lock();
    platform::async::MutexGuard guard = co_await locking;
    auto found = state_->jobs.find(job_id);
    if (found == state_->jobs.end()) co_return std::unexpected(std::string(kTruncateJobNotFound));
    TruncateJobState& job = found->second;
    // A job that has already ended comes back unchanged and without an event, so a late cancel
    // cannot overwrite its final status.
    if (!corvabel::protocol::events::is_active(job.status)) co_return job.to_summary();
    job.status = TruncateJobStatus::cancelling;
    job.updated_at = jobs_detail::utc_now();
    summary = job.to_summary();
    // Copied out under the lock, so both can be used after it is released, when the reference into
    // the map may no longer be used.
    flag = job.cancel_flag;
    token = job.cancel_token;
    // Announced under the lock, as every update is, and before the workers
    // are told, so "cancelling" always comes before the job's last event.
    jobs_detail::announce(app, summary);
  }
  // Set before the token fires, so when a worker ends because of the token, run_job already finds
  // the flag true.
  flag->store(true);
  // The workers stop at once, their requests in flight abandoned.
  token.cancel();
  co_return summary;
}

// A table is busy from its reservation until its latest job stops being active. start_job stores
// the job and drops the reservation under jobs_lock, and this holds the same lock for both looks,
// so it cannot fall between the two.
platform::async::Task<bool> TruncateManager::is_table_busy(std::string table_arn) const {
  const std::shared_ptr<TruncateManagerState> state = state_;
  auto locking = state->jobs_lock.lock();
  platform::async::MutexGuard guard = co_await locking;
  const TruncateJobState* latest = nullptr;
  for (const auto& [id, job] : state->jobs) {
    if (job.table_arn != table_arn) continue;
    // On equal times the entry met later in the map wins.
    if (latest == nullptr || job.updated_at >= latest->updated_at) latest = &job;
  }
  if (latest != nullptr && corvabel::protocol::events::is_active(latest->status)) co_return true;
  // Lock order: the job map's lock, then the reservations'.
  std::lock_guard reservations(state->reservations_mutex);
  co_return state->reserved_tables.contains(table_arn);
}

// Finished jobs count as well, so the outcome of the last truncate can still be read; none means
// that the map holds no job for this table.
platform::async::Task<std::optional<TruncateJobSummary>> TruncateManager::get_latest_for_table(
    std::string table_arn) const {
  auto locking = state_->jobs_lock.lock();
  platform::async::MutexGuard guard = co_await locking;
  // Points into the map, so it is valid only while the guard is held; the caller gets a copied
  // summary.
  const TruncateJobState* latest = nullptr;
  for (const auto& [id, job] : state_->jobs) {
    if (job.table_arn != table_arn) continue;
    if (latest == nullptr || job.updated_at >= latest->updated_at) latest = &job;
  }
  if (latest == nullptr) co_return std::nullopt;
  co_return latest->to_summary();
}

// ---- The job task -------------------------------------------------------------

platform::async::Task<void> run_job(host::AppHandle app, std::shared_ptr<TruncateManagerState> state,
                                    TruncateJobRun run) {
  using corvabel::protocol::events::TruncateJobStatus;
  // Decides under the lock whether the job may start. A cancel takes the same lock, so it lands
  // either before this, and the job ends without deleting anything, or after it, and reaches the
  // workers through the flag and token.
  auto starting = update_job(app, state, run.job_id, [](TruncateJobState& job) {
    if (job.status == TruncateJobStatus::cancelling) {
      job.status = TruncateJobStatus::cancelled;
      job.error_message = std::string(kTruncateCancelledByUser);
      job.completed_at = jobs_detail::utc_now();
    } else if (job.status == TruncateJobStatus::queued) {
      job.status = TruncateJobStatus::running;
      if (!job.started_at) job.started_at = jobs_detail::utc_now();
    }
  });
  const std::optional<TruncateJobSummary> started = co_await std::move(starting);
  if (!started) co_return;
  if (started->status == TruncateJobStatus::cancelled) {
    emit_truncate_cancelled_call(app, run.job_id, run.profile, run.table_arn);
    co_return;
  }
  // Any other status was left untouched by the change above, so there is nothing to run.
  if (started->status != TruncateJobStatus::running) co_return;

  const std::string region = corvabel::dynamodb::get_region_from_arn(run.table_arn);
  auto creating = create_dynamodb_client(app, run.profile, region);
  auto client = co_await std::move(creating);
  if (!client) {
    std::string failure = std::move(client.error());
    // Ends the job before the channel and the segments exist, so there is no progress to drain
    // first.
    auto failing = update_job(app, state, run.job_id, [failure](TruncateJobState& job) {
      job.status = TruncateJobStatus::failed;
      job.error_message = failure;
      job.completed_at = jobs_detail::utc_now();
    });
    (void)co_await std::move(failing);
    co_return;
  }

  jobs_detail::SegmentPlan plan;
  plan.client = std::move(*client);
  plan.table_name = run.table_name;
  plan.partition_key = run.partition_key;
  plan.sort_key = run.sort_key;
  plan.projection = corvabel::dynamodb::build_key_projection(
      plan.partition_key, plan.sort_key ? std::optional<std::string_view>(*plan.sort_key) : std::nullopt);
  plan.cancel_flag = run.cancel_flag;
  plan.cancel_token = run.cancel_token;
  plan.total_segments = run.total_segments;

  auto channel = platform::async::channel<TruncateSegmentProgress>();
  // Kept in an optional so that it can be destroyed early. A sender still alive in this frame
  // would keep the channel open, and the wait for the progress task below would never end.
  std::optional<platform::async::Sender<TruncateSegmentProgress>> sender(std::move(channel.first));
  // Started before the segments, so reports are taken in while they run; its handle is awaited
  // once they are done.
  auto progress = app.runtime().spawn(jobs_detail::collect_progress(app, state, run.job_id, std::move(channel.second)));
  platform::async::JoinSet<TruncateSegmentOutcome> segments;
  jobs_detail::spawn_segments(segments, plan, sender);
  // Only the segments hold senders now: the channel closes with the last one.
  sender.reset();

  bool cancelled = false;
  std::optional<std::string> failure;
  while (true) {
    auto joining = segments.join_next();
    auto finished = co_await joining;
    if (!finished) break;
    // Both layers must hold: the task ran to its end and its worker reported success. The item
    // counts in that result are not added here, because the progress messages have already carried
    // them.
    if (finished->result && *finished->result) {
      auto counting = update_job(app, state, run.job_id, [](TruncateJobState& job) { job.segments_completed += 1; });
      (void)co_await std::move(counting);
      continue;
    }
    if (!finished->result) {
      failure = finished->result.error().message();
    } else if (finished->result->error().kind == TruncateSegmentError::Kind::cancelled) {
      cancelled = true;
    } else {
      failure = finished->result->error().message;
    }
    // One failed or cancelled segment decides the outcome, so the others are not waited for but
    // aborted below.
    break;
  }
  if (cancelled || run.cancel_flag->load() || failure) segments.abort_all();

  // Every sender is gone once the aborted segments are dropped, and each
  // worker reports what it had confirmed as its frame goes, so every delete
  // DynamoDB confirmed is in the job before its last event.
  auto progress_done = co_await progress;
  (void)progress_done;

  // The flag is read again after the progress is drained, to catch a cancel that came in
  // meanwhile. A cancel outranks a failure: if a segment failed and the user cancelled before this
  // line, the job ends cancelled and the failure text is not stored.
  const bool ends_cancelled = cancelled || run.cancel_flag->load();
  auto finishing = update_job(app, state, run.job_id, [ends_cancelled, failure](TruncateJobState& job) {
    job.completed_at = jobs_detail::utc_now();
    if (ends_cancelled) {
      job.status = TruncateJobStatus::cancelled;
      job.error_message = std::string(kTruncateCancelledByUser);
    } else if (failure) {
      job.status = TruncateJobStatus::failed;
      job.error_message = failure;
    } else {
      job.status = TruncateJobStatus::completed;
    }
  });
  (void)co_await std::move(finishing);
  // Uses the value captured for the final update, not a new look at the flag, so the trace record
  // and the stored status always agree.
  if (ends_cancelled) emit_truncate_cancelled_call(app, run.job_id, run.profile, run.table_arn);
}

}  // namespace corvabel_lib::service::dynamo_table_service
