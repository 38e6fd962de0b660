#pragma once
// Environment edits on the application-state payload: the global ones in
// the payload only (their callers write the local store first), a
// collection's on disk and then in the payload. A collection's edit first
// makes sure the state lists the collection, so that no folder the state
// does not know is ever written or deleted in.
#include <string_view>
#include <vector>

#include <corvabel/protocol/app_state.hpp>

#include "corvabel/wexl/legacy/app_error.hpp"

namespace corvabel::wexl::legacy::environments {

namespace payload = corvabel::protocol::app;

[[nodiscard]] payload::AppStatePayload add_global_environment(payload::AppStatePayload state,
                                                              payload::AppEnvironment environment);
[[nodiscard]] payload::AppStatePayload delete_global_environment(payload::AppStatePayload state, std::string_view name);
[[nodiscard]] payload::AppStatePayload update_global_environment_variables(
    payload::AppStatePayload state, std::string_view name, std::vector<payload::AppEnvVarState> variables);

// "Collection not found for folder: {}" before anything is written.
[[nodiscard]] AppResult<payload::AppStatePayload> update_collection_environment(
    payload::AppStatePayload state, std::string_view folder_path, std::string_view name,
    const std::vector<payload::AppEnvVarState>& variables);
// "Collection not found" before anything is removed; "Environment file does
// not exist".
[[nodiscard]] AppResult<payload::AppStatePayload> delete_collection_environment(payload::AppStatePayload state,
                                                                                std::string_view folder_path,
                                                                                std::string_view name);

}  // namespace corvabel::wexl::legacy::environments
