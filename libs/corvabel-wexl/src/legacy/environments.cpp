#include "corvabel/wexl/legacy/environments.hpp"

#include "corvabel/wexl/legacy/app_state.hpp"
#include "corvabel/wexl/legacy/collections.hpp"

namespace corvabel::wexl::legacy::environments {

payload::AppStatePayload add_global_environment(payload::AppStatePayload state, payload::AppEnvironment environment) {
  state.environments = app_state::add_environment_to_state(std::move(state.environments), std::move(environment));
  return state;
}

payload::AppStatePayload delete_global_environment(payload::AppStatePayload state, std::string_view name) {
  state.environments = app_state::delete_environment_from_state(std::move(state.environments), name);
  return state;
}

payload::AppStatePayload update_global_environment_variables(payload::AppStatePayload state, std::string_view name,
                                                             std::vector<payload::AppEnvVarState> variables) {
  state.environments =
      app_state::update_environment_variables_in_state(std::move(state.environments), name, std::move(variables));
  return state;
}

std::vector<std::string> left_unread(const std::vector<payload::AppEnvVarState>& variables) {
  std::vector<std::string> names;
  for (const payload::AppEnvVarState& v : variables) {
    if (v.is_secret && v.value.empty() && v.unreadable) names.push_back(v.name);
  }
  return names;
}

AppResult<payload::AppStatePayload> update_collection_environment(payload::AppStatePayload state,
                                                                  std::string_view folder_path, std::string_view name,
                                                                  const std::vector<payload::AppEnvVarState>& variables,
                                                                  const collections::EnvironmentSecrets& secrets) {
  // The state must list the collection before its folder is written in.
  if (app_state::find_collection(state.request_collections, folder_path) == nullptr) {
    auto refused = app_state::upsert_collection_environment({}, folder_path, name, {});
    return std::unexpected(std::move(refused.error()));
  }
  std::vector<StoredEnvVar> stored;
  stored.reserve(variables.size());
  for (const payload::AppEnvVarState& v : variables) stored.push_back(app_state::from_protocol(v));
  // The name is checked before any value is kept under it.
  if (auto valid = validate_environment_name(name); !valid) return std::unexpected(std::move(valid.error()));
  const std::filesystem::path folder{std::string(folder_path)};
  auto to_write = secrets.keep(collections::SecretScope::collection(folder), name, stored, left_unread(variables));
  if (!to_write) return std::unexpected(CorvabelAppError::message(std::move(to_write.error())));
  auto written = write_collection_environment(folder, name, *to_write);
  if (!written) return std::unexpected(std::move(written.error()));
  payload::AppEnvironment kept =
      app_state::stored_environment_to_protocol(StoredEnvironment{std::string(name), std::move(stored)});
  // A secret left empty where its value could not be read keeps that value:
  // the state shows it, or why it still cannot be read.
  resolve_environment_secrets(secrets, collections::SecretScope::collection(folder), name, kept.variables);
  auto collections = app_state::upsert_collection_environment(std::move(state.request_collections), folder_path, name,
                                                              std::move(kept));
  if (!collections) return std::unexpected(std::move(collections.error()));
  state.request_collections = std::move(*collections);
  return state;
}

AppResult<payload::AppStatePayload> delete_collection_environment(payload::AppStatePayload state,
                                                                  std::string_view folder_path, std::string_view name,
                                                                  const collections::EnvironmentSecrets& secrets) {
  // The state must list the collection before anything in its folder is removed.
  if (app_state::find_collection(state.request_collections, folder_path) == nullptr) {
    auto refused = app_state::delete_collection_environment({}, folder_path, name);
    return std::unexpected(std::move(refused.error()));
  }
  if (auto removed = legacy::delete_collection_environment(std::filesystem::path(std::string(folder_path)), name);
      !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  // The file is gone: values left behind would only come back for a new
  // environment of that name, so a failure here does not fail the delete.
  (void)secrets.forget(collections::SecretScope::collection(std::filesystem::path(std::string(folder_path))), name);
  auto collections = app_state::delete_collection_environment(std::move(state.request_collections), folder_path, name);
  if (!collections) return std::unexpected(std::move(collections.error()));
  state.request_collections = std::move(*collections);
  return state;
}

void resolve_environment_secrets(const collections::EnvironmentSecrets& secrets, const collections::SecretScope& scope,
                                 std::string_view name, std::vector<payload::AppEnvVarState>& variables) {
  std::vector<StoredEnvVar> stored;
  stored.reserve(variables.size());
  for (const payload::AppEnvVarState& v : variables) stored.push_back(app_state::from_protocol(v));
  const std::vector<collections::UnreadableSecret> unreadable = secrets.resolve(scope, name, stored);
  for (std::size_t i = 0; i < variables.size(); ++i) {
    variables[i].value = std::move(stored[i].value);
    variables[i].unreadable.reset();
    for (const collections::UnreadableSecret& secret : unreadable) {
      if (secret.variable == variables[i].name && variables[i].is_secret && variables[i].value.empty()) {
        variables[i].unreadable = secret.reason;
      }
    }
  }
}

void resolve_collection_secrets(std::vector<payload::AppDynamoRequestCollection>& request_collections,
                                const collections::EnvironmentSecrets& secrets) {
  for (payload::AppDynamoRequestCollection& collection : request_collections) {
    const auto scope = collections::SecretScope::collection(std::filesystem::path(collection.folder_path));
    for (auto& [name, environment] : collection.collection_environments) {
      resolve_environment_secrets(secrets, scope, name, environment.variables);
    }
  }
}

}  // namespace corvabel::wexl::legacy::environments
