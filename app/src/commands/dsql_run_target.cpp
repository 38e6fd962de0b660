#include "corvabel_lib/commands/dsql_run_target.hpp"

#include <corvabel/protocol/dsql/run_target.hpp>

#include "corvabel_lib/service/dsql_session_manager/run_target.hpp"

namespace corvabel_lib::commands::dsql {

platform::async::Task<ipc::CommandReply> get_dsql_run_target(ipc::CommandCall call) {
  auto request = call.required<corvabel::protocol::dsql::DsqlRunTargetRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  // The row limit is read with the request but only applies when a run starts.
  co_return ipc::CommandReply::success(service::dsql_session_manager::run_target::plan_run(*request).target);
}

}  // namespace corvabel_lib::commands::dsql
