#pragma once

// The table import commands.

#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::imports {

// preflight_table_import {"request": ImportPreflightRequest}: the
// ImportPreflightResult (also when "canImport" is false), or the failure's
// text.
platform::async::Task<ipc::CommandReply> preflight_table_import(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::imports
