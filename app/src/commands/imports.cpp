/*
 * Answers front-end calls about table imports: checking a request beforehand, starting a job,
 * listing jobs, finding the latest one for a table, and cancelling or acknowledging one. Job
 * commands go through the TableImportManager in the app state, while listing reads the persisted
 * jobs. A preflight can be given an id, which ties it to the separate cancel command through a
 * shared PreflightCancels registry. Starting an import also consults the truncate manager, so that
 * it does not run into a table being truncated.
 */
#include "corvabel_lib/commands/imports.hpp"

#include <corvabel/protocol/imports.hpp>
#include <platform/async/select.hpp>

#include "corvabel_lib/service/dynamo_table_truncate.hpp"
#include "corvabel_lib/service/table_import/manager.hpp"
#include "corvabel_lib/service/table_import/persistence.hpp"

namespace corvabel_lib::commands::imports {

namespace {
namespace import_commands_detail {

// Used by the handlers that act on jobs. The preflight never returns it, because it makes its own
// manager when none is registered.
constexpr std::string_view kImportManagerMissing = "Failed to get import manager";

}  // namespace import_commands_detail
}  // namespace

namespace icd = import_commands_detail;

// Runs in one of two ways: without an id it simply awaits the check, and with one it races the
// check against a cancellation token.
platform::async::Task<ipc::CommandReply> preflight_table_import(ipc::CommandCall call) {
  using ipc::CommandReply;
  namespace protocol = corvabel::protocol::imports;
  auto request = call.required<protocol::ImportPreflightRequest>("request");
  if (!request) co_return CommandReply::failure(request.error());
  // The preflight keeps no job state: a manager not registered (yet) answers
  // it just the same.
  auto preflight_id = call.optional<std::string>("preflightId");
  // Two levels are tested at different places: this one catches an id that failed to decode, and
  // the later test of the inner optional tells whether an id was given at all.
  if (!preflight_id) co_return CommandReply::failure(preflight_id.error());
  auto manager = call.app().try_state<service::table_import::TableImportManager>();
  // The temporary manager is held by this coroutine's local, so it stays alive until the check has
  // finished or been dropped.
  if (!manager) manager = std::make_shared<service::table_import::TableImportManager>();
  auto checking = manager->preflight(call.app(), std::move(*request));
  if (!*preflight_id) {
    auto result = co_await std::move(checking);
    if (!result) co_return CommandReply::failure(result.error());
    co_return CommandReply::success(*result);
  }
  // With an id the front end can abandon the check: the race drops it.
  const std::shared_ptr<service::table_import::PreflightCancels> cancels =
      service::table_import::preflight_cancels(call.app());
  // The token is obtained under the id before the race is awaited, which lets
  // cancel_table_import_preflight reach it by the same id while the check runs.
  const platform::async::CancellationToken token = cancels->token(**preflight_id);
  // The argument order fixes the indexes read below: 0 means the cancellation came first, 1 holds
  // the preflight result.
  auto racing = platform::async::select(token.cancelled(), std::move(checking));
  auto raced = co_await std::move(racing);
  // Released before the outcome is examined, so the cancelled, failed and successful replies below
  // all leave with the id given back.
  cancels->release(**preflight_id);
  if (raced.index() == 0) co_return CommandReply::failure(service::table_import::kPreflightCancelled);
  auto& result = std::get<1>(raced);
  if (!result) co_return CommandReply::failure(result.error());
  co_return CommandReply::success(*result);
}

// Replies with what the registry's cancel returns. The abandoned preflight gives its own reply, a
// failure with kPreflightCancelled.
platform::async::Task<ipc::CommandReply> cancel_table_import_preflight(ipc::CommandCall call) {
  auto preflight_id = call.required<std::string>("preflightId");
  if (!preflight_id) co_return ipc::CommandReply::failure(preflight_id.error());
  co_return ipc::CommandReply::success(service::table_import::preflight_cancels(call.app())->cancel(*preflight_id));
}

// Refusals come in a fixed order: a bad request, then a missing manager, then a busy table. The
// import starts only after all three checks have passed.
platform::async::Task<ipc::CommandReply> start_table_import(ipc::CommandCall call) {
  using ipc::CommandReply;
  namespace protocol = corvabel::protocol::imports;
  auto request = call.required<protocol::StartImportRequest>("request");
  if (!request) co_return CommandReply::failure(request.error());
  auto manager = call.app().try_state<service::table_import::TableImportManager>();
  if (!manager) co_return CommandReply::failure(icd::kImportManagerMissing);
  // The check is skipped when no TruncateManager is registered. It has to come before
  // start_import, because the table ARN is read from the request, which is moved away there.
  if (auto truncates = call.app().try_state<service::dynamo_table_service::TruncateManager>()) {
    auto asking = truncates->is_table_busy(request->destination.table_arn);
    const bool busy = co_await std::move(asking);
    if (busy) co_return CommandReply::failure(service::dynamo_table_service::kTruncateJobAlreadyRunning);
  }
  auto starting = manager->start_import(call.app(), std::move(*request));
  auto started = co_await std::move(starting);
  if (!started) co_return CommandReply::failure(started.error());
  co_return CommandReply::success(*started);
}

// Needs no manager and takes no arguments, so a storage error is the only failure it reports.
platform::async::Task<ipc::CommandReply> list_table_imports(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto jobs = service::table_import::load_persisted_import_jobs(call.app());
  if (!jobs) co_return CommandReply::failure(jobs.error());
  co_return CommandReply::success(*jobs);
}

// Here the argument is decoded before the manager is looked up, the reverse of the export
// commands, so a bad ARN is reported first.
platform::async::Task<ipc::CommandReply> get_latest_table_import(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto table_arn = call.required<std::string>("tableArn");
  if (!table_arn) co_return CommandReply::failure(table_arn.error());
  auto manager = call.app().try_state<service::table_import::TableImportManager>();
  if (!manager) co_return CommandReply::failure(icd::kImportManagerMissing);
  auto looking_up = manager->get_latest_for_table(call.app(), std::move(*table_arn));
  auto latest = co_await std::move(looking_up);
  if (!latest) co_return CommandReply::failure(latest.error());
  co_return CommandReply::success(*latest);
}

// The reply carries the summary returned by the manager once the awaited cancellation completes.
platform::async::Task<ipc::CommandReply> cancel_table_import(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto job_id = call.required<std::string>("jobId");
  if (!job_id) co_return CommandReply::failure(job_id.error());
  auto manager = call.app().try_state<service::table_import::TableImportManager>();
  if (!manager) co_return CommandReply::failure(icd::kImportManagerMissing);
  auto cancelling = manager->cancel_job(call.app(), std::move(*job_id));
  auto summary = co_await std::move(cancelling);
  if (!summary) co_return CommandReply::failure(summary.error());
  co_return CommandReply::success(*summary);
}

// Follows the same path as cancelling, with acknowledge_job in its place.
platform::async::Task<ipc::CommandReply> acknowledge_table_import(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto job_id = call.required<std::string>("jobId");
  if (!job_id) co_return CommandReply::failure(job_id.error());
  auto manager = call.app().try_state<service::table_import::TableImportManager>();
  if (!manager) co_return CommandReply::failure(icd::kImportManagerMissing);
  auto acknowledging = manager->acknowledge_job(call.app(), std::move(*job_id));
  auto summary = co_await std::move(acknowledging);
  if (!summary) co_return CommandReply::failure(summary.error());
  co_return CommandReply::success(*summary);
}

}  // namespace corvabel_lib::commands::imports
