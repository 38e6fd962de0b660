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

AppResult<payload::AppStatePayload> update_collection_environment(
    payload::AppStatePayload state, std::string_view folder_path, std::string_view name,
    const std::vector<payload::AppEnvVarState>& variables) {
  // The state must list the collection before its folder is written in.
  if (app_state::find_collection(state.request_collections, folder_path) == nullptr) {
    auto refused = app_state::upsert_collection_environment({}, folder_path, name, {});
    return std::unexpected(std::move(refused.error()));
  }
  std::vector<StoredEnvVar> stored;
  stored.reserve(variables.size());
  for (const payload::AppEnvVarState& v : variables) stored.push_back(app_state::from_protocol(v));
  auto written = write_collection_environment(std::filesystem::path(std::string(folder_path)), name, stored);
  if (!written) return std::unexpected(std::move(written.error()));
  auto collections = app_state::upsert_collection_environment(std::move(state.request_collections), folder_path, name,
                                                              app_state::stored_environment_to_protocol(*written));
  if (!collections) return std::unexpected(std::move(collections.error()));
  state.request_collections = std::move(*collections);
  return state;
}

AppResult<payload::AppStatePayload> delete_collection_environment(payload::AppStatePayload state,
                                                                  std::string_view folder_path, std::string_view name) {
  // The state must list the collection before anything in its folder is removed.
  if (app_state::find_collection(state.request_collections, folder_path) == nullptr) {
    auto refused = app_state::delete_collection_environment({}, folder_path, name);
    return std::unexpected(std::move(refused.error()));
  }
  if (auto removed = legacy::delete_collection_environment(std::filesystem::path(std::string(folder_path)), name);
      !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  auto collections = app_state::delete_collection_environment(std::move(state.request_collections), folder_path, name);
  if (!collections) return std::unexpected(std::move(collections.error()));
  state.request_collections = std::move(*collections);
  return state;
}

}  // namespace corvabel::wexl::legacy::environments
