/*
 * Starts, cancels, acknowledges and looks up full table exports. Jobs started here sit in a
 * registry guarded by registry_lock, and their state is also written through persistence; cancel
 * and acknowledge look in the registry first and fall back to the stored record. Starting reads
 * the table's size estimates, plans the segments, then registers and stores the job under the lock
 * before run_job is spawned in the background. Callers get summaries, and an event goes out only
 * after a changed state has been stored.
 */
#include "corvabel_lib/service/full_table_export/manager.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include <corvabel/dynamodb/table_arn.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <platform/base/utf.hpp>

#include "corvabel/app/runtime_paths.hpp"
#include "corvabel/app/shell_paths.hpp"
#include "corvabel_lib/host/events.hpp"
#include "corvabel_lib/service/dynamo_table_service.hpp"
#include "corvabel_lib/service/full_table_export/output.hpp"
#include "corvabel_lib/service/full_table_export/persistence.hpp"
#include "corvabel_lib/service/full_table_export/planner.hpp"

namespace corvabel_lib::service::full_table_export {
namespace {
namespace export_manager_detail {

platform::base::UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Job ids carry local time, while the job's own timestamps stay in UTC. The stamp has whole
// seconds, so two starts within one second share a base and need the suffix.
std::string local_base_id(platform::base::UtcTime now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return base_job_id(local);
}

struct Estimates {
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
};

// Asks the service for the table's item count and size. Both are estimates: a missing or negative
// item count becomes 0, which start_export handles apart, while a failed call or an answer without
// a table ends the start with an error text.
platform::async::Task<std::expected<Estimates, std::string>> describe_estimates(corvabel::dynamodb::DynamoClient client,
                                                                               std::string table_name) {
  platform::aws::dynamodb::DescribeTableRequest request;
  request.table_name = std::move(table_name);
  auto describing = client->describe_table(std::move(request));
  auto described = co_await std::move(describing);
  if (!described) co_return std::unexpected(fmt::format("Describe table failed: {}", described.error().display_text()));
  if (!described->table) co_return std::unexpected(std::string("Table metadata missing"));
  const auto& table = *described->table;
  Estimates out;
  out.items = table.item_count && *table.item_count > 0 ? static_cast<std::uint64_t>(*table.item_count) : 0;
  if (table.table_size_bytes) {
    out.bytes = *table.table_size_bytes > 0 ? static_cast<std::uint64_t>(*table.table_size_bytes) : 0;
  } else {
    // Without a reported size each item is taken as 1024 bytes, so 3 items give 3072. The division
    // checks beforehand whether the product would overflow and pins it to the largest value, as a
    // wrapped product would look like a tiny table to the segment planner.
    out.bytes = out.items > UINT64_MAX / 1024 ? UINT64_MAX : out.items * 1024;
  }
  co_return out;
}

}  // namespace export_manager_detail
}  // namespace

namespace manager_detail = export_manager_detail;

// Storing comes first and its failure returns early, so listeners are not told of a state that was
// not saved.
std::expected<void, std::string> publish_job_state(const host::AppHandle& app, const ExportJobState& job) {
  if (auto written = persistence::persist_job_state(app, job); !written) return written;
  host::emit_export_job_updated(app, to_summary(job));
  return {};
}

// The registry lives behind a shared pointer, so copies of a manager work on the same jobs and
// lock, and the const methods can still change them.
FullExportManager::FullExportManager() : inner_(std::make_shared<InnerManager>()) {}

std::shared_ptr<FullExportManager> register_export_manager(const host::AppHandle& app) {
  app.manage(std::make_shared<FullExportManager>());
  // Read back from the app, so the caller holds the instance that other lookups by type will find.
  return app.try_state<FullExportManager>();
}

std::expected<void, std::string> FullExportManager::reconcile_persisted_jobs(const host::AppHandle& app) const {
  return persistence::reconcile_persisted_jobs(app, manager_detail::utc_now());
}

platform::async::Task<std::expected<StartExportResponse, std::string>> FullExportManager::start_export(
    host::AppHandle app, std::string profile_name, std::string table_arn,
    std::optional<FullExportOptions> options) const {
  using Result = std::expected<StartExportResponse, std::string>;
  const FullExportManager self = *this;
  const FullExportOptions opts = options.value_or(FullExportOptions{});
  const std::string table_name = corvabel::dynamodb::get_table_name_from_arn(table_arn);
  const std::string region = corvabel::dynamodb::get_region_from_arn(table_arn);

  // The network calls and the planning run before the registry lock is taken, so a slow answer
  // does not hold up cancel or acknowledge. The price is that a second start for a busy table is
  // refused only after these calls.
  auto creating = dynamo_table_service::create_dynamodb_client(app, profile_name, region);
  auto client = co_await std::move(creating);
  if (!client) co_return Result(std::unexpected(std::move(client.error())));
  auto describing = manager_detail::describe_estimates(*client, table_name);
  auto estimates = co_await std::move(describing);
  if (!estimates) co_return Result(std::unexpected(std::move(estimates.error())));

  // The planner receives the caller's scan limit as given; the clamped value below is what the job
  // stores.
  auto planned = planner::derive_segment_count(estimates->bytes, opts.segments, opts.scan_limit);
  if (!planned) co_return Result(std::unexpected(std::move(planned.error())));
  const std::uint64_t segments = *planned;
  if (segments == 0) co_return Result(std::unexpected(std::string("Derived zero segments")));
  // A limit of 0 becomes 1, 5000 becomes 1000, and none given means 1000.
  const std::int32_t scan_limit = opts.scan_limit ? std::clamp<std::int32_t>(*opts.scan_limit, 1, 1000) : 1000;
  const ExportOutputFormat format = opts.output_format.value_or(ExportOutputFormat::jsonl_gzip);
  std::optional<std::string> warning = planner::segment_warning(segments);

  // One clock reading serves the id and both timestamps, so they cannot disagree by a second.
  const platform::base::UtcTime now = manager_detail::utc_now();
  const std::string base_id = manager_detail::local_base_id(now);

  ExportJobState job;
  {
    // The check for a running job, the choice of the id and the insertion happen under one hold of
    // the lock. Released in between, two starts could both find the table free or settle on the
    // same id.
    auto locking = inner_->registry_lock.lock();
    platform::async::MutexGuard guard = co_await locking;
    auto& jobs = inner_->jobs;
    // The table's ARN decides, so exports of different tables can run side by side.
    const bool active = std::ranges::any_of(
        jobs, [&](const auto& entry) { return entry.second.table_arn == table_arn && entry.second.is_active(); });
    if (active) co_return Result(std::unexpected(std::string(kExportAlreadyRunning)));
    // Past the check above, what is left for this table is finished, so no running job loses its
    // entry. Later calls that name an erased job go to its stored record.
    std::erase_if(jobs, [&](const auto& entry) { return entry.second.table_arn == table_arn; });

    auto data_dir =
        corvabel::app::runtime_paths::app_data_dir(corvabel::app::ShellPaths::from_process_environment());
    if (!data_dir) {
      co_return Result(std::unexpected("Unable to resolve app data directory: " + data_dir.error().message));
    }
    // The predicate reads the registry without locking, as the lock is already held here; it lets
    // the search reject ids that jobs in memory already use.
    auto job_id = persistence::resolve_unique_snapshot_id(
        app, *data_dir, table_name, table_arn, base_id,
        [&jobs](std::string_view candidate) { return jobs.contains(std::string(candidate)); });
    if (!job_id) co_return Result(std::unexpected(std::move(job_id.error())));
    auto job_dir = planner::job_directory(*data_dir, table_name, *job_id);
    if (!job_dir) co_return Result(std::unexpected(std::move(job_dir.error())));

    job.job_id = *job_id;
    job.table_arn = table_arn;
    job.table_name = table_name;
    job.profile_name = profile_name;
    job.status = ExportJobStatus::queued;
    job.output_format = format;
    job.total_segments = segments;
    // An estimate of 0 is replaced by the segment count, which was checked above to be above zero,
    // so the stored job never carries a zero item estimate. The response below still reports the
    // 0.
    job.estimated_total_items = estimates->items == 0 ? segments : estimates->items;
    job.estimated_total_bytes = estimates->bytes;
    job.scan_limit = scan_limit;
    job.created_at = now;
    job.updated_at = now;
    job.job_dir = *job_dir;
    jobs.insert_or_assign(job.job_id, job);
    // Written while the registry is held, so no cancel can be overwritten
    // by this first write. A job that cannot be stored never runs, and is
    // not left behind to block the next export of the table.
    if (auto written = persistence::persist_job_state(app, job); !written) {
      jobs.erase(job.job_id);
      output::cleanup_dir(job.job_dir);
      co_return Result(std::unexpected(std::move(written.error())));
    }
  }

  StartExportResponse response;
  response.job_id = job.job_id;
  response.table_name = table_name;
  response.total_segments = segments;
  response.estimated_total_items = estimates->items;
  response.estimated_total_bytes = estimates->bytes;
  // Empty when the directory's path is not valid UTF-8, since the response carries text.
  response.output_directory = platform::base::is_valid_utf8(job.job_dir.native()) ? job.job_dir.native() : std::string();
  response.warning = std::move(warning);
  response.output_format = format;
  // Spawned after the lock is released and the response is filled, because job is moved away here.
  // The task works on its own copy of the state, apart from the registry entry, and being detached
  // it does not delay the response.
  app.runtime().spawn(self.run_job(app, std::move(job), std::move(*client))).detach();
  co_return response;
}

platform::async::Task<std::expected<ExportJobSummary, std::string>> FullExportManager::cancel_job(
    host::AppHandle app, std::string job_id) const {
  using Result = std::expected<ExportJobSummary, std::string>;
  {
    auto locking = inner_->registry_lock.lock();
    platform::async::MutexGuard guard = co_await locking;
    auto found = inner_->jobs.find(job_id);
    if (found != inner_->jobs.end()) {
      ExportJobState& job = found->second;
      // A finished job is answered with its summary and no error, so a cancel that arrives too
      // late is harmless to the caller.
      if (!job.is_active()) co_return Result(to_summary(job));
      job.status = ExportJobStatus::cancelling;
      // The status above changes the registry entry alone. The flag is reached through a pointer,
      // which is what lets a signal cross to another copy of the state.
      job.cancel_requested->store(true);
      job.updated_at = manager_detail::utc_now();
      if (auto written = persistence::persist_job_state(app, job); !written) {
        co_return Result(std::unexpected(std::move(written.error())));
      }
      ExportJobSummary summary = to_summary(job);
      host::emit_export_job_updated(app, summary);
      co_return Result(std::move(summary));
    }
  }
  // A job of an earlier run is answered as stored, never cancelled.
  auto stored = persistence::load_persisted_export_job_state(app, job_id);
  if (!stored) co_return Result(std::unexpected(std::move(stored.error())));
  if (!*stored) co_return Result(std::unexpected(std::string(kExportJobNotFound)));
  co_return Result(to_summary(**stored));
}

platform::async::Task<std::expected<ExportJobSummary, std::string>> FullExportManager::acknowledge_job(
    host::AppHandle app, std::string job_id) const {
  using Result = std::expected<ExportJobSummary, std::string>;
  {
    auto locking = inner_->registry_lock.lock();
    platform::async::MutexGuard guard = co_await locking;
    auto found = inner_->jobs.find(job_id);
    if (found != inner_->jobs.end()) {
      ExportJobState& job = found->second;
      if (job.is_active()) co_return Result(std::unexpected(std::string(kCannotAcknowledgeActive)));
      if (!job.acknowledged_at) {
        const platform::base::UtcTime now = manager_detail::utc_now();
        // The change is made on a copy and takes the entry's place only once it is stored; if
        // storing fails, the entry stays unacknowledged and the call can be repeated.
        ExportJobState changed = job;
        changed.acknowledged_at = now;
        changed.updated_at = now;
        if (auto written = persistence::persist_job_state(app, changed); !written) {
          co_return Result(std::unexpected(std::move(written.error())));
        }
        job = std::move(changed);
        host::emit_export_job_updated(app, to_summary(job));
      }
      // A job acknowledged earlier arrives here directly: its first time is kept, and nothing is
      // written or emitted.
      co_return Result(to_summary(job));
    }
  }
  // Not in the registry: the same rules are applied to the stored record, with an active job
  // refused and an acknowledged one returned unchanged.
  auto stored = persistence::load_persisted_export_job_state(app, job_id);
  if (!stored) co_return Result(std::unexpected(std::move(stored.error())));
  if (!*stored) co_return Result(std::unexpected(std::string(kExportJobNotFound)));
  ExportJobState& job = **stored;
  if (job.is_active()) co_return Result(std::unexpected(std::string(kCannotAcknowledgeActive)));
  if (job.acknowledged_at) co_return Result(to_summary(job));
  const platform::base::UtcTime now = manager_detail::utc_now();
  job.acknowledged_at = now;
  job.updated_at = now;
  if (auto published = publish_job_state(app, job); !published) {
    co_return Result(std::unexpected(std::move(published.error())));
  }
  co_return Result(to_summary(job));
}

// Gives the first unacknowledged record that can be read, in the order the repository returns
// them. Unreadable records are passed over, so one of them does not hide the others. No match is
// an empty optional, while a failing repository is an error.
std::expected<std::optional<ExportJobSummary>, std::string> FullExportManager::get_latest_for_table(
    const host::AppHandle& app, std::string_view table_arn) const {
  auto records = persistence::with_table_export_repo(
      app, [&](corvabel::local_store::TableExportRepository& repo) { return repo.unacknowledged_for_table(table_arn); });
  if (!records) return std::unexpected(std::move(records.error()));
  for (const auto& record : *records) {
    if (auto job = persistence::readable_export_job_state(record)) return std::optional<ExportJobSummary>(to_summary(*job));
  }
  return std::optional<ExportJobSummary>{};
}

}  // namespace corvabel_lib::service::full_table_export
