#pragma once

// The commands of the older request collections (folders of ".toml" request
// files beside a "collection.toml" marker) and their environments. All run
// synchronously on the IPC thread; errors are JSON strings.
//
// A command that changes the state reads, changes and stores it under one
// hold of the state-edit lock, with the disk work in between, so that no
// concurrent edit is lost. The local store is read or written before that
// hold, never during it.

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::collections {

// {"folderPath", "request": DynamoRequest}: null.
ipc::CommandReply save_dynamo_request_command(const ipc::CommandCall& call);
// {"folderPath", "requestName"}: the DynamoRequest.
ipc::CommandReply load_dynamo_request_command(const ipc::CommandCall& call);
// {"folderPath", "oldName", "newName"}: null.
ipc::CommandReply rename_dynamo_request_command(const ipc::CommandCall& call);
// {}: the path of "corvabel_requests" in the data directory, created.
ipc::CommandReply get_requests_base_path_command(const ipc::CommandCall& call);
// {"folderPath", "collectionName"}: null; the base folder is tracked first.
ipc::CommandReply create_collection_command(const ipc::CommandCall& call);
// {}: the number of markers written into the tracked folders.
ipc::CommandReply migrate_collections_command(const ipc::CommandCall& call);
// {"folderPath", "environmentName", "variables": [AppEnvVarState]}: null.
ipc::CommandReply update_collection_environment_command(const ipc::CommandCall& call);
// {"folderPath", "environmentName"}: null.
ipc::CommandReply delete_collection_environment_command(const ipc::CommandCall& call);

}  // namespace corvabel_lib::commands::collections
