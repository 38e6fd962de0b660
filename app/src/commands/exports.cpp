/*
 * Answers front-end calls that start, list, cancel, acknowledge and look up full table exports. A
 * handler reads its arguments from the call, passes them to the FullExportManager held in the app
 * state, and turns the value or error it gets back into a CommandReply. Listing is the exception:
 * it reads the persisted jobs directly and needs no manager. The handlers keep no state of their
 * own between calls.
 */
#include "corvabel_lib/commands/exports.hpp"

#include <platform/json/writer.hpp>

#include "corvabel_lib/service/full_table_export/manager.hpp"
#include "corvabel_lib/service/full_table_export/persistence.hpp"

namespace corvabel_lib::commands::exports {

namespace {
namespace export_commands_detail {

using ipc::CommandReply;
using service::full_table_export::FullExportManager;

// Shared by the four handlers that need the manager, so they fail with the same text when none is
// registered.
constexpr std::string_view kManagerMissing = "Failed to get export manager";

}  // namespace export_commands_detail
}  // namespace

namespace detail = export_commands_detail;

// The manager is looked up before the arguments are read, so a call with both a missing manager
// and a bad argument reports the missing manager.
platform::async::Task<ipc::CommandReply> start_full_table_export(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto manager = call.app().try_state<detail::FullExportManager>();
  if (!manager) co_return CommandReply::failure(detail::kManagerMissing);
  auto profile = call.required<std::string>("profileName");
  if (!profile) co_return CommandReply::failure(profile.error());
  auto table_arn = call.required<std::string>("tableArn");
  if (!table_arn) co_return CommandReply::failure(table_arn.error());
  // The outer result fails only when decoding fails. Options that are absent travel on as an empty
  // optional, and the manager receives that.
  auto options = call.optional<service::full_table_export::FullExportOptions>("options");
  if (!options) co_return CommandReply::failure(options.error());
  auto starting =
      manager->start_export(call.app(), std::move(*profile), std::move(*table_arn), std::move(*options));
  auto started = co_await std::move(starting);
  if (!started) co_return CommandReply::failure(started.error());
  co_return CommandReply::success(*started);
}

// Works before a manager has been registered, because the jobs come from storage.
platform::async::Task<ipc::CommandReply> list_full_table_exports(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto jobs = service::full_table_export::persistence::load_persisted_export_jobs(call.app());
  if (!jobs) co_return CommandReply::failure(jobs.error());
  co_return CommandReply::success(*jobs);
}

platform::async::Task<ipc::CommandReply> cancel_full_table_export(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto manager = call.app().try_state<detail::FullExportManager>();
  if (!manager) co_return CommandReply::failure(detail::kManagerMissing);
  auto job_id = call.required<std::string>("jobId");
  if (!job_id) co_return CommandReply::failure(job_id.error());
  // The id is moved into the call, so job_id must not be read after this line.
  auto cancelling = manager->cancel_job(call.app(), std::move(*job_id));
  auto summary = co_await std::move(cancelling);
  if (!summary) co_return CommandReply::failure(summary.error());
  co_return CommandReply::success(*summary);
}

platform::async::Task<ipc::CommandReply> acknowledge_full_table_export(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto manager = call.app().try_state<detail::FullExportManager>();
  if (!manager) co_return CommandReply::failure(detail::kManagerMissing);
  auto job_id = call.required<std::string>("jobId");
  if (!job_id) co_return CommandReply::failure(job_id.error());
  auto acknowledging = manager->acknowledge_job(call.app(), std::move(*job_id));
  auto summary = co_await std::move(acknowledging);
  if (!summary) co_return CommandReply::failure(summary.error());
  co_return CommandReply::success(*summary);
}

platform::async::Task<ipc::CommandReply> get_latest_table_export(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto manager = call.app().try_state<detail::FullExportManager>();
  if (!manager) co_return CommandReply::failure(detail::kManagerMissing);
  auto table_arn = call.required<std::string>("tableArn");
  if (!table_arn) co_return CommandReply::failure(table_arn.error());
  // Unlike the start, cancel and acknowledge calls, this lookup answers at once with nothing to
  // await.
  auto latest = manager->get_latest_for_table(call.app(), *table_arn);
  if (!latest) co_return CommandReply::failure(latest.error());
  co_return CommandReply::success(*latest);
}

}  // namespace corvabel_lib::commands::exports
