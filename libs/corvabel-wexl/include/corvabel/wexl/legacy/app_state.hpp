#pragma once
// Edits of the application-state payload's older collections and
// environments, values only (no disk). A collection is found by its folder
// path, byte for byte; a request by its exact name; the first match wins.
#include <string_view>
#include <vector>

#include <corvabel/protocol/app_state.hpp>

#include "corvabel/wexl/legacy/collections.hpp"

namespace corvabel::wexl::legacy::app_state {

namespace payload = corvabel::protocol::app;
using Collections = std::vector<payload::AppDynamoRequestCollection>;
using Environments = payload::StringMap<payload::AppEnvironment>;

[[nodiscard]] payload::AppEnvVarState to_protocol(const StoredEnvVar& variable);
[[nodiscard]] StoredEnvVar from_protocol(const payload::AppEnvVarState& variable);
[[nodiscard]] payload::AppEnvironment stored_environment_to_protocol(const StoredEnvironment& environment);
[[nodiscard]] payload::AppDynamoRequestCollection request_collection_to_protocol(RequestCollection collection);

// Finds the collection with exactly this folder path; nullptr for none.
[[nodiscard]] payload::AppDynamoRequestCollection* find_collection(Collections& collections,
                                                                   std::string_view folder_path) noexcept;

[[nodiscard]] Environments add_environment_to_state(Environments environments, payload::AppEnvironment environment);
[[nodiscard]] Environments delete_environment_from_state(Environments environments, std::string_view name);
[[nodiscard]] Environments update_environment_variables_in_state(Environments environments, std::string_view name,
                                                                 std::vector<payload::AppEnvVarState> variables);

[[nodiscard]] Collections upsert_collection_in_state(Collections collections,
                                                     payload::AppDynamoRequestCollection collection);
// "Collection not found for folder: {}".
[[nodiscard]] AppResult<Collections> upsert_collection_environment(Collections collections,
                                                                   std::string_view folder_path, std::string_view name,
                                                                   payload::AppEnvironment environment);
// "Collection not found".
[[nodiscard]] AppResult<Collections> delete_collection_environment(Collections collections,
                                                                   std::string_view folder_path, std::string_view name);
// Replaces the request of that name in place or appends it; an unknown
// folder gets a new collection entry named after its last component.
[[nodiscard]] Collections upsert_request_in_collections(Collections collections, std::string_view folder_path,
                                                        payload::DynamoRequest request);
// Replaces the request named `old_name` in place or appends; an unknown
// folder leaves the list as it is.
[[nodiscard]] Collections rename_request_in_collections(Collections collections, std::string_view folder_path,
                                                        std::string_view old_name, payload::DynamoRequest request);

}  // namespace corvabel::wexl::legacy::app_state
