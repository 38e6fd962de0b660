/*
 * Starts a DSQL script run, reports on it and cancels it, all through the session manager.
 * Starting answers with a status at once, and later calls ask for the status by run id. Cancelling
 * goes by tab instead, using the TabRequest shared with the session commands.
 */
#include "corvabel_lib/commands/dsql_runs.hpp"

#include <corvabel/protocol/dsql/run.hpp>

#include "corvabel_lib/commands/dsql_sessions.hpp"
#include "corvabel_lib/service/dsql_session_manager/desktop.hpp"

namespace corvabel_lib::commands::dsql {
namespace {

namespace runs_manager = service::dsql_session_manager;
constexpr std::string_view kRunsNoManager = "The DSQL session manager is not available";

}  // namespace

platform::async::Task<ipc::CommandReply> run_dsql_script(ipc::CommandCall call) {
  auto request = call.required<corvabel::protocol::dsql::DsqlRunRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = runs_manager::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kRunsNoManager));
  // Nothing is awaited here, so the status describes the run as run_script left it, not
  // necessarily its end. Callers follow up with get_dsql_run_status.
  auto status = manager->run_script(*request);
  if (!status) co_return ipc::CommandReply::failure(status.error());
  co_return ipc::CommandReply::success(*status);
}

platform::async::Task<ipc::CommandReply> get_dsql_run_status(ipc::CommandCall call) {
  auto request = call.required<corvabel::protocol::dsql::RunIdRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = runs_manager::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kRunsNoManager));
  auto status = manager->run_status(request->run_id);
  // No status for this run id is answered with null, not with a failure, so callers must be ready
  // for null.
  if (!status) co_return ipc::CommandReply::success_json("null");
  co_return ipc::CommandReply::success(*status);
}

platform::async::Task<ipc::CommandReply> cancel_dsql_run(ipc::CommandCall call) {
  auto request = call.required<TabRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = runs_manager::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kRunsNoManager));
  // Takes the tab id because the caller need not know which run is active. Unlike the other two
  // commands this one waits for the manager, and the status it replies with is the one after that
  // wait.
  auto cancelling = manager->cancel_run(request->tab_id);
  auto status = co_await std::move(cancelling);
  if (!status) co_return ipc::CommandReply::success_json("null");
  co_return ipc::CommandReply::success(*status);
}

}  // namespace corvabel_lib::commands::dsql
