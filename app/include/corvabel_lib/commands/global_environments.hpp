#pragma once

// The global-environment commands: the environment is changed in the local
// store first, then in the application state. Asynchronous; errors are JSON
// strings.

#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::global_environments {

// add_global_environment_command {"environment": AppEnvironment}: null.
platform::async::Task<ipc::CommandReply> add_global_environment_command(ipc::CommandCall call);
// update_global_environment_command {"envName", "variables": [AppEnvVarState]}: null.
platform::async::Task<ipc::CommandReply> update_global_environment_command(ipc::CommandCall call);
// delete_global_environment_command {"envName"}: null.
platform::async::Task<ipc::CommandReply> delete_global_environment_command(ipc::CommandCall call);
// environment_secret_storage {}: the short text the environments dialog
// shows about where secret values are kept (the keyring, or the private data
// folder where no keyring answers). Synchronous: opening the store may wait
// on D-Bus once.
ipc::CommandReply environment_secret_storage(const ipc::CommandCall& call);

}  // namespace corvabel_lib::commands::global_environments
