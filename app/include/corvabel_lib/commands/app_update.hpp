#pragma once

// Command bodies of the update check and installation.

#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::app_update {

// fetch_update (no arguments): {"version", "currentVersion"}, or null when
// there is no newer version.
platform::async::Task<ipc::CommandReply> fetch_update(ipc::CommandCall call);

// install_update {"onEvent": channel}: null once installed; the download's
// "started", "progress" and "finished" messages go over the channel.
platform::async::Task<ipc::CommandReply> install_update(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::app_update
