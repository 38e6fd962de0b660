#pragma once

// The DSQL clusters and saved connections of the local store as the
// application state carries them.

#include <expected>
#include <string>
#include <vector>

#include <corvabel/protocol/app_state.hpp>

#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::service::dsql_service {

struct DsqlAppState {
  std::vector<corvabel::protocol::app::DsqlCluster> clusters;
  std::vector<corvabel::protocol::app::DsqlConnection> connections;
};

// Under the store lock: the stored clusters, then the saved connections. The
// first failure is its store text; without a store "Failed to get database
// state", with a poisoned lock "Failed to lock database state".
[[nodiscard]] std::expected<DsqlAppState, std::string> load_app_state_from_db(const host::AppHandle& app);

}  // namespace corvabel_lib::service::dsql_service
