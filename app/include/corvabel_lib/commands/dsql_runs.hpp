#pragma once

// The SQL editor's run commands: start a script run in a tab, read a run's
// status, cancel a tab's run. A run answers its first status at once and
// reports through "dsql_run_updated".

#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::dsql {

// {"request": DsqlRunRequest}: the run's first DsqlRunStatus.
platform::async::Task<ipc::CommandReply> run_dsql_script(ipc::CommandCall call);
// {"request": RunIdRequest}: the DsqlRunStatus, or null for an unknown run.
platform::async::Task<ipc::CommandReply> get_dsql_run_status(ipc::CommandCall call);
// {"request": TabRequest}: the tab's DsqlSessionStatus once the run ended
// (or 5 s passed), or null for an unknown tab.
platform::async::Task<ipc::CommandReply> cancel_dsql_run(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::dsql
