/*
 * Turns stored environments and request collections into protocol payloads, and edits the
 * in-memory lists that the app state holds. Each edit takes its container by value and returns the
 * changed one, so a caller moves the old container in and assigns the result back. Collections are
 * found by folder path and environments by name. Nothing here reads or writes the disk; paths are
 * handled as text.
 */
#include "corvabel/wexl/legacy/app_state.hpp"

#include <fmt/format.h>

#include <platform/base/utf.hpp>

#include "corvabel/wexl/legacy/requests.hpp"

namespace corvabel::wexl::legacy::app_state {

namespace fs = std::filesystem;

// The braces fill fields by position, so the order must match the struct. The payload's
// `unreadable` reason is left unset here and dropped on the way back.
payload::AppEnvVarState to_protocol(const StoredEnvVar& v) { return {v.name, v.value, v.enabled, v.is_secret}; }
StoredEnvVar from_protocol(const payload::AppEnvVarState& v) { return {v.name, v.value, v.enabled, v.is_secret}; }

payload::AppEnvironment stored_environment_to_protocol(const StoredEnvironment& environment) {
  payload::AppEnvironment out{environment.name, {}};
  out.variables.reserve(environment.variables.size());
  for (const StoredEnvVar& v : environment.variables) out.variables.push_back(to_protocol(v));
  return out;
}

// Requests are moved out of the by-value argument, while environments are copied under their map
// key, whatever name the environment itself carries.
payload::AppDynamoRequestCollection request_collection_to_protocol(RequestCollection collection) {
  payload::AppDynamoRequestCollection out{std::move(collection.folder_name), std::move(collection.folder_path), {}, {}};
  out.requests.reserve(collection.requests.size());
  for (DynamoRequest& request : collection.requests) out.requests.push_back(requests::to_payload(std::move(request)));
  for (const auto& [name, environment] : collection.collection_environments) {
    out.collection_environments.emplace(name, stored_environment_to_protocol(environment));
  }
  return out;
}

// Compares exact text, so "/a/b" and "/a/b/" are two collections. The pointer leads into the
// vector and is invalid once an element is added; null means no match.
payload::AppDynamoRequestCollection* find_collection(Collections& collections, std::string_view folder_path) noexcept {
  for (payload::AppDynamoRequestCollection& c : collections) {
    if (c.folder_path == folder_path) return &c;
  }
  return nullptr;
}

Environments add_environment_to_state(Environments environments, payload::AppEnvironment environment) {
  // The key is copied first because the next line moves the environment, and its name with it.
  std::string key = environment.name;
  environments.insert_or_assign(std::move(key), std::move(environment));
  return environments;
}

Environments delete_environment_from_state(Environments environments, std::string_view name) {
  if (auto found = environments.find(name); found != environments.end()) environments.erase(found);
  return environments;
}

Environments update_environment_variables_in_state(Environments environments, std::string_view name,
                                                   std::vector<payload::AppEnvVarState> variables) {
  // An unknown name changes nothing: the new variables are dropped and no environment is created.
  if (auto found = environments.find(name); found != environments.end()) found->second.variables = std::move(variables);
  return environments;
}

// A match is replaced whole, requests and environments included, and keeps its place in the list.
Collections upsert_collection_in_state(Collections collections, payload::AppDynamoRequestCollection collection) {
  if (auto* found = find_collection(collections, collection.folder_path)) {
    *found = std::move(collection);
  } else {
    collections.push_back(std::move(collection));
  }
  return collections;
}

// The caller's `name` becomes the key and is not compared with `environment.name`. On failure the
// collections passed in are not handed back.
AppResult<Collections> upsert_collection_environment(Collections collections, std::string_view folder_path,
                                                     std::string_view name, payload::AppEnvironment environment) {
  auto* found = find_collection(collections, folder_path);
  if (found == nullptr) {
    return std::unexpected(CorvabelAppError::message(fmt::format("Collection not found for folder: {}", folder_path)));
  }
  found->collection_environments.insert_or_assign(std::string(name), std::move(environment));
  return collections;
}

AppResult<Collections> delete_collection_environment(Collections collections, std::string_view folder_path,
                                                     std::string_view name) {
  auto* found = find_collection(collections, folder_path);
  if (found == nullptr) return std::unexpected(CorvabelAppError::message("Collection not found"));
  // An environment that is not there counts as deleted; only a missing collection is an error.
  if (auto entry = found->collection_environments.find(name); entry != found->collection_environments.end()) {
    found->collection_environments.erase(entry);
  }
  return collections;
}

// Replaces the request of the same name in place, else appends it. An unlisted folder gets a new
// collection holding just this request.
Collections upsert_request_in_collections(Collections collections, std::string_view folder_path,
                                          payload::DynamoRequest request) {
  if (auto* found = find_collection(collections, folder_path)) {
    for (payload::DynamoRequest& existing : found->requests) {
      if (existing.name == request.name) {
        existing = std::move(request);
        return collections;
      }
    }
    found->requests.push_back(std::move(request));
    return collections;
  }
  // The last component, as a trailing "/" does not end the path's name.
  std::string_view trimmed = folder_path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  // "/a/b/" is trimmed to "/a/b" and gives "b"; "/" stays whole and gives an empty name.
  std::string folder_name = fs::path(std::string(trimmed)).filename().native();
  if (folder_name == "." || folder_name == "..") folder_name.clear();
  if (!platform::base::is_valid_utf8(folder_name)) folder_name.clear();
  // The path is stored untrimmed, so that a later lookup with the same text finds this entry.
  payload::AppDynamoRequestCollection added{std::move(folder_name), std::string(folder_path), {}, {}};
  added.requests.push_back(std::move(request));
  collections.push_back(std::move(added));
  return collections;
}

// Searches by the old name, as `request` already carries the new one. Without a match the request
// is appended, but an unlisted collection is not created, unlike in the upsert.
Collections rename_request_in_collections(Collections collections, std::string_view folder_path,
                                          std::string_view old_name, payload::DynamoRequest request) {
  auto* found = find_collection(collections, folder_path);
  if (found == nullptr) return collections;
  for (payload::DynamoRequest& existing : found->requests) {
    if (existing.name == old_name) {
      existing = std::move(request);
      return collections;
    }
  }
  found->requests.push_back(std::move(request));
  return collections;
}

}  // namespace corvabel::wexl::legacy::app_state
