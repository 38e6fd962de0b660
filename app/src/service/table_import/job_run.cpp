// The run of one table import job: from "queued" to "completed", "cancelled"
// or "failed", every change made through the manager's `update_job`.

#include <chrono>

#include <corvabel/dynamodb/table_arn.hpp>
#include <corvabel/import/writer.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/select.hpp>

#include "corvabel_lib/service/dynamo_table_service.hpp"
#include "corvabel_lib/service/job_time.hpp"
#include "corvabel_lib/service/table_import/manager.hpp"

namespace corvabel_lib::service::table_import {

namespace {
namespace import_job_run_detail {

using corvabel::import::ImportRunOutcome;
using corvabel::import::ImportRunSummary;
using imports::ImportJobStatus;

// The task's frame owns its copy of the manager handle.
platform::async::Task<void> job_task(TableImportManager manager, host::AppHandle app, std::string job_id,
                                     imports::StartImportRequest request, corvabel::import::DestinationKeySchema keys,
                                     JobSource source, platform::async::CancellationToken token) {
  auto running = manager.run_job(std::move(app), std::move(job_id), std::move(request), std::move(keys),
                                 std::move(source), std::move(token));
  co_await std::move(running);
}

platform::async::Task<void> end_cancelled(const TableImportManager& manager, host::AppHandle app,
                                          std::string job_id) {
  auto updating = manager.update_job(std::move(app), std::move(job_id), [](ImportJobState& job) {
    const auto now = job_time::utc_now();
    job.status = ImportJobStatus::cancelled;
    job.updated_at = now;
    job.completed_at = now;
  });
  (void)co_await std::move(updating);
}

platform::async::Task<void> fail_job(const TableImportManager& manager, host::AppHandle app, std::string job_id,
                                     std::string message) {
  auto updating = manager.update_job(std::move(app), std::move(job_id), [&message](ImportJobState& job) {
    const auto now = job_time::utc_now();
    job.status = ImportJobStatus::failed;
    job.error_message = message;
    job.updated_at = now;
    job.completed_at = now;
  });
  (void)co_await std::move(updating);
}

}  // namespace import_job_run_detail
}  // namespace

namespace ijr = import_job_run_detail;

void TableImportManager::start_with_keys(host::AppHandle app, std::string job_id, imports::StartImportRequest request,
                                         corvabel::import::DestinationKeySchema keys, JobSource source,
                                         platform::async::CancellationToken token) const {
  platform::async::Runtime& runtime = app.runtime();
  runtime
      .spawn(ijr::job_task(*this, app, std::move(job_id), std::move(request), std::move(keys), std::move(source),
                           std::move(token)))
      .detach();
}

platform::async::Task<void> TableImportManager::run_job(host::AppHandle app, std::string job_id,
                                                        imports::StartImportRequest request,
                                                        corvabel::import::DestinationKeySchema keys, JobSource source,
                                                        platform::async::CancellationToken token) const {
  const std::string profile = request.destination.profile_name;
  const std::string region = corvabel::dynamodb::get_region_from_arn(request.destination.table_arn);
  DestinationClientFactory factory = [app, profile, region]() {
    return dynamo_table_service::create_dynamodb_client(app, profile, region);
  };
  auto running = run_job_with_client(std::move(app), std::move(job_id), std::move(request), std::move(keys),
                                     std::move(source), std::move(token), std::move(factory));
  co_await std::move(running);
}

platform::async::Task<void> TableImportManager::run_job_with_client(
    host::AppHandle app, std::string job_id, imports::StartImportRequest request,
    corvabel::import::DestinationKeySchema keys, JobSource source, platform::async::CancellationToken token,
    DestinationClientFactory destination_client,
    std::shared_ptr<const corvabel::import::ImportDestinationWriter> writer_override) const {
  using imports::ImportJobStatus;
  // 1. Start: only a queued job runs; one cancelled while queued ends here.
  bool runs = false;
  auto starting = update_job(app, job_id, [&runs](ImportJobState& job) {
    const auto now = job_time::utc_now();
    if (job.status == ImportJobStatus::queued) {
      job.status = ImportJobStatus::running;
      if (!job.started_at) job.started_at = now;
      runs = true;
    } else if (job.status == ImportJobStatus::cancelling) {
      job.status = ImportJobStatus::cancelled;
      job.completed_at = now;
    }
    job.updated_at = now;
  });
  (void)co_await std::move(starting);
  if (!runs) co_return;

  // 2. Open, raced against the cancel (looked at first).
  auto opening = destination_client();
  auto race = platform::async::select(token.cancelled(), std::move(opening));
  auto opened = co_await std::move(race);
  if (opened.index() == 0) {
    auto ending = ijr::end_cancelled(*this, app, job_id);
    co_await std::move(ending);
    co_return;
  }
  auto& client = std::get<1>(opened);
  std::optional<std::string> open_failure;
  if (!client) {
    open_failure = std::move(client.error());
  } else if (!std::holds_alternative<std::vector<corvabel::import::NormalizedImportItem>>(source)) {
    open_failure = std::string(kTableSourceNotAvailable);
  }
  if (open_failure) {
    if (token.is_cancelled()) {
      auto ending = ijr::end_cancelled(*this, app, job_id);
      co_await std::move(ending);
    } else {
      auto failing = ijr::fail_job(*this, app, job_id, std::move(*open_failure));
      co_await std::move(failing);
    }
    co_return;
  }
  if (token.is_cancelled()) {
    auto ending = ijr::end_cancelled(*this, app, job_id);
    co_await std::move(ending);
    co_return;
  }

  // 3. Run.
  const std::string table_name = corvabel::dynamodb::get_table_name_from_arn(request.destination.table_arn);
  std::shared_ptr<const corvabel::import::ImportDestinationWriter> writer = std::move(writer_override);
  if (!writer) writer = std::make_shared<const corvabel::import::DynamoDbImportWriter>(*client, table_name, keys);
  auto sink = std::make_shared<DesktopImportProgressSink>(app, job_id, *this);
  const corvabel::import::ImportExecutionOptions options{25, 8, std::chrono::milliseconds(250)};
  auto& items = std::get<std::vector<corvabel::import::NormalizedImportItem>>(source);
  auto running = corvabel::import::run_import_items(std::move(items), writer, request.conflict_mode, sink, options,
                                                    token);
  const ijr::ImportRunSummary summary = co_await std::move(running);

  // 4. End, with the exact counters of the run.
  auto ending = update_job(app, job_id, [&summary](ImportJobState& job) {
    const auto now = job_time::utc_now();
    switch (summary.outcome) {
      case ijr::ImportRunOutcome::completed:
        job.status = ImportJobStatus::completed;
        if (job.source_kind == imports::ImportSourceKind::dynamo_table) job.total_items = summary.processed;
        break;
      case ijr::ImportRunOutcome::cancelled:
        job.status = ImportJobStatus::cancelled;
        break;
      case ijr::ImportRunOutcome::failed:
        job.status = ImportJobStatus::failed;
        break;
    }
    job.processed_items = summary.processed;
    job.written_items = summary.written;
    job.skipped_items = summary.skipped;
    job.failed_items = summary.failed;
    job.invalid_items = summary.invalid;
    job.error_message = summary.error_message;
    job.updated_at = now;
    job.completed_at = now;
  });
  (void)co_await std::move(ending);
}

platform::async::Task<void> DesktopImportProgressSink::on_progress(corvabel::import::ImportProgress progress) {
  auto updating = manager_.update_job(app_, job_id_, [progress](ImportJobState& job) {
    job.processed_items = progress.processed;
    job.written_items = progress.written;
    job.skipped_items = progress.skipped;
    job.failed_items = progress.failed;
    job.invalid_items = progress.invalid;
    job.updated_at = job_time::utc_now();
  });
  (void)co_await std::move(updating);
}

}  // namespace corvabel_lib::service::table_import
