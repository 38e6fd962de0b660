/*
 * Lets the front end add, update and delete global environments and ask how their secrets are
 * stored. The three changing commands decode their arguments, await the matching host function and
 * share one helper that turns its outcome into a reply. The storage query is synchronous and has
 * no failure path here.
 */
#include "corvabel_lib/commands/global_environments.hpp"

#include <corvabel/protocol/app_state.hpp>

#include "corvabel_lib/host/secrets.hpp"
#include "corvabel_lib/host/state_refresh.hpp"

namespace corvabel_lib::commands::global_environments {

namespace payload = corvabel::protocol::app;
using ipc::CommandReply;
using platform::async::Task;

namespace {

// A change has no value to return: success becomes a unit reply, and an error's text is passed on
// as it is.
CommandReply global_environment_reply(const std::expected<void, std::string>& outcome) {
  if (!outcome) return CommandReply::failure(outcome.error());
  return CommandReply::unit();
}

}  // namespace

Task<CommandReply> add_global_environment_command(ipc::CommandCall call) {
  auto environment = call.required<payload::AppEnvironment>("environment");
  if (!environment) co_return CommandReply::failure(environment.error());
  auto add = host::add_global_environment(call.app(), std::move(*environment));
  auto added = co_await std::move(add);
  co_return global_environment_reply(added);
}

// Both arguments are decoded before the host is called, so a malformed variable list is refused
// with nothing updated.
Task<CommandReply> update_global_environment_command(ipc::CommandCall call) {
  auto name = call.required<std::string>("envName");
  if (!name) co_return CommandReply::failure(name.error());
  auto variables = call.required<std::vector<payload::AppEnvVarState>>("variables");
  if (!variables) co_return CommandReply::failure(variables.error());
  auto update = host::update_global_environment_variables(call.app(), std::move(*name), std::move(*variables));
  auto updated = co_await std::move(update);
  co_return global_environment_reply(updated);
}

Task<CommandReply> delete_global_environment_command(ipc::CommandCall call) {
  auto name = call.required<std::string>("envName");
  if (!name) co_return CommandReply::failure(name.error());
  auto remove = host::delete_global_environment(call.app(), std::move(*name));
  auto removed = co_await std::move(remove);
  co_return global_environment_reply(removed);
}

// Takes the call by const reference and returns a plain reply, since nothing here suspends.
CommandReply environment_secret_storage(const ipc::CommandCall& call) {
  return CommandReply::success(host::secret_storage_note(call.app()));
}

}  // namespace corvabel_lib::commands::global_environments
