#pragma once

// The discovery run commands: a profile searched across regions, with or
// without per-cell events, and the cancel by run id.

#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::tables {

// discover_tables_multi_region {"request": DiscoverTablesRequest}: the region
// results; a run stopped by a newer search of the profile fails.
platform::async::Task<ipc::CommandReply> discover_tables_multi_region(ipc::CommandCall call);
// run_discovery {"request": DiscoveryRunRequest, "onEvent": channel}: the run's
// summary, one message per cell change on the channel.
platform::async::Task<ipc::CommandReply> run_discovery(ipc::CommandCall call);
// cancel_discovery_run {"runId"}: null at once; the run stops on its own task.
platform::async::Task<ipc::CommandReply> cancel_discovery_run(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::tables
