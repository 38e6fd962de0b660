#pragma once

// The Athena editor's commands. Each answers a failure as a plain message text.

#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::athena {

// start_athena_query {"request": StartAthenaQueryRequest}: StartAthenaQueryResponse.
platform::async::Task<ipc::CommandReply> start_athena_query(ipc::CommandCall call);
// list_athena_table_columns {"tableId"}: [{"name", "dataType"}], columns then partition keys.
platform::async::Task<ipc::CommandReply> list_athena_table_columns(ipc::CommandCall call);
// get_athena_query_status {"request": GetAthenaQueryStatusRequest}: AthenaQueryStatus.
platform::async::Task<ipc::CommandReply> get_athena_query_status(ipc::CommandCall call);
// cancel_athena_query {"request": CancelAthenaQueryRequest}: null.
platform::async::Task<ipc::CommandReply> cancel_athena_query(ipc::CommandCall call);
// ack_athena_query_result {"queryExecutionId", "arrowIpcPath"}: null; the file is deleted.
platform::async::Task<ipc::CommandReply> ack_athena_query_result(ipc::CommandCall call);
// export_athena_query_result {"queryExecutionId", "arrowIpcPath", "format", "filename",
// "rowIndices"?, "pretty"?}: the written file's path.
platform::async::Task<ipc::CommandReply> export_athena_query_result(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::athena
