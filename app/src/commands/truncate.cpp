/*
 * Empties DynamoDB tables on request, either within one call or as a job. truncate_dynamo_table
 * holds its caller until the work ends, while the job commands go through a TruncateManager kept
 * in the application state: one starts a job, one cancels it by job id and one looks up a table's
 * latest. The job commands fail when that manager has not been registered; the direct one does not
 * need it.
 */
#include "corvabel_lib/commands/truncate.hpp"

#include <platform/json/writer.hpp>

#include "corvabel_lib/commands/tables.hpp"
#include "corvabel_lib/service/dynamo_table_truncate.hpp"

namespace corvabel_lib::commands::truncate {

namespace {
namespace truncate_commands_detail {

using ipc::CommandReply;
using service::dynamo_table_service::TruncateManager;

// Shared by the three job commands, so that a missing manager reads the same from each of them.
constexpr std::string_view kManagerMissing = "Failed to get truncate manager";

}  // namespace truncate_commands_detail
}  // namespace

namespace detail = truncate_commands_detail;

// Runs the truncation within the call and replies with its result. Errors go out as DynamoDB JSON,
// whereas the job commands below send plain text.
platform::async::Task<ipc::CommandReply> truncate_dynamo_table(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto target = tables::read_table_target(call);
  if (!target) co_return CommandReply::failure(target.error());
  auto truncating = service::dynamo_table_service::truncate_table(call.app(), std::move(target->profile),
                                                                  std::move(target->table_arn));
  auto result = co_await std::move(truncating);
  if (!result) co_return tables::dynamo_error_reply(result.error());
  co_return CommandReply::success(*result);
}

platform::async::Task<ipc::CommandReply> start_truncate_table(ipc::CommandCall call) {
  using ipc::CommandReply;
  // The import manager is asked by the start itself, where it is registered.
  auto manager = call.app().try_state<detail::TruncateManager>();
  // The manager is checked before the arguments, so without one the caller gets this error even if
  // the arguments are wrong as well.
  if (!manager) co_return CommandReply::failure(detail::kManagerMissing);
  auto target = tables::read_table_target(call);
  if (!target) co_return CommandReply::failure(target.error());
  auto starting = manager->start_job(call.app(), std::move(target->table_arn), std::move(target->profile));
  auto started = co_await std::move(starting);
  if (!started) co_return CommandReply::failure(started.error());
  // Replies with what start_job returned, without waiting here for the job to end.
  co_return CommandReply::success(*started);
}

// Needs just the job id: the table and the profile are not read again from the call.
platform::async::Task<ipc::CommandReply> cancel_truncate_table(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto manager = call.app().try_state<detail::TruncateManager>();
  if (!manager) co_return CommandReply::failure(detail::kManagerMissing);
  auto job_id = call.required<std::string>("jobId");
  if (!job_id) co_return CommandReply::failure(job_id.error());
  auto cancelling = manager->cancel_job(call.app(), std::move(*job_id));
  auto summary = co_await std::move(cancelling);
  if (!summary) co_return CommandReply::failure(summary.error());
  co_return CommandReply::success(*summary);
}

// Looks up by table and not by job id, so a caller that holds no job id can still find a job.
platform::async::Task<ipc::CommandReply> get_latest_table_truncate(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto manager = call.app().try_state<detail::TruncateManager>();
  if (!manager) co_return CommandReply::failure(detail::kManagerMissing);
  auto table_arn = call.required<std::string>("tableArn");
  if (!table_arn) co_return CommandReply::failure(table_arn.error());
  auto looking_up = manager->get_latest_for_table(std::move(*table_arn));
  auto latest = co_await std::move(looking_up);
  // The lookup has no error branch: whatever it returns goes out as a success.
  co_return CommandReply::success(latest);
}

}  // namespace corvabel_lib::commands::truncate
