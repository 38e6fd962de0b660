/*
 * Carries out the commands on request collections: saving, loading, renaming and migrating
 * requests, creating collections and editing their environments. Handlers that change the app
 * state read all their arguments first and then pass a lambda to edit_state, which gives it the
 * current payload and commits the payload it returns. Loading, migrating and finding the base path
 * need no such edit and do not take its lock. The two environment handlers also pass the host's
 * secret store into their change.
 */
#include "corvabel_lib/commands/collections.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <corvabel/app/runtime_paths.hpp>
#include <corvabel/protocol/app_state.hpp>
#include <corvabel/wexl/collections/storage_error.hpp>
#include <corvabel/wexl/legacy/environments.hpp>
#include <corvabel/wexl/legacy/requests.hpp>
#include <platform/base/path.hpp>

#include "corvabel_lib/app_runtime.hpp"
#include "corvabel_lib/host/secrets.hpp"
#include "corvabel_lib/host/state_refresh.hpp"

namespace corvabel_lib::commands::collections {

namespace fs = std::filesystem;
namespace payload = corvabel::protocol::app;
namespace older = corvabel::wexl::legacy;
using ipc::CommandReply;

namespace {

// One state edit: the snapshot under the edit lock, `change` (disk first,
// then the snapshot), the store. A failed change stores nothing.
template <class Change>
CommandReply edit_state(const ipc::CommandCall& call, Change change) {
  // The edit lock is held from here while the change does its file work, so a slow disk also
  // delays other state edits.
  auto edit = app_runtime::begin_app_state_edit_blocking(call.app());
  if (!edit) return CommandReply::failure(edit.error());
  // The payload is moved into the change, so the edit holds a moved-from value until the result is
  // assigned back two lines down. That is why the failure path must return without committing.
  older::AppResult<payload::AppStatePayload> changed = change(std::move(edit->payload()));
  if (!changed) return CommandReply::failure(changed.error().display());
  edit->payload() = std::move(*changed);
  // The files were changed before this point and nothing here rolls them back, so a failed commit
  // can leave the disk ahead of the stored state.
  if (auto stored = std::move(*edit).commit(); !stored) return CommandReply::failure(stored.error());
  return CommandReply::unit();
}

// Goes through the error type that the legacy request functions also return, so a failure to make
// a directory is displayed by the same code as theirs.
std::string io_text(const std::error_code& error) { return older::CorvabelAppError::io(error).display(); }

// A folder path holding a NUL byte would be cut to another folder by the
// system: refused with the system-failure text a file operation on it gives.
std::optional<CommandReply> refuse_nul_folder(const std::string& folder) {
  // An empty optional means the caller may go on; a filled one is the finished reply to return.
  // For example, a folder text of "/data", a NUL and "x" would reach the system as "/data".
  if (!platform::base::holds_nul(folder)) return std::nullopt;
  return CommandReply::failure(std::string(platform::base::kNulInPathText));
}

}  // namespace

// The folder is checked before the request is read, so when both are bad the folder's error is the
// one reported.
CommandReply save_dynamo_request_command(const ipc::CommandCall& call) {
  auto folder = call.required<std::string>("folderPath");
  if (!folder) return CommandReply::failure(folder.error());
  if (auto refused = refuse_nul_folder(*folder)) return *refused;
  auto request = call.required<payload::DynamoRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  // Capturing by reference works because edit_state runs the lambda before it returns, while
  // folder and request are still alive. A change kept for later would need copies.
  return edit_state(call, [&](payload::AppStatePayload state) {
    return older::requests::save_request_in_state(std::move(state), *folder, *request);
  });
}

CommandReply load_dynamo_request_command(const ipc::CommandCall& call) {
  auto folder = call.required<std::string>("folderPath");
  if (!folder) return CommandReply::failure(folder.error());
  if (auto refused = refuse_nul_folder(*folder)) return *refused;
  auto name = call.required<std::string>("requestName");
  if (!name) return CommandReply::failure(name.error());
  auto request = older::requests::load_request(fs::path(*folder), *name);
  if (!request) return CommandReply::failure(request.error().display());
  return CommandReply::success(*request);
}

// Both names are read before the edit begins, so a call without newName fails with nothing
// renamed.
CommandReply rename_dynamo_request_command(const ipc::CommandCall& call) {
  auto folder = call.required<std::string>("folderPath");
  if (!folder) return CommandReply::failure(folder.error());
  if (auto refused = refuse_nul_folder(*folder)) return *refused;
  auto old_name = call.required<std::string>("oldName");
  if (!old_name) return CommandReply::failure(old_name.error());
  auto new_name = call.required<std::string>("newName");
  if (!new_name) return CommandReply::failure(new_name.error());
  return edit_state(call, [&](payload::AppStatePayload state) {
    return older::requests::rename_request_in_state(std::move(state), *folder, *old_name, *new_name);
  });
}

CommandReply get_requests_base_path_command(const ipc::CommandCall&) {
  auto data_dir = corvabel::app::runtime_paths::app_data_dir(corvabel::app::ShellPaths::from_process_environment());
  if (!data_dir) return CommandReply::failure(data_dir.error().message);
  std::error_code error;
  // This overload reports through error instead of throwing. Its bool result is no test of
  // success, since it is also false when the directory already exists, which is fine here and lets
  // the command be repeated.
  fs::create_directories(*data_dir, error);
  if (error) return CommandReply::failure(io_text(error));
  const fs::path base = *data_dir / "corvabel_requests";
  fs::create_directories(base, error);
  if (error) return CommandReply::failure(io_text(error));
  return CommandReply::success(corvabel::wexl::collections::lossy_path_text(base));
}

// Makes two separate writes, first the tracked path and then the state edit. If the first fails,
// the collection is not created.
CommandReply create_collection_command(const ipc::CommandCall& call) {
  auto folder = call.required<std::string>("folderPath");
  if (!folder) return CommandReply::failure(folder.error());
  if (auto refused = refuse_nul_folder(*folder)) return *refused;
  auto name = call.required<std::string>("collectionName");
  if (!name) return CommandReply::failure(name.error());
  // The store's work ends before the state edit begins; the tracking stays
  // when the collection cannot be created.
  if (auto tracked = host::track_collection_base_path(call.app(), fs::path(*folder)); !tracked) {
    return CommandReply::failure(tracked.error());
  }
  return edit_state(call, [&](payload::AppStatePayload state) {
    return older::requests::create_collection_in_state(std::move(state), *folder, *name);
  });
}

// Takes no folder argument: it works on the whole list of tracked paths, and an error from the
// migration replaces the count in the reply.
CommandReply migrate_collections_command(const ipc::CommandCall& call) {
  auto tracked = host::tracked_collection_paths(call.app());
  if (!tracked) return CommandReply::failure(tracked.error());
  auto count = older::requests::migrate_collections(*tracked);
  if (!count) return CommandReply::failure(count.error().display());
  // The decimal digits are already valid JSON, so a count of 3 is sent as the bare number 3 and
  // not as a quoted string.
  return CommandReply::success_json(std::to_string(*count));
}

CommandReply update_collection_environment_command(const ipc::CommandCall& call) {
  auto folder = call.required<std::string>("folderPath");
  if (!folder) return CommandReply::failure(folder.error());
  if (auto refused = refuse_nul_folder(*folder)) return *refused;
  auto name = call.required<std::string>("environmentName");
  if (!name) return CommandReply::failure(name.error());
  auto variables = call.required<std::vector<payload::AppEnvVarState>>("variables");
  if (!variables) return CommandReply::failure(variables.error());
  // Declared before secrets, which is built from it. Locals are destroyed in reverse order, so the
  // store outlives secrets, and both outlive the edit that uses them.
  auto store = host::secret_store(call.app());
  const corvabel::wexl::collections::EnvironmentSecrets secrets(*store);
  // Whatever update_collection_environment does with the secret store happens under the edit lock,
  // so a wait on the keyring also holds up other state edits.
  return edit_state(call, [&](payload::AppStatePayload state) {
    return older::environments::update_collection_environment(std::move(state), *folder, *name, *variables, secrets);
  });
}

// The command table gives this command and the update the same folder lane, so a delete sent after
// an update of the same collection runs after it.
CommandReply delete_collection_environment_command(const ipc::CommandCall& call) {
  auto folder = call.required<std::string>("folderPath");
  if (!folder) return CommandReply::failure(folder.error());
  if (auto refused = refuse_nul_folder(*folder)) return *refused;
  auto name = call.required<std::string>("environmentName");
  if (!name) return CommandReply::failure(name.error());
  auto store = host::secret_store(call.app());
  const corvabel::wexl::collections::EnvironmentSecrets secrets(*store);
  return edit_state(call, [&](payload::AppStatePayload state) {
    return older::environments::delete_collection_environment(std::move(state), *folder, *name, secrets);
  });
}

}  // namespace corvabel_lib::commands::collections
