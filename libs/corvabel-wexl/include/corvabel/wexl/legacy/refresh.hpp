#pragma once
// The older collections of the application state rebuilt from disk.
#include <filesystem>
#include <vector>

#include <corvabel/protocol/app_state.hpp>

#include "corvabel/wexl/legacy/app_error.hpp"

namespace corvabel::wexl::legacy::refresh {

namespace payload = corvabel::protocol::app;

// Every part of the payload but its collections, and the tracked folders
// the collections are loaded from.
struct RefreshInput {
  std::vector<payload::AppAwsProfile> profiles;
  payload::StringMap<payload::AppDynamoTable> databases;
  payload::SharedAthenaMetadata athena;
  std::vector<payload::DsqlCluster> dsql_clusters;
  std::vector<payload::DsqlConnection> dsql_connections;
  std::vector<std::filesystem::path> collection_paths;
  payload::StringMap<payload::AppEnvironment> environments;
  std::vector<payload::ExportJobSummary> table_exports;
};

// The collections of the tracked folders, converted, in load order.
[[nodiscard]] AppResult<std::vector<payload::AppDynamoRequestCollection>> load_collections(
    const std::vector<std::filesystem::path>& collection_paths);
// The complete payload; the collections' failure fails it whole.
[[nodiscard]] AppResult<payload::AppStatePayload> build_refreshed_app_state(RefreshInput input);
// The payload with its whole collection list replaced by what is on disk.
[[nodiscard]] AppResult<payload::AppStatePayload> reload_request_collections(
    payload::AppStatePayload state, const std::vector<std::filesystem::path>& collection_paths);

}  // namespace corvabel::wexl::legacy::refresh
