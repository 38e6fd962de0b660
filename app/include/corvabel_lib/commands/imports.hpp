#pragma once

// The table import commands.

#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::imports {

// preflight_table_import {"request": ImportPreflightRequest, "preflightId"?}:
// the ImportPreflightResult (also when "canImport" is false), or the
// failure's text; "Import preflight was cancelled." when the id's cancel came
// first.
platform::async::Task<ipc::CommandReply> preflight_table_import(ipc::CommandCall call);
// cancel_table_import_preflight {"preflightId"}: abandons that preflight;
// true when one was in flight.
platform::async::Task<ipc::CommandReply> cancel_table_import_preflight(ipc::CommandCall call);
// start_table_import {"request": StartImportRequest}: refused while a truncate
// of the destination is active; else the StartImportResponse of the queued job.
platform::async::Task<ipc::CommandReply> start_table_import(ipc::CommandCall call);
// list_table_imports {}: every stored job's summary, newest first.
platform::async::Task<ipc::CommandReply> list_table_imports(ipc::CommandCall call);
// get_latest_table_import {"tableArn"}: the table's newest unacknowledged job,
// or null.
platform::async::Task<ipc::CommandReply> get_latest_table_import(ipc::CommandCall call);
// cancel_table_import {"jobId"}: the job's summary after the cancel.
platform::async::Task<ipc::CommandReply> cancel_table_import(ipc::CommandCall call);
// acknowledge_table_import {"jobId"}: the job's summary, acknowledged.
platform::async::Task<ipc::CommandReply> acknowledge_table_import(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::imports
