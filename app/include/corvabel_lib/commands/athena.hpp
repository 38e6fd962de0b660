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

}  // namespace corvabel_lib::commands::athena
