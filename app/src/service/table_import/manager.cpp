/*
 * Creates, tracks, cancels and recovers table import jobs, and builds the sources and key schemas
 * they need. start_import reads the destination's keys, validates an item source whole, registers
 * the job as queued and starts a detached task, which reports back through update_job and
 * record_dispatch. Live jobs sit in one registry shared by copies of the manager and guarded by an
 * async lock; requests about other jobs fall back to stored rows. reconcile_persisted_jobs has to
 * run before new imports start, since it fails each readable stored job that is still active.
 */
#include "corvabel_lib/service/table_import/manager.hpp"

#include <algorithm>
#include <memory>
#include <variant>

#include <fmt/format.h>
#include <corvabel/dynamodb/request_summary.hpp>
#include <corvabel/dynamodb/table_arn.hpp>
#include <platform/base/log.hpp>
#include <platform/base/random.hpp>
#include <platform/base/utf.hpp>

#include <corvabel/aws_auth/shared_config.hpp>
#include <corvabel/dynamodb/request_summary.hpp>
#include <corvabel/local_store/table_schema.hpp>
#include <platform/aws/s3/s3_client.hpp>

#include "corvabel_lib/host/events.hpp"
#include "corvabel_lib/service/dynamo_table_service.hpp"
#include "corvabel_lib/service/job_time.hpp"
#include "corvabel_lib/service/table_import/persistence.hpp"

namespace corvabel_lib::service::table_import {

using corvabel::import::DestinationKeyAttribute;
using corvabel::import::DestinationKeySchema;
using corvabel::import::ImportSourceAdapterPtr;

namespace {
namespace table_import_manager_detail {

// Returns a view into text, so the caller's string must outlive it. For " ab " start is 1 and end
// is 2, which gives a length of 2; text of blanks only gives an empty view.
std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(blanks);
  return text.substr(start, end - start + 1);
}

void announce(const host::AppHandle& app, const imports::ImportJobSummary& summary) {
  // A window that cannot be reached catches up on its next event or request.
  (void)app.emit_payload(host::kImportJobUpdated, summary);
}

std::string items_text(std::uint64_t n) { return fmt::format("{} {}", n, n == 1 ? "item" : "items"); }

// A job found cut off: what is known written, and what may be as well.
std::string interrupted_message(const ImportJobState& job) {
  // With nothing in doubt the fixed text is enough. With 40 written and 10 unknown it goes on with
  // "40 items known written; 10 more from the last batches may or may not have been written."
  if (job.unknown_items == 0) return std::string(kImportInterrupted);
  return fmt::format("{}: {} known written; {} more from the last batches may or may not have been written.",
                     kImportInterrupted, items_text(job.written_items), job.unknown_items);
}

// total must not be zero; to_summary checks that before it calls. 3 of 4 gives 75, and 5 of 4 is
// held at 100, since an estimate can be lower than what is really processed.
float bounded_ratio_pct(std::uint64_t processed, std::uint64_t total) {
  const float ratio = static_cast<float>(processed) / static_cast<float>(total);
  return std::min(ratio, 1.0F) * 100.0F;
}

// An editor, file or S3 source read and validated whole: refused when the
// source fails or has blocking errors.
platform::async::Task<std::expected<corvabel::import::ValidatedImport, std::string>> read_items_source(
    host::AppHandle app, imports::ImportSource source, DestinationKeySchema keys) {
  using Result = std::expected<corvabel::import::ValidatedImport, std::string>;
  auto building = build_source_adapter(std::move(app), std::move(source));
  auto adapter = co_await std::move(building);
  if (!adapter) {
    Result failed = std::unexpected(std::move(adapter.error()));
    co_return failed;
  }
  // The adapter stays alive in this frame until its read ends.
  const ImportSourceAdapterPtr reader = std::move(*adapter);
  // Reads the whole source into memory, unlike a table source, which the job reads page by page.
  auto reading = reader->read(std::move(keys));
  auto read = co_await std::move(reading);
  if (!read) {
    Result failed = std::unexpected(import_error_message(read.error()));
    co_return failed;
  }
  if (!read->result.can_import) {
    Result failed = std::unexpected(std::string(kImportBlockingErrors));
    co_return failed;
  }
  Result ok = std::move(*read);
  co_return ok;
}

}  // namespace table_import_manager_detail
}  // namespace

namespace tim_detail = table_import_manager_detail;

// Passes on the converter's message when the type has no matching key kind.
std::expected<DestinationKeyAttribute, std::string> key_descriptor(std::string name, std::string_view key_type) {
  auto kind = corvabel::import::from_dynamodb_kind(key_type);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return DestinationKeyAttribute{std::move(name), *kind};
}

std::string error_response_user_message(const corvabel::dynamodb::ErrorResponse& response) {
  return corvabel::dynamodb::error_response_user_message(response);
}

// Looks the table up through get_table_schema and turns its key types into import kinds. A failure
// at any step ends it with a message for the user, so the caller gets either a complete schema or
// none.
platform::async::Task<std::expected<DestinationKeySchema, std::string>> destination_keys(host::AppHandle app,
                                                                                         std::string table_arn,
                                                                                         std::string profile_name) {
  using Result = std::expected<DestinationKeySchema, std::string>;
  auto reading =
      dynamo_table_service::get_table_schema(std::move(app), std::move(table_arn), std::move(profile_name), {});
  auto schema = co_await std::move(reading);
  if (!schema) {
    Result failed = std::unexpected(table_import::error_response_user_message(schema.error()));
    co_return failed;
  }
  auto partition = key_descriptor(schema->pk.name, corvabel::local_store::to_string(schema->pk.type));
  if (!partition) {
    Result failed = std::unexpected(std::move(partition.error()));
    co_return failed;
  }
  // Starts without a sort key, and stays so for a table that has only a partition key.
  DestinationKeySchema keys{std::move(*partition), std::nullopt};
  if (schema->sk) {
    auto sort = key_descriptor(schema->sk->name, corvabel::local_store::to_string(schema->sk->type));
    if (!sort) {
      Result failed = std::unexpected(std::move(sort.error()));
      co_return failed;
    }
    keys.sort_key = std::move(*sort);
  }
  Result ok = std::move(keys);
  co_return ok;
}

// Picks the adapter by the kind of source held. The source belongs to this frame, which is why its
// fields can be moved into the adapter; S3 and table sources also need a client of their own.
platform::async::Task<std::expected<ImportSourceAdapterPtr, std::string>> build_source_adapter(
    host::AppHandle app, imports::ImportSource source) {
  using Result = std::expected<ImportSourceAdapterPtr, std::string>;
  if (auto* editor = std::get_if<imports::EditorSource>(&source)) {
    Result ok = std::make_shared<const corvabel::import::EditorJsonImportSource>(std::move(editor->json));
    co_return ok;
  }
  if (auto* file = std::get_if<imports::FileSource>(&source)) {
    Result ok = std::make_shared<const corvabel::import::FileImportSource>(std::move(file->file_path), file->format);
    co_return ok;
  }
  if (auto* s3 = std::get_if<imports::S3Source>(&source)) {
    // Copied into a string because the trimmed view points into s3->region. A region of blanks
    // only counts as missing, and is refused before any configuration is loaded.
    const std::string region(tim_detail::trim_blanks(s3->region));
    if (region.empty()) {
      Result failed = std::unexpected(std::string("S3 source region is required."));
      co_return failed;
    }
    auto configuring = corvabel::aws_auth::config_with_mfa_cache(s3->profile_name, region);
    platform::aws::ClientConfig config = co_await std::move(configuring);
    auto client = std::make_shared<const platform::aws::s3::S3Client>(std::move(config));
    Result ok = std::make_shared<const corvabel::import::S3ImportSource>(std::move(client), std::move(s3->object_arn),
                                                                         s3->format);
    co_return ok;
  }
  // Reached when the three checks above have failed. A further kind of source without a branch of
  // its own would make this std::get throw.
  auto& table = std::get<imports::DynamoTableSource>(source);
  // Worked out before the ARN is moved into the adapter below.
  const std::string region = corvabel::dynamodb::get_region_from_arn(table.table_arn);
  auto connecting = dynamo_table_service::create_dynamodb_client(std::move(app), table.profile_name, region);
  auto client = co_await std::move(connecting);
  if (!client) {
    Result failed = std::unexpected(std::move(client.error()));
    co_return failed;
  }
  Result ok = std::make_shared<const corvabel::import::DynamoTableImportSource>(std::move(*client),
                                                                                std::move(table.table_arn));
  co_return ok;
}

platform::async::Task<std::expected<imports::ImportPreflightResult, std::string>> TableImportManager::preflight(
    host::AppHandle app, imports::ImportPreflightRequest request) const {
  using Result = std::expected<imports::ImportPreflightResult, std::string>;
  // Checked first, so that a refused request costs no lookup of the destination.
  if (const auto* table = std::get_if<imports::DynamoTableSource>(&request.source)) {
    if (table->table_arn == request.destination.table_arn && table->profile_name == request.destination.profile_name) {
      Result failed = std::unexpected(std::string("Source table and destination table must be different."));
      co_return failed;
    }
  }
  // Needed before the source is looked at, because the adapter checks its items against the
  // destination's keys.
  auto reading_keys = destination_keys(app, request.destination.table_arn, request.destination.profile_name);
  auto keys = co_await std::move(reading_keys);
  if (!keys) {
    Result failed = std::unexpected(std::move(keys.error()));
    co_return failed;
  }
  auto building = build_source_adapter(app, std::move(request.source));
  auto adapter = co_await std::move(building);
  if (!adapter) {
    Result failed = std::unexpected(std::move(adapter.error()));
    co_return failed;
  }
  // The adapter stays alive in this frame until its preflight ends.
  const ImportSourceAdapterPtr source = std::move(*adapter);
  auto checking = source->preflight(std::move(*keys));
  auto checked = co_await std::move(checking);
  if (!checked) {
    // The message alone reaches the user; the issue code is dropped.
    Result failed = std::unexpected(std::move(checked.error().message));
    co_return failed;
  }
  Result ok = std::move(*checked);
  co_return ok;
}


// ---- Jobs ---------------------------------------------------------------------

bool is_active(imports::ImportJobStatus status) noexcept {
  // Cancelling still counts as active: the run may be finishing a batch, so the table stays closed
  // to another import until the run has ended.
  return status == imports::ImportJobStatus::queued || status == imports::ImportJobStatus::running ||
         status == imports::ImportJobStatus::cancelling;
}

// Builds the view of a job that goes to the window. dispatched_items is left out; it is kept for
// recovery only.
imports::ImportJobSummary ImportJobState::to_summary() const {
  imports::ImportJobSummary summary;
  summary.job_id = job_id;
  summary.table_arn = table_arn;
  summary.table_name = table_name;
  summary.profile_name = profile_name;
  summary.status = status;
  summary.acknowledged_at = acknowledged_at;
  summary.source_kind = source_kind;
  summary.source_description = source_description;
  summary.conflict_mode = conflict_mode;
  summary.total_items = total_items;
  summary.estimated_total_items = estimated_total_items;
  summary.processed_items = processed_items;
  summary.written_items = written_items;
  summary.failed_items = failed_items;
  summary.skipped_items = skipped_items;
  summary.invalid_items = invalid_items;
  summary.unknown_items = unknown_items;
  // A completed job shows 100 whatever its counters say, also when it had no items.
  if (status == imports::ImportJobStatus::completed) {
    summary.progress_pct = 100.0F;
  } else if (total_items) {
    // A known total of zero gives 0 and avoids a division by zero; 30 of 120 gives 25.
    summary.progress_pct = *total_items == 0 ? 0.0F : tim_detail::bounded_ratio_pct(processed_items, *total_items);
  } else if (estimated_total_items && *estimated_total_items > 0) {
    // Held at 99 because an estimate can be too low: 1040 processed of an estimated 1000 would
    // otherwise show 100 while items are still coming. With neither a total nor an estimate,
    // progress_pct is not set at all.
    summary.progress_pct = std::min(tim_detail::bounded_ratio_pct(processed_items, *estimated_total_items), 99.0F);
  }
  summary.created_at = created_at;
  summary.started_at = started_at;
  summary.updated_at = updated_at;
  summary.completed_at = completed_at;
  summary.error_message = error_message;
  if (failure_report_path) {
    std::string text = failure_report_path->string();
    // A path that is not valid UTF-8 is left out, and the rest of the summary still goes out.
    if (platform::base::is_valid_utf8(text)) summary.failure_report_path = std::move(text);
  }
  summary.notes = notes;
  return summary;
}

std::string import_error_message(const corvabel::import::ImportError& error) { return error.message; }

// Persists first: if that fails, the error is returned and no event is sent, so the window is not
// told of a state the store does not have. acknowledge_job uses it for jobs outside the registry.
std::expected<void, std::string> publish_job_state(const host::AppHandle& app, const ImportJobState& job) {
  if (auto persisted = persist_job_state(app, job); !persisted) return persisted;
  tim_detail::announce(app, job.to_summary());
  return {};
}

// The registry sits behind a shared pointer, so the copy of the manager held by a job's task works
// on the same jobs and the same lock.
TableImportManager::TableImportManager() : inner_(std::make_shared<Inner>()) {}

void register_table_import_manager(const host::AppHandle& app, std::shared_ptr<TableImportManager> manager) {
  // One object registered under two types; the pointer is copied here because the next call moves
  // it away.
  app.manage<dynamo_table_service::TableImportActivity>(manager);
  app.manage(std::move(manager));
}

// Closes the jobs that an ended process left active. It does not look at the registry, so a job
// already running in this process would be marked as failed too.
platform::async::Task<std::expected<void, std::string>> TableImportManager::reconcile_persisted_jobs(
    host::AppHandle app) const {
  using Result = std::expected<void, std::string>;
  auto rows = with_table_import_repo<std::vector<corvabel::local_store::TableImportJob>>(
      app, [](corvabel::local_store::TableImportRepository& repository) { return repository.list(); });
  if (!rows) {
    Result failed = std::unexpected(std::move(rows.error()));
    co_return failed;
  }
  for (const auto& row : *rows) {
    auto job = readable_import_job_state(row);
    // A row that cannot be read is passed over, so it does not keep the others from being closed.
    if (!job || !is_active(job->status)) continue;
    job->status = imports::ImportJobStatus::failed;
    // The writes of the last batches ended with the process, unseen: any of
    // the items handed to the writer and not counted may have been written.
    using dynamo_table_service::saturating_add;
    // Saturating sums, so huge counters stay at the maximum and do not wrap to a small number.
    const std::uint64_t counted =
        saturating_add(job->written_items, saturating_add(job->skipped_items, job->failed_items));
    // With 75 dispatched and 40 written, 5 skipped and 5 failed, 50 are counted and 25 are
    // unknown. The comparison keeps the unsigned subtraction from wrapping when the counters are
    // ahead of the bound.
    job->unknown_items = job->dispatched_items > counted ? job->dispatched_items - counted : 0;
    // Set after unknown_items, which the message reads. An error the job already had is kept.
    if (!job->error_message) job->error_message = tim_detail::interrupted_message(*job);
    const auto now = job_time::utc_now();
    job->updated_at = now;
    job->completed_at = now;
    // The first failed write ends the pass: earlier rows stay closed, later ones stay active until
    // the next call. No event is sent for these jobs.
    if (auto persisted = persist_job_state(app, *job); !persisted) co_return persisted;
  }
  co_return Result{};
}

platform::async::Task<std::expected<imports::StartImportResponse, std::string>> TableImportManager::start_import(
    host::AppHandle app, imports::StartImportRequest request) const {
  using Result = std::expected<imports::StartImportResponse, std::string>;
  // Refused before any lookup, and before a job exists.
  if (const auto* table = std::get_if<imports::DynamoTableSource>(&request.source)) {
    if (table->table_arn == request.destination.table_arn && table->profile_name == request.destination.profile_name) {
      Result failed = std::unexpected(std::string(kSameSourceAndDestination));
      co_return failed;
    }
  }
  auto reading_keys = destination_keys(app, request.destination.table_arn, request.destination.profile_name);
  auto keys = co_await std::move(reading_keys);
  if (!keys) {
    Result failed = std::unexpected(std::move(keys.error()));
    co_return failed;
  }
  ImportJobState job;
  std::optional<JobSource> job_source;
  if (const auto* table = std::get_if<imports::DynamoTableSource>(&request.source)) {
    // A source table is read by the job, page by page while it writes;
    // nothing of it is read here.
    job.source_kind = imports::ImportSourceKind::dynamo_table;
    job.source_description = corvabel::import::table_source_description(table->table_arn);
    job_source = JobSource(JobTableSource{table->profile_name, table->table_arn});
  } else {
    // Done before the job is created, so a source that fails or has blocking errors leaves neither
    // a registry entry nor a stored row. request.source is copied because the whole request is
    // passed on later.
    auto validating = tim_detail::read_items_source(app, request.source, *keys);
    auto validated = co_await std::move(validating);
    if (!validated) {
      Result failed = std::unexpected(std::move(validated.error()));
      co_return failed;
    }
    job.source_kind = validated->result.source_kind;
    job.source_description = std::move(validated->result.source_description);
    // Exact from the start, since all items have been read; a table source has only an estimate
    // until it completes.
    job.total_items = validated->result.total_items;
    // The preflight's word on how the file was read stays with the job.
    for (const auto& warning : validated->result.warnings) {
      // Other warnings are not kept with the job.
      if (warning.code == imports::ImportPreflightWarningCode::typed_values_read) {
        job.notes.push_back(fmt::format("{}: {}", imports::json_name(warning.code), warning.message));
      }
    }
    job_source = JobSource(std::move(validated->items));
  }

  const auto now = job_time::utc_now();
  job.job_id = platform::base::uuid_v4();
  job.table_arn = request.destination.table_arn;
  job.table_name = corvabel::dynamodb::get_table_name_from_arn(job.table_arn);
  job.profile_name = request.destination.profile_name;
  job.status = imports::ImportJobStatus::queued;
  job.conflict_mode = request.conflict_mode;
  job.created_at = now;
  job.updated_at = now;
  // cancel_job fires the token of the registry's copy of the job; the run hears it because copies
  // of a token share one cancel.
  const platform::async::CancellationToken token = job.cancel_token;
  const imports::ImportJobSummary queued = job.to_summary();

  // Registered before the task starts, since update_job ignores ids it does not find and the job
  // would then end without running.
  auto registering = register_queued_job(app, job);
  auto registered = co_await std::move(registering);
  if (!registered) {
    Result failed = std::unexpected(std::move(registered.error()));
    co_return failed;
  }
  // Sent before the task is spawned, so the queued event goes out ahead of the running one.
  tim_detail::announce(app, queued);
  imports::StartImportResponse response{job.job_id, job.table_name, job.source_kind, job.source_description,
                                        job.total_items};
  start_with_keys(app, job.job_id, std::move(request), std::move(*keys), std::move(*job_source), token);
  co_return Result(std::move(response));
}

platform::async::Task<std::expected<void, std::string>> TableImportManager::register_queued_job(
    host::AppHandle app, ImportJobState job) const {
  using Result = std::expected<void, std::string>;
  const std::shared_ptr<Inner> inner = inner_;
  const std::string job_id = job.job_id;
  const std::string table_arn = job.table_arn;
  {
    // This block ends the lock before the truncate manager is asked. That manager looks at imports
    // through has_active_import_for_table, which takes the same lock, so holding it across the
    // question could leave the two waiting for each other.
    auto locking = inner->lock.lock();
    platform::async::MutexGuard guard = co_await locking;
    // The look and the insertion share one hold of the lock, so two starts for the same table
    // cannot both get through.
    const bool running = std::any_of(inner->jobs.begin(), inner->jobs.end(), [&](const auto& entry) {
      return entry.second.table_arn == table_arn && is_active(entry.second.status);
    });
    if (running) {
      Result refused = std::unexpected(std::string(kImportAlreadyRunning));
      co_return refused;
    }
    inner->jobs.emplace(job_id, job);
  }
  // The job now counts for a truncate start of the table; a truncate that
  // got past its own look at the imports before this point is seen here
  // (its table is reserved from before that look), so one of the two refuses.
  std::optional<std::string> refusal;
  if (auto truncates = app.try_state<dynamo_table_service::TruncateManager>()) {
    auto asking = truncates->is_table_busy(table_arn);
    const bool busy = co_await std::move(asking);
    if (busy) refusal = std::string(dynamo_table_service::kTruncateJobAlreadyRunning);
  }
  if (!refusal) {
    // Comes after the truncate check, so a job refused there is not written to the store.
    if (auto persisted = persist_job_state(app, job); !persisted) refusal = std::move(persisted.error());
  }
  if (refusal) {
    auto locking = inner->lock.lock();
    platform::async::MutexGuard guard = co_await locking;
    // Takes the reservation back. No task will ever run this job, so a leftover queued entry would
    // keep the table closed to imports and truncates.
    inner->jobs.erase(job_id);
    Result refused = std::unexpected(std::move(*refusal));
    co_return refused;
  }
  co_return Result{};
}

platform::async::Task<std::expected<imports::ImportJobSummary, std::string>> TableImportManager::cancel_job(
    host::AppHandle app, std::string job_id) const {
  using Result = std::expected<imports::ImportJobSummary, std::string>;
  const std::shared_ptr<Inner> inner = inner_;
  {
    auto locking = inner->lock.lock();
    platform::async::MutexGuard guard = co_await locking;
    auto found = inner->jobs.find(job_id);
    if (found != inner->jobs.end()) {
      ImportJobState& job = found->second;
      if (is_active(job.status)) {
        // Only a request: the run itself sets cancelled once it has stopped. Its updates need the
        // lock held here, so cancelling is saved and announced before cancelled can be.
        job.status = imports::ImportJobStatus::cancelling;
        job.cancel_token.cancel();
        job.updated_at = job_time::utc_now();
        if (auto persisted = persist_job_state(app, job); !persisted) {
          // The token has been fired by now, so the job still stops although the caller gets an
          // error.
          Result failed = std::unexpected(std::move(persisted.error()));
          co_return failed;
        }
        tim_detail::announce(app, job.to_summary());
      }
      // A job that has already ended is returned unchanged; cancelling it is not an error.
      co_return Result(job.to_summary());
    }
  }
  // A job outside the registry has no run here to stop, so its summary is returned as stored.
  auto row = with_table_import_repo<std::optional<corvabel::local_store::TableImportJob>>(
      app, [&](corvabel::local_store::TableImportRepository& repository) { return repository.get_by_job_id(job_id); });
  if (!row) {
    Result failed = std::unexpected(std::move(row.error()));
    co_return failed;
  }
  // The outer result tells whether the store could be read, the inner optional whether it has such
  // a row.
  if (!*row) {
    Result failed = std::unexpected(std::string(kImportJobNotFound));
    co_return failed;
  }
  // Here an unreadable row is reported to the caller, who asked for this very job; the listings
  // skip such rows.
  auto stored = import_job_state_from_record(**row);
  if (!stored) {
    Result failed = std::unexpected(std::move(stored.error()));
    co_return failed;
  }
  co_return Result(stored->to_summary());
}

platform::async::Task<std::expected<imports::ImportJobSummary, std::string>> TableImportManager::acknowledge_job(
    host::AppHandle app, std::string job_id) const {
  using Result = std::expected<imports::ImportJobSummary, std::string>;
  const std::shared_ptr<Inner> inner = inner_;
  {
    auto locking = inner->lock.lock();
    platform::async::MutexGuard guard = co_await locking;
    auto found = inner->jobs.find(job_id);
    if (found != inner->jobs.end()) {
      ImportJobState& job = found->second;
      // get_latest_for_table passes over acknowledged jobs, so acknowledging an active one would
      // hide a running import.
      if (is_active(job.status)) {
        Result refused = std::unexpected(std::string(kCannotAcknowledgeActive));
        co_return refused;
      }
      // A second call keeps the first time, writes nothing and sends no event.
      if (!job.acknowledged_at) {
        const auto now = job_time::utc_now();
        job.acknowledged_at = now;
        job.updated_at = now;
        if (auto persisted = persist_job_state(app, job); !persisted) {
          Result failed = std::unexpected(std::move(persisted.error()));
          co_return failed;
        }
        tim_detail::announce(app, job.to_summary());
      }
      co_return Result(job.to_summary());
    }
  }
  // Jobs of earlier runs of the program are only in the store; the same rules are applied to the
  // row.
  auto row = with_table_import_repo<std::optional<corvabel::local_store::TableImportJob>>(
      app, [&](corvabel::local_store::TableImportRepository& repository) { return repository.get_by_job_id(job_id); });
  if (!row) {
    Result failed = std::unexpected(std::move(row.error()));
    co_return failed;
  }
  if (!*row) {
    Result failed = std::unexpected(std::string(kImportJobNotFound));
    co_return failed;
  }
  auto stored = import_job_state_from_record(**row);
  if (!stored) {
    Result failed = std::unexpected(std::move(stored.error()));
    co_return failed;
  }
  if (is_active(stored->status)) {
    Result refused = std::unexpected(std::string(kCannotAcknowledgeActive));
    co_return refused;
  }
  if (!stored->acknowledged_at) {
    const auto now = job_time::utc_now();
    stored->acknowledged_at = now;
    stored->updated_at = now;
    // No registry entry exists to update, so the changed copy goes straight to the store and the
    // window.
    if (auto published = publish_job_state(app, *stored); !published) {
      Result failed = std::unexpected(std::move(published.error()));
      co_return failed;
    }
  }
  co_return Result(stored->to_summary());
}

platform::async::Task<std::expected<std::optional<imports::ImportJobSummary>, std::string>>
TableImportManager::get_latest_for_table(host::AppHandle app, std::string table_arn) const {
  using Result = std::expected<std::optional<imports::ImportJobSummary>, std::string>;
  const std::shared_ptr<Inner> inner = inner_;
  // Held to the end, so the registry cannot change between the search here and the comparison with
  // the stored rows.
  auto locking = inner->lock.lock();
  platform::async::MutexGuard guard = co_await locking;
  const ImportJobState* latest = nullptr;
  for (const auto& [id, job] : inner->jobs) {
    if (job.table_arn != table_arn || job.acknowledged_at) continue;
    // Of jobs created at the same time, the first one met is kept.
    if (latest == nullptr || job.created_at > latest->created_at) latest = &job;
  }
  // A job in the registry comes before any stored one, because its state is the live one.
  if (latest != nullptr) co_return Result(latest->to_summary());
  // Lock order: the registry's, then the store's.
  auto rows = with_table_import_repo<std::vector<corvabel::local_store::TableImportJob>>(
      app, [&](corvabel::local_store::TableImportRepository& repository) {
        return repository.unacknowledged_for_table(table_arn);
      });
  if (!rows) {
    Result failed = std::unexpected(std::move(rows.error()));
    co_return failed;
  }
  for (const auto& row : *rows) {
    // Reached only when the table has no unacknowledged job in the registry, so a registered job
    // found here has been acknowledged and its row may be out of date.
    if (inner->jobs.contains(row.job_id)) continue;
    // The first readable row wins, so the order given by the repository decides which job is the
    // latest.
    if (auto job = readable_import_job_state(row)) co_return Result(job->to_summary());
  }
  co_return Result(std::nullopt);
}

// Sees a job from the moment register_queued_job inserts it, even before it is persisted. The
// truncate check described there depends on that.
platform::async::Task<bool> TableImportManager::has_active_import_for_table(std::string table_arn) {
  const std::shared_ptr<Inner> inner = inner_;
  auto locking = inner->lock.lock();
  platform::async::MutexGuard guard = co_await locking;
  co_return std::any_of(inner->jobs.begin(), inner->jobs.end(), [&](const auto& entry) {
    return entry.second.table_arn == table_arn && is_active(entry.second.status);
  });
}

// The one way the run changes its job: find, change, persist and announce under a single hold of
// the registry lock. An unknown id gives nullopt and leaves the change uncalled.
platform::async::Task<std::optional<ImportJobState>> TableImportManager::update_job(host::AppHandle app,
                                                                                    std::string job_id,
                                                                                    JobChange change) const {
  const std::shared_ptr<Inner> inner = inner_;
  auto locking = inner->lock.lock();
  platform::async::MutexGuard guard = co_await locking;
  auto found = inner->jobs.find(job_id);
  if (found == inner->jobs.end()) co_return std::nullopt;
  // Runs with the registry lock held, so it should only edit the job; waiting for another method
  // of the manager here would mean waiting for that same lock.
  change(found->second);
  // A failed write is logged, not returned: the change stays in memory and is still announced, and
  // the import goes on.
  if (auto persisted = persist_job_state(app, found->second); !persisted) {
    platform::base::log::error("corvabel_lib::service::table_import::manager", "Failed to persist import job {}: {}",
                               job_id, persisted.error());
  }
  // Sent under the lock, so the job's events leave in the order of its changes.
  tim_detail::announce(app, found->second.to_summary());
  // A copy, since the entry itself may only be read under the lock.
  co_return found->second;
}

platform::async::Task<void> TableImportManager::record_dispatch(host::AppHandle app, std::string job_id,
                                                                std::uint64_t bound) const {
  const std::shared_ptr<Inner> inner = inner_;
  auto locking = inner->lock.lock();
  platform::async::MutexGuard guard = co_await locking;
  auto found = inner->jobs.find(job_id);
  if (found == inner->jobs.end()) co_return;
  // Replaces the earlier bound. reconcile_persisted_jobs compares it with the counters of the
  // whole job, so it has to be a running total and not the size of one batch.
  found->second.dispatched_items = bound;
  // Persisted at once, because the bound is of use only if the process ends before the counters
  // catch up.
  if (auto persisted = persist_job_state(app, found->second); !persisted) {
    platform::base::log::error("corvabel_lib::service::table_import::manager", "Failed to persist import job {}: {}",
                               job_id, persisted.error());
  }
}

platform::async::Task<std::optional<ImportJobState>> TableImportManager::job(std::string job_id) const {
  const std::shared_ptr<Inner> inner = inner_;
  auto locking = inner->lock.lock();
  platform::async::MutexGuard guard = co_await locking;
  auto found = inner->jobs.find(job_id);
  if (found == inner->jobs.end()) co_return std::nullopt;
  // A snapshot; later changes to the job do not show in it.
  co_return found->second;
}

// ---- Preflights in flight -----------------------------------------------------

platform::async::CancellationToken PreflightCancels::token(const std::string& id) {
  std::lock_guard lock(mutex_);
  // An id that already has a token keeps it, so each caller using the id before a cancel or
  // release gets the same one.
  return tokens_.try_emplace(id).first->second;
}

void PreflightCancels::release(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Does nothing when cancel has already taken the entry out. Without a release, the token of a
  // preflight that ended normally would stay in the map.
  tokens_.erase(id);
}

bool PreflightCancels::cancel(const std::string& id) {
  std::optional<platform::async::CancellationToken> token;
  {
    std::lock_guard lock(mutex_);
    auto found = tokens_.find(id);
    // False tells the caller that nothing under this id was waiting to be cancelled.
    if (found == tokens_.end()) return false;
    token = std::move(found->second);
    tokens_.erase(found);
  }
  // Fired outside the lock, so that code woken by the cancel can call release without waiting for
  // this method.
  token->cancel();
  return true;
}

std::shared_ptr<PreflightCancels> preflight_cancels(const host::AppHandle& app) {
  if (auto cancels = app.try_state<PreflightCancels>()) return cancels;
  // Registration keeps the first value, so two first uses share one.
  app.manage(std::make_shared<PreflightCancels>());
  return app.try_state<PreflightCancels>();
}

}  // namespace corvabel_lib::service::table_import
