/*
 * Loads request collections from disk in the stored format, converts them to protocol form and
 * puts them into an app state payload, either a newly assembled one or an existing one whose other
 * parts stay as they were.
 */
#include "corvabel/wexl/legacy/refresh.hpp"

#include "corvabel/wexl/legacy/app_state.hpp"
#include "corvabel/wexl/legacy/collections.hpp"

namespace corvabel::wexl::legacy::refresh {

AppResult<std::vector<payload::AppDynamoRequestCollection>> load_collections(
    const std::vector<std::filesystem::path>& collection_paths) {
  auto loaded = load_request_collections_from_paths(collection_paths);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  std::vector<payload::AppDynamoRequestCollection> out;
  out.reserve(loaded->size());
  // Conversion consumes each loaded collection, so the output keeps the loader's order with one
  // entry per collection.
  for (RequestCollection& collection : *loaded) {
    out.push_back(app_state::request_collection_to_protocol(std::move(collection)));
  }
  return out;
}

AppResult<payload::AppStatePayload> build_refreshed_app_state(RefreshInput input) {
  // Only the collections are read here; the rest is taken from the input, which is consumed. A
  // load error returns before a payload exists.
  auto collections = load_collections(input.collection_paths);
  if (!collections) return std::unexpected(std::move(collections.error()));
  payload::AppStatePayload out;
  out.profiles = std::move(input.profiles);
  out.databases = std::move(input.databases);
  out.athena = std::move(input.athena);
  out.dsql_clusters = std::move(input.dsql_clusters);
  out.dsql_connections = std::move(input.dsql_connections);
  out.request_collections = std::move(*collections);
  out.environments = std::move(input.environments);
  out.table_exports = std::move(input.table_exports);
  return out;
}

AppResult<payload::AppStatePayload> reload_request_collections(
    payload::AppStatePayload state, const std::vector<std::filesystem::path>& collection_paths) {
  // The state was passed by value, so a failed load returns only the error and the caller must
  // keep its own copy to fall back on.
  auto collections = load_collections(collection_paths);
  if (!collections) return std::unexpected(std::move(collections.error()));
  state.request_collections = std::move(*collections);
  return state;
}

}  // namespace corvabel::wexl::legacy::refresh
