#include "corvabel_lib/commands/app.hpp"

#include <cstdint>
#include <cstdlib>

#include <corvabel/aws_auth/aws_profile_manager.hpp>
#include <platform/base/utf.hpp>

#include "corvabel_lib/app_runtime.hpp"
#include "corvabel_lib/host/state_refresh.hpp"

namespace corvabel_lib::commands::app {

ipc::CommandReply get_app_state(const ipc::CommandCall& call) {
  // A reader that names the Athena revision it holds gets the maps only when
  // the state's revision is another one.
  auto held = call.optional<std::uint64_t>("athenaRevision");
  if (!held) return ipc::CommandReply::failure(held.error());
  auto payload = app_runtime::current_app_state_payload(call.app());
  if (!payload) return ipc::CommandReply::failure(payload.error());
  if (*held && **held == payload->athena->revision) {
    return ipc::CommandReply::success(corvabel::protocol::app::AppStateWithoutAthenaMetadata{*payload});
  }
  return ipc::CommandReply::success(*payload);
}

platform::async::Task<ipc::CommandReply> refresh_app_state(ipc::CommandCall call) {
  auto refresh = host::refresh_app_state(call.app());
  auto refreshed = co_await std::move(refresh);
  if (!refreshed) co_return ipc::CommandReply::failure(refreshed.error());
  co_return ipc::CommandReply::unit();
}

AwsPathEnvironment aws_path_environment_from_process() {
  AwsPathEnvironment env;
  if (const char* config = std::getenv("AWS_CONFIG_FILE")) env.aws_config_file = config;
  // The same home directory the profile reader uses.
  if (auto home = corvabel::aws_auth::home_directory()) env.home = home->string();
  return env;
}

std::expected<std::filesystem::path, std::string> aws_config_path(const AwsPathEnvironment& env) {
  // The profile reader cannot be made without a home directory, whatever
  // else is set.
  if (!env.home) return std::unexpected(std::string("Failed to read AWS config: Home directory not found"));
  if (env.aws_config_file) return std::filesystem::path(*env.aws_config_file);
  return std::filesystem::path(*env.home) / ".aws" / "config";
}

ipc::CommandReply get_aws_config_path(const ipc::CommandCall&) {
  auto path = aws_config_path(aws_path_environment_from_process());
  if (!path) return ipc::CommandReply::failure(path.error());
  const std::string& text = path->native();
  if (!platform::base::is_valid_utf8(text)) return ipc::CommandReply::failure("Invalid path");
  return ipc::CommandReply::success(text);
}

}  // namespace corvabel_lib::commands::app
