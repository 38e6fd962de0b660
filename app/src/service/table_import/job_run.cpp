// The run of one table import job: from "queued" to "completed", "cancelled"
// or "failed", every change made through the manager's `update_job`.

#include <chrono>

#include <corvabel/dynamodb/table_arn.hpp>
#include <corvabel/import/sources.hpp>
#include <corvabel/import/writer.hpp>
#include <platform/async/channel.hpp>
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
  // run_job is a member coroutine that uses its object until the end, so the manager must outlive
  // this await; the caller of start_with_keys has long returned by then.
  auto running = manager.run_job(std::move(app), std::move(job_id), std::move(request), std::move(keys),
                                 std::move(source), std::move(token));
  co_await std::move(running);
}

platform::async::Task<void> end_cancelled(const TableImportManager& manager, host::AppHandle app,
                                          std::string job_id) {
  auto updating = manager.update_job(std::move(app), std::move(job_id), [](ImportJobState& job) {
    // One reading of the clock, so an ended job has the same updated_at and completed_at.
    const auto now = job_time::utc_now();
    job.status = ImportJobStatus::cancelled;
    job.updated_at = now;
    job.completed_at = now;
  });
  (void)co_await std::move(updating);
}

platform::async::Task<void> fail_job(const TableImportManager& manager, host::AppHandle app, std::string job_id,
                                     std::string message) {
  // The change refers to message in this frame, which stays alive until the update has been
  // awaited.
  auto updating = manager.update_job(std::move(app), std::move(job_id), [&message](ImportJobState& job) {
    const auto now = job_time::utc_now();
    job.status = ImportJobStatus::failed;
    job.error_message = message;
    job.updated_at = now;
    job.completed_at = now;
  });
  (void)co_await std::move(updating);
}

// The clients of a job and, for a table source, the described source table.
struct OpenedSource {
  corvabel::dynamodb::DynamoClient destination;
  // Null when the job's items were already read by start_import; run_job_with_client picks the
  // kind of run by this.
  std::shared_ptr<const corvabel::import::DynamoTableImportSource> table;
  // Serves the progress display only; the real total is set from the run's count at the end.
  std::optional<std::uint64_t> estimate;
};

// Connects the destination first and then, for a table source, connects and describes the source;
// the first failure ends it with a message. It changes nothing in the job, which lets the caller
// race it against the cancel and record the outcome itself.
platform::async::Task<std::expected<OpenedSource, std::string>> open_source(DestinationClientFactory factory,
                                                                           host::AppHandle app,
                                                                           std::optional<JobTableSource> table) {
  using Result = std::expected<OpenedSource, std::string>;
  auto connecting = factory();
  auto destination = co_await std::move(connecting);
  if (!destination) co_return Result(std::unexpected(std::move(destination.error())));
  OpenedSource opened{std::move(*destination), nullptr, std::nullopt};
  // Items already in memory need no more than the destination client.
  if (!table) co_return Result(std::move(opened));

  // The source table is read in the region of its ARN, through its own profile.
  const std::string region = corvabel::dynamodb::get_region_from_arn(table->table_arn);
  auto source_connecting = dynamo_table_service::create_dynamodb_client(std::move(app), table->profile_name, region);
  auto source_client = co_await std::move(source_connecting);
  if (!source_client) co_return Result(std::unexpected(std::move(source_client.error())));
  platform::aws::dynamodb::DescribeTableRequest describe;
  describe.table_name =
      corvabel::dynamodb::table_for_endpoint(table->table_arn, (*source_client)->config().endpoint_url);
  auto describing = (*source_client)->describe_table(std::move(describe));
  auto described = co_await std::move(describing);
  if (!described) {
    co_return Result(std::unexpected(import_error_message(
        corvabel::import::dynamo_source_error("DescribeTable", table->table_arn, described.error()))));
  }
  // A successful reply can still lack the table, and the estimate below dereferences it.
  if (!described->table) {
    co_return Result(std::unexpected(
        import_error_message(corvabel::import::source_read_error("Source table description was missing."))));
  }
  opened.estimate = corvabel::import::item_count_estimate(*described->table);
  // The client is given away last, since the describe request above needed it.
  opened.table =
      std::make_shared<const corvabel::import::DynamoTableImportSource>(std::move(*source_client), table->table_arn);
  co_return Result(std::move(opened));
}

// Hands the table's pages to the run one at a time; ends when the table is
// read, or when the run stops taking pages.
platform::async::Task<void> pump_table_pages(corvabel::import::TablePageStream pages,
                                             platform::async::BoundedSender<corvabel::import::PageOutcome> run) {
  for (;;) {
    auto reading = pages.next();
    std::optional<corvabel::import::PageOutcome> page = co_await std::move(reading);
    if (!page) co_return;
    // The next read starts only after this send has ended, which is how slow writing holds back
    // the reading.
    auto sending = run.send(std::move(*page));
    auto sent = co_await std::move(sending);
    if (!sent) co_return;
  }
}

}  // namespace import_job_run_detail
}  // namespace

namespace ijr = import_job_run_detail;

// Returns without waiting for the job, whose result is seen only through the registry. The task
// gets a copy of the manager, so this object may go away while the job runs.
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
  // Both are taken out before request is moved into the call below.
  const std::string profile = request.destination.profile_name;
  const std::string region = corvabel::dynamodb::get_region_from_arn(request.destination.table_arn);
  // The factory holds copies because it is called later, inside open_source; connecting is thereby
  // part of what a cancel can interrupt.
  DestinationClientFactory factory = [app, profile, region]() {
    return dynamo_table_service::create_dynamodb_client(app, profile, region);
  };
  auto running = run_job_with_client(std::move(app), std::move(job_id), std::move(request), std::move(keys),
                                     std::move(source), std::move(token), std::move(factory));
  co_await std::move(running);
}

// Takes one job through start, open, run and end. The destination client comes from a factory,
// which is called even when writer_override is given; the override only replaces the
// DynamoDbImportWriter.
platform::async::Task<void> TableImportManager::run_job_with_client(
    host::AppHandle app, std::string job_id, imports::StartImportRequest request,
    corvabel::import::DestinationKeySchema keys, JobSource source, platform::async::CancellationToken token,
    DestinationClientFactory destination_client,
    std::shared_ptr<const corvabel::import::ImportDestinationWriter> writer_override) const {
  using imports::ImportJobStatus;
  // 1. Start: only a queued job runs; one cancelled while queued ends here.
  bool runs = false;
  // Decided under the registry lock held by update_job: a cancel either came first and shows as
  // cancelling here, or comes later and reaches the run through its token.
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
  // Also ends here when the id is not registered, because update_job then never calls the change.
  if (!runs) co_return;

  // 2. Open, raced against the cancel (looked at first).
  std::optional<JobTableSource> table_source;
  // Copied, not moved, and items are left where they are: source is read again when the run takes
  // them.
  if (const auto* table = std::get_if<JobTableSource>(&source)) table_source = *table;
  auto opening = ijr::open_source(std::move(destination_client), app, std::move(table_source));
  auto race = platform::async::select(token.cancelled(), std::move(opening));
  auto opened = co_await std::move(race);
  // The index follows the order of the arguments: 0 is the cancel, 1 the opened source.
  if (opened.index() == 0) {
    auto ending = ijr::end_cancelled(*this, app, job_id);
    co_await std::move(ending);
    co_return;
  }
  auto& open = std::get<1>(opened);
  if (!open) {
    // An open that failed once the cancel was given is recorded as cancelled, not as an error.
    if (token.is_cancelled()) {
      auto ending = ijr::end_cancelled(*this, app, job_id);
      co_await std::move(ending);
    } else {
      auto failing = ijr::fail_job(*this, app, job_id, std::move(open.error()));
      co_await std::move(failing);
    }
    co_return;
  }
  // The cancel may arrive just after the open has won the race, so the token is looked at again
  // before anything is written.
  if (token.is_cancelled()) {
    auto ending = ijr::end_cancelled(*this, app, job_id);
    co_await std::move(ending);
    co_return;
  }

  // 3. Run.
  const std::string table_name = corvabel::dynamodb::get_table_name_from_arn(request.destination.table_arn);
  std::shared_ptr<const corvabel::import::ImportDestinationWriter> writer = std::move(writer_override);
  if (!writer) {
    // keys is copied because the page stream of a table source needs it as well.
    writer = std::make_shared<const corvabel::import::DynamoDbImportWriter>(open->destination, table_name, keys);
  }
  // Carries the run's counters and dispatch bounds back to the registry entry of this job.
  auto sink = std::make_shared<DesktopImportProgressSink>(app, job_id, *this);
  const corvabel::import::ImportExecutionOptions options{25, 8, std::chrono::milliseconds(250)};
  ijr::ImportRunSummary summary;
  // open_source sets table whenever the source is a JobTableSource, so a null one means that
  // source holds the items.
  if (!open->table) {
    auto& items = std::get<std::vector<corvabel::import::NormalizedImportItem>>(source);
    auto running = corvabel::import::run_import_items(std::move(items), writer, request.conflict_mode, sink, options,
                                                      token);
    summary = co_await std::move(running);
  } else {
    // Stored before the first page is read, so that to_summary can give a percentage while the
    // total is still unknown.
    if (open->estimate) {
      const std::uint64_t estimate = *open->estimate;
      auto estimating = update_job(app, job_id, [estimate](ImportJobState& job) {
        job.estimated_total_items = estimate;
        job.updated_at = job_time::utc_now();
      });
      (void)co_await std::move(estimating);
    }
    // The update above may have waited for the registry lock, and a cancel can have come in
    // meanwhile.
    if (token.is_cancelled()) {
      auto ending = ijr::end_cancelled(*this, app, job_id);
      co_await std::move(ending);
      co_return;
    }
    // The table is read while the run writes: pages go through a channel of
    // one, so reading stays at most a page ahead of what the run takes.
    auto [pages_out, pages_in] = platform::async::bounded_channel<corvabel::import::PageOutcome>(1);
    // A task of its own, because reading and writing have to go on side by side. The stream gets
    // the token too, so a cancel reaches both ends.
    auto pumping = app.runtime().spawn(ijr::pump_table_pages(open->table->stream(keys, token), std::move(pages_out)));
    auto running = corvabel::import::run_import_stream(std::move(pages_in), writer, request.conflict_mode, sink,
                                                       options, token);
    summary = co_await std::move(running);
    // A run that ended early leaves the reader with nowhere to send: stop it.
    pumping.abort();
    // Awaited even after the abort: the reader's result has to be known before the job is closed.
    auto pumped = co_await pumping;
    // Only task_failed counts as a broken read; any other error, such as one left by the abort,
    // changes nothing. A run that already failed or was cancelled keeps its own outcome and
    // message.
    if (!pumped && pumped.error().code == platform::async::ErrorCode::task_failed &&
        summary.outcome == ijr::ImportRunOutcome::completed) {
      // The reader broke off: a completed run would have missed pages.
      summary.outcome = ijr::ImportRunOutcome::failed;
      summary.error_message = std::string(kSourceTableReadBroken);
    }
  }

  // 4. End, with the exact counters of the run.
  auto ending = update_job(app, job_id, [&summary](ImportJobState& job) {
    const auto now = job_time::utc_now();
    switch (summary.outcome) {
      case ijr::ImportRunOutcome::completed:
        job.status = ImportJobStatus::completed;
        // start_import left the total empty for a table source. With an estimate of 1000 and 1040
        // items processed, the total becomes 1040. A cancelled or failed run never learned the
        // whole count, so its total stays empty.
        if (job.source_kind == imports::ImportSourceKind::dynamo_table) job.total_items = summary.processed;
        break;
      case ijr::ImportRunOutcome::cancelled:
        job.status = ImportJobStatus::cancelled;
        break;
      case ijr::ImportRunOutcome::failed:
        job.status = ImportJobStatus::failed;
        break;
    }
    // Replaces what the last progress report left, so the stored counters agree with the outcome.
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
  // Leaves the status alone, so a report that arrives after a cancel request does not turn
  // cancelling back into running.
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

platform::async::Task<void> DesktopImportProgressSink::on_dispatch(std::uint64_t bound) {
  // Kept apart from update_job: the bound is persisted for reconcile_persisted_jobs, but no event
  // is sent, as the job summary does not carry it.
  auto recording = manager_.record_dispatch(app_, job_id_, bound);
  co_await std::move(recording);
}

}  // namespace corvabel_lib::service::table_import
