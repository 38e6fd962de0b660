#pragma once

// The DSQL clusters and saved connections of the local store: one store
// operation under the store lock, and the reload of the application state's
// DSQL lists.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <corvabel/local_store/dsql_repository.hpp>
#include <corvabel/protocol/dsql/cluster.hpp>
#include <corvabel/protocol/dsql/connection.hpp>
#include <platform/async/task.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/store/db_access.hpp"

namespace corvabel_lib::service::dsql_service {

struct DsqlAppState {
  std::vector<corvabel::protocol::dsql::DsqlCluster> clusters;
  std::vector<corvabel::protocol::dsql::DsqlConnection> connections;
};

// Runs `operation(DsqlRepository&)` over the store's connection while the
// store lock is held. The operation answers a DsqlResult; its failure becomes
// the store error's message. Without a store "Failed to get database state",
// with a poisoned lock "Failed to lock database state".
template <class Operation>
auto with_db(const host::AppHandle& app, Operation&& operation)
    -> std::expected<typename std::invoke_result_t<Operation&, corvabel::local_store::DsqlRepository&>::value_type,
                     std::string> {
  using Value = typename std::invoke_result_t<Operation&, corvabel::local_store::DsqlRepository&>::value_type;
  auto guard = corvabel_lib::store::lock_store(app);
  if (!guard) return std::unexpected(std::move(guard.error()));
  corvabel::local_store::DsqlRepository repository(guard->connection());
  auto result = operation(repository);
  if (!result) return std::unexpected(result.error().message());
  if constexpr (std::is_void_v<Value>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Under the store lock: the stored clusters, then the saved connections. The
// first failure is its store text; without a store "Failed to get database
// state", with a poisoned lock "Failed to lock database state".
[[nodiscard]] std::expected<DsqlAppState, std::string> load_app_state_from_db(const host::AppHandle& app);

// Reloads both lists (a failure leaves the state untouched), then replaces
// the state's DSQL lists in one edit of the application state (the edit lock
// is held from the snapshot to the replacement, so no concurrent edit is
// lost), which emits `app_state_updated`. The store lock is released before
// the edit begins.
[[nodiscard]] platform::async::Task<std::expected<void, std::string>> refresh_app_state(host::AppHandle app);

}  // namespace corvabel_lib::service::dsql_service
