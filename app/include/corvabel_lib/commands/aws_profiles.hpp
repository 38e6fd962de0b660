#pragma once

// The AWS profile commands: the profiles of the AWS files, how one signs
// in, its SSO settings, its stored endpoint override, and who its
// credentials belong to. All asynchronous; errors are JSON strings.

#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::aws_profiles {

// list_aws_profiles: every profile of both AWS files, sorted, classified.
platform::async::Task<ipc::CommandReply> list_aws_profiles(ipc::CommandCall call);
// detect_auth_kind {"profileName"}: "local" for a stored local endpoint,
// else the kind of the profile's credential root.
platform::async::Task<ipc::CommandReply> detect_auth_kind(ipc::CommandCall call);
// get_sso_config {"profileName"}: the credential root's record;
// "Configuration error: {}" around the profile reader's text.
platform::async::Task<ipc::CommandReply> get_sso_config(ipc::CommandCall call);
// update_profile_endpoint {"profileName", "endpointUrl"?}: stores the
// endpoint exactly as sent, or clears it.
platform::async::Task<ipc::CommandReply> update_profile_endpoint(ipc::CommandCall call);
// get_identity_for_profile {"profileName", "flowId"?, "tabId"?}: the
// CallerIdentity, the STS call recorded in the AWS call ledger.
platform::async::Task<ipc::CommandReply> get_identity_for_profile(ipc::CommandCall call);
// check_profile_credentials {"profileName", "flowId"?}: null when STS
// accepts the credentials.
platform::async::Task<ipc::CommandReply> check_profile_credentials(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::aws_profiles
