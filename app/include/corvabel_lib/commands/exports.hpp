#pragma once

// The export screen's commands, thin wrappers around the export manager.
// Every failure is answered as its message text.

#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::exports {

// start_full_table_export {"profileName", "tableArn", "options"?}: StartExportResponse.
platform::async::Task<ipc::CommandReply> start_full_table_export(ipc::CommandCall call);
// list_full_table_exports {}: [ExportJobSummary], newest first.
platform::async::Task<ipc::CommandReply> list_full_table_exports(ipc::CommandCall call);
// cancel_full_table_export {"jobId"}: ExportJobSummary.
platform::async::Task<ipc::CommandReply> cancel_full_table_export(ipc::CommandCall call);
// acknowledge_full_table_export {"jobId"}: ExportJobSummary.
platform::async::Task<ipc::CommandReply> acknowledge_full_table_export(ipc::CommandCall call);
// get_latest_table_export {"tableArn"}: ExportJobSummary or null.
platform::async::Task<ipc::CommandReply> get_latest_table_export(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::exports
