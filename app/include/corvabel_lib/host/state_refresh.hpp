#pragma once

// Rebuilding the application state from its sources (the AWS files and the
// local store), the global environments kept in the store and the state
// together, and the tracked collection folders. Every failure is a plain
// text the commands pass to the front end unchanged.
//
// Locks: the refresh holds the state-edit lock from its first read to its
// store, so an overlapping refresh or environment edit never leaves an older
// read as the final state. The database lock is taken only around each store
// call and is never held with the state lock; an environment operation
// changes the store first and edits the state after.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <corvabel/protocol/app_state.hpp>
#include <platform/async/task.hpp>

#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::host {

// Reads the profiles, the store's tables, Athena metadata, DSQL clusters and
// connections, environments and export jobs, and stores the new state, which
// emits `app_state_updated`. The Athena metadata is read only when its store
// revision differs from the state's. A refresh that fails leaves the state as
// it was.
[[nodiscard]] platform::async::Task<std::expected<void, std::string>> refresh_app_state(AppHandle app);

// Reloads the legacy request collections of the tracked folders into the state.
[[nodiscard]] platform::async::Task<std::expected<void, std::string>> reload_collections(AppHandle app);

// The global environments of the store by name, variables ordered by name.
[[nodiscard]] std::expected<corvabel::protocol::app::StringMap<corvabel::protocol::app::AppEnvironment>, std::string>
load_environments_from_db(const AppHandle& app);

// Stores the environment with its variables in one transaction ("Environment
// already exists: {}"), then puts it into the state.
[[nodiscard]] platform::async::Task<std::expected<void, std::string>> add_global_environment(
    AppHandle app, corvabel::protocol::app::AppEnvironment environment);

// Replaces the stored variables in one transaction ("Environment not found:
// {}"), then in the state when the state holds the environment.
[[nodiscard]] platform::async::Task<std::expected<void, std::string>> update_global_environment_variables(
    AppHandle app, std::string name, std::vector<corvabel::protocol::app::AppEnvVarState> variables);

// Deletes the environment and its variables ("Environment not found: {}"),
// then from the state.
[[nodiscard]] platform::async::Task<std::expected<void, std::string>> delete_global_environment(AppHandle app,
                                                                                                std::string name);

// The tracked collection folders, in the order they were tracked.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> tracked_collection_paths(
    const AppHandle& app);

// Tracks a folder; one already tracked is success. A path that is not valid
// UTF-8 is refused rather than stored as some other path.
[[nodiscard]] std::expected<void, std::string> track_collection_base_path(const AppHandle& app,
                                                                          const std::filesystem::path& folder);

}  // namespace corvabel_lib::host
