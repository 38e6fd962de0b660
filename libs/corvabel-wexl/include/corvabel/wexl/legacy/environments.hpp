#pragma once
// Environment edits on the application-state payload: the global ones in
// the payload only (their callers write the local store first), a
// collection's on disk and then in the payload. A collection's edit first
// makes sure the state lists the collection, so that no folder the state
// does not know is ever written or deleted in.
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/protocol/app_state.hpp>

#include "corvabel/wexl/collections/environment_secrets.hpp"
#include "corvabel/wexl/legacy/app_error.hpp"

namespace corvabel::wexl::legacy::environments {

namespace payload = corvabel::protocol::app;

[[nodiscard]] payload::AppStatePayload add_global_environment(payload::AppStatePayload state,
                                                              payload::AppEnvironment environment);
[[nodiscard]] payload::AppStatePayload delete_global_environment(payload::AppStatePayload state, std::string_view name);
[[nodiscard]] payload::AppStatePayload update_global_environment_variables(
    payload::AppStatePayload state, std::string_view name, std::vector<payload::AppEnvVarState> variables);

// "Collection not found for folder: {}" before anything is written. The
// secret values go to `secrets` and the file keeps them empty; the state
// gets the variables as given.
[[nodiscard]] AppResult<payload::AppStatePayload> update_collection_environment(
    payload::AppStatePayload state, std::string_view folder_path, std::string_view name,
    const std::vector<payload::AppEnvVarState>& variables, const collections::EnvironmentSecrets& secrets);
// "Collection not found" before anything is removed; "Environment file does
// not exist". The environment's secret values leave `secrets` with the file.
[[nodiscard]] AppResult<payload::AppStatePayload> delete_collection_environment(
    payload::AppStatePayload state, std::string_view folder_path, std::string_view name,
    const collections::EnvironmentSecrets& secrets);

// The secret variables sent back empty with the mark the state gave them
// ("unreadable"): their value could not be read, and saving keeps it.
[[nodiscard]] std::vector<std::string> left_unread(const std::vector<payload::AppEnvVarState>& variables);

// Fills in the secret values of the variables of environment `name` from
// what was read of its scope (see StoredSecrets::fill) and marks each whose
// value could not be read ("unreadable", with why); the others lose an
// earlier mark. True when a value waits for a keyring that did not answer.
bool fill_environment_secrets(const collections::StoredSecrets& read, std::string_view name,
                              std::vector<payload::AppEnvVarState>& variables);

// The same, reading the environment of `scope` from `secrets` (only when a
// variable needs it).
bool resolve_environment_secrets(const collections::EnvironmentSecrets& secrets, const collections::SecretScope& scope,
                                 std::string_view name, std::vector<payload::AppEnvVarState>& variables);

// The same for every environment of `environments` of one scope, with one
// read of the store for the scope.
bool resolve_scope_secrets(const collections::EnvironmentSecrets& secrets, const collections::SecretScope& scope,
                           payload::StringMap<payload::AppEnvironment>& environments);

// The same for every environment of the collections, one read a collection.
bool resolve_collection_secrets(std::vector<payload::AppDynamoRequestCollection>& collections,
                                const collections::EnvironmentSecrets& secrets);

}  // namespace corvabel::wexl::legacy::environments
