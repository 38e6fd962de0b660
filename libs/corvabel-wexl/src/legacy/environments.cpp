/*
 * Applies environment edits to the app state and, for collections, to the environment files and
 * the secret store as well. A collection edit first checks that the state lists the folder, then
 * changes store and file, and only then the state it returns. The resolving functions fill empty
 * secret values from the store, or set the reason why one cannot be read. Their result is true
 * when at least one secret is missing because the store did not answer.
 */
#include "corvabel/wexl/legacy/environments.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "corvabel/wexl/legacy/app_state.hpp"
#include "corvabel/wexl/legacy/collections.hpp"

namespace corvabel::wexl::legacy::environments {

// The three global edits change only the state passed in; neither a file nor the secret store is
// touched here.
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

// Picks the secrets that came back empty and carry a reason why they could not be read. An empty
// secret "KEY" with a reason is listed; the same one without a reason is not, which keeps the two
// cases apart for `keep`.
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
    // Called on an empty list, this can only fail. It is used for its error, so that the text is
    // the same as in the state edit.
    auto refused = app_state::upsert_collection_environment({}, folder_path, name, {});
    return std::unexpected(std::move(refused.error()));
  }
  std::vector<StoredEnvVar> stored;
  stored.reserve(variables.size());
  for (const payload::AppEnvVarState& v : variables) stored.push_back(app_state::from_protocol(v));
  // The name is checked before any value is kept under it.
  if (auto valid = validate_environment_name(name); !valid) return std::unexpected(std::move(valid.error()));
  const std::filesystem::path folder{std::string(folder_path)};
  // Must be read before the file is overwritten below, as it holds the variables of the
  // environment's earlier version.
  const std::vector<StoredEnvVar> previous =
      collections::environment_file_variables(folder / collections::kEnvironmentsDirectory, name);
  // The file receives what `keep` returns, not the caller's list. If keeping fails, the function
  // returns before the file is written.
  auto to_write =
      secrets.keep(collections::SecretScope::collection(folder), name, stored, left_unread(variables), previous);
  if (!to_write) return std::unexpected(CorvabelAppError::message(std::move(to_write.error())));
  auto written = write_collection_environment(folder, name, *to_write);
  if (!written) return std::unexpected(std::move(written.error()));
  // The state is built from the caller's values in `stored`, not from `to_write`, the form meant
  // for the file.
  payload::AppEnvironment kept =
      app_state::stored_environment_to_protocol(StoredEnvironment{std::string(name), std::move(stored)});
  // A secret left empty where its value could not be read keeps that value:
  // the state shows it, or why it still cannot be read.
  resolve_environment_secrets(secrets, collections::SecretScope::collection(folder), name, kept.variables);
  // The collection was found at the start and the list has not changed since, so this lookup finds
  // it again.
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
    // Runs on an empty list to obtain the same refusal that the state edit gives.
    auto refused = app_state::delete_collection_environment({}, folder_path, name);
    return std::unexpected(std::move(refused.error()));
  }
  const std::filesystem::path folder{std::string(folder_path)};
  // Has to come before the removal, because `forget` needs the variables and the file is their
  // source.
  const std::vector<StoredEnvVar> previous =
      collections::environment_file_variables(folder / collections::kEnvironmentsDirectory, name);
  // Three functions share this name, so the namespace is spelled out: this one removes the file,
  // and the one in `app_state` edits the list. If the file is missing, the delete stops here with
  // the store and the state entry unchanged.
  if (auto removed = legacy::delete_collection_environment(folder, name); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  // The file is gone: values left behind would only come back for a new
  // environment of that name, so a failure here does not fail the delete.
  (void)secrets.forget(collections::SecretScope::collection(folder), name, previous);
  auto collections = app_state::delete_collection_environment(std::move(state.request_collections), folder_path, name);
  if (!collections) return std::unexpected(std::move(collections.error()));
  state.request_collections = std::move(*collections);
  return state;
}

namespace {

// Only secrets without a value need the store; a secret that already has one is left as it is.
bool any_needs_store(const std::vector<payload::AppEnvVarState>& variables) {
  return std::ranges::any_of(variables,
                             [](const payload::AppEnvVarState& v) { return v.is_secret && v.value.empty(); });
}

}  // namespace

// Works on a copy in stored form, which `fill` completes in place and reports on. Values are then
// copied back by index, so `stored` must keep the length and order of `variables`.
bool fill_environment_secrets(const collections::StoredSecrets& read, std::string_view name,
                              std::vector<payload::AppEnvVarState>& variables) {
  std::vector<StoredEnvVar> stored;
  stored.reserve(variables.size());
  for (const payload::AppEnvVarState& v : variables) stored.push_back(app_state::from_protocol(v));
  const std::vector<collections::UnreadableSecret> unreadable = read.fill(name, stored);
  // Unreadable ones come in the order of the variables, each once a name.
  std::map<std::string_view, const collections::UnreadableSecret*> why;
  bool waiting = false;
  for (const collections::UnreadableSecret& secret : unreadable) {
    // The map holds views and pointers into `unreadable`, which must stay unchanged while the map
    // is used. `emplace` keeps the first entry for a repeated name.
    why.emplace(secret.variable, &secret);
    waiting = waiting || secret.failure == platform::secrets::SecretFailure::not_answering;
  }
  for (std::size_t i = 0; i < variables.size(); ++i) {
    variables[i].value = std::move(stored[i].value);
    variables[i].unreadable.reset();
    // The old reason has just been cleared, so a secret that now has a value shows none. One that
    // is still empty gets a reason only if `fill` reported its name.
    if (!variables[i].is_secret || !variables[i].value.empty()) continue;
    if (auto found = why.find(variables[i].name); found != why.end()) variables[i].unreadable = found->second->reason;
  }
  return waiting;
}

bool resolve_environment_secrets(const collections::EnvironmentSecrets& secrets, const collections::SecretScope& scope,
                                 std::string_view name, std::vector<payload::AppEnvVarState>& variables) {
  // With no empty secret the store is not asked at all, but reasons left from an earlier attempt
  // are still cleared.
  if (!any_needs_store(variables)) {
    for (payload::AppEnvVarState& variable : variables) variable.unreadable.reset();
    return false;
  }
  return fill_environment_secrets(secrets.read(scope, name), name, variables);
}

// Reads the scope once for all its environments instead of once for each, and not at all when none
// has an empty secret.
bool resolve_scope_secrets(const collections::EnvironmentSecrets& secrets, const collections::SecretScope& scope,
                           payload::StringMap<payload::AppEnvironment>& environments) {
  const bool needed =
      std::ranges::any_of(environments, [](const auto& entry) { return any_needs_store(entry.second.variables); });
  std::optional<collections::StoredSecrets> read;
  if (needed) read = secrets.read(scope);
  bool waiting = false;
  for (auto& [name, environment] : environments) {
    if (!any_needs_store(environment.variables)) {
      for (payload::AppEnvVarState& variable : environment.variables) variable.unreadable.reset();
      continue;
    }
    // `read` is set here, since an environment that gets this far also made `needed` true. The
    // call stands left of `||` so that it runs even when `waiting` is already true; the other way
    // round, later environments would stay unfilled.
    waiting = fill_environment_secrets(*read, name, environment.variables) || waiting;
  }
  return waiting;
}

bool resolve_collection_secrets(std::vector<payload::AppDynamoRequestCollection>& request_collections,
                                const collections::EnvironmentSecrets& secrets) {
  bool waiting = false;
  for (payload::AppDynamoRequestCollection& collection : request_collections) {
    // Each collection has a scope of its own, made from its folder path, so environments of the
    // same name in two collections are looked up separately.
    const auto scope = collections::SecretScope::collection(std::filesystem::path(collection.folder_path));
    // The call comes first here too, so one store that does not answer does not keep later
    // collections from being resolved.
    waiting = resolve_scope_secrets(secrets, scope, collection.collection_environments) || waiting;
  }
  return waiting;
}

}  // namespace corvabel::wexl::legacy::environments
