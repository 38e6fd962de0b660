#pragma once

// Command bodies that save what a screen shows into the Downloads folder.

#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::tools {

// save_csv_to_file {"data", "filename", "columns"?}: the written file's path.
platform::async::Task<ipc::CommandReply> save_csv_to_file(ipc::CommandCall call);

// save_json_to_file {"data", "filename"}: the written file's path.
platform::async::Task<ipc::CommandReply> save_json_to_file(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::tools
