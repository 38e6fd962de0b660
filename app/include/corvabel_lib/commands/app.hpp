#pragma once

// Command bodies of the application shell.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::app {

// get_app_state (synchronous; optional `athenaRevision`): the current
// AppStatePayload, without the Athena maps when they are at that revision.
[[nodiscard]] ipc::CommandReply get_app_state(const ipc::CommandCall& call);

// refresh_app_state (asynchronous, no arguments): rebuilds the state from the
// AWS files and the local store; null, or the refresh's failure text.
platform::async::Task<ipc::CommandReply> refresh_app_state(ipc::CommandCall call);

// get_aws_config_path (synchronous, no arguments): the AWS shared
// configuration file's path as a JSON string.
[[nodiscard]] ipc::CommandReply get_aws_config_path(const ipc::CommandCall& call);

// The environment the AWS files' paths derive from; unset is none.
struct AwsPathEnvironment {
  std::optional<std::string> home;             // the home directory, when one can be determined
  std::optional<std::string> aws_config_file;  // AWS_CONFIG_FILE
};

// Reads AWS_CONFIG_FILE and the home directory (HOME, else the password
// database) now.
[[nodiscard]] AwsPathEnvironment aws_path_environment_from_process();

// AWS_CONFIG_FILE when set, else ".aws/config" under the home directory; the
// profile reader's failure "Failed to read AWS config: Home directory not
// found" without a home directory, even when AWS_CONFIG_FILE is set.
[[nodiscard]] std::expected<std::filesystem::path, std::string> aws_config_path(const AwsPathEnvironment& env);

}  // namespace corvabel_lib::commands::app
