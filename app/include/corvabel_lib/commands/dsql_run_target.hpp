#pragma once

// The SQL editor's preview of a run: which statements would run. A pure
// computation over its request; no session or service is needed.

#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::dsql {

// get_dsql_run_target {"request": DsqlRunTargetRequest}: a DsqlRunTarget.
platform::async::Task<ipc::CommandReply> get_dsql_run_target(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::dsql
