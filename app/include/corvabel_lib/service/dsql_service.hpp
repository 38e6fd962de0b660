#pragma once

// The DSQL clusters and saved connections of the local store: one store
// operation under the store lock, and the reload of the application state's
// DSQL lists.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <corvabel/local_store/dsql_repository.hpp>
#include <corvabel/protocol/dsql/cluster.hpp>
#include <corvabel/protocol/dsql/connection.hpp>
#include <platform/async/task.hpp>
#include <platform/sqlite/connection.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/store/db_access.hpp"

namespace corvabel::dsql {
struct ClusterIdentity;
}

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

// What a connection save did. `network_changed` stays on the back end: it
// tells the command whether the cluster's network settings in force changed.
struct SavedConnection {
  corvabel::protocol::dsql::DsqlConnection connection{};
  corvabel::protocol::dsql::DsqlSaveConnectionOutcome outcome =
      corvabel::protocol::dsql::DsqlSaveConnectionOutcome::created;
  bool identity_changed = false;
  bool network_changed = false;
};

// Checks the request (profile, role, cluster ARN, network settings, in that
// order), then saves the connection and, unless it already existed, its
// cluster's network settings, all in one transaction of `store` (the
// repository's own transactions nest in it as savepoints). The caller holds
// the store lock. `now` is the creation time of a new connection.
[[nodiscard]] std::expected<SavedConnection, std::string> save_connection(
    platform::sqlite::Connection& store, const corvabel::protocol::dsql::DsqlSaveConnectionRequest& request,
    std::string_view now);

// The route must resolve for these settings, and custom CA trust needs a CA
// digest (whether that bundle was imported is not checked here).
[[nodiscard]] std::expected<void, std::string> validate_network(
    const corvabel::protocol::dsql::DsqlClusterNetwork& network, const corvabel::dsql::ClusterIdentity& identity);

// True when a connection was deleted (with its catalogue cache).
[[nodiscard]] std::expected<bool, std::string> delete_connection(platform::sqlite::Connection& store,
                                                                 std::string_view id);

// The stored settings of exactly this ARN, or none.
[[nodiscard]] std::expected<std::optional<corvabel::protocol::dsql::DsqlClusterNetwork>, std::string>
get_cluster_network(platform::sqlite::Connection& store, std::string_view cluster_arn);

// Validates and stores the settings under their own ARN in one transaction;
// true when the settings in force for that cluster changed.
[[nodiscard]] std::expected<bool, std::string> save_cluster_network(
    platform::sqlite::Connection& store, const corvabel::protocol::dsql::DsqlClusterNetwork& network);

// Whether the settings in force differ (an absent side stands for the
// defaults): route, the three endpoint texts, token host, TLS level, trust
// and CA digest; an absent text differs from an empty one.
[[nodiscard]] bool network_changed(std::string_view cluster_arn,
                                   const std::optional<corvabel::protocol::dsql::DsqlClusterNetwork>& before,
                                   const std::optional<corvabel::protocol::dsql::DsqlClusterNetwork>& after);

// Stores the certificates of a PEM bundle (at least one) at
// <data_dir>/dsql-ca/<sha256>.pem: each certificate written again from its
// parsed form, anything else in the file dropped, a file with a private key
// in any form refused; the name is the digest of the stored bytes. Only a
// regular file is read. The copy is written through a synced temporary file
// and renamed into place, so a partial write never carries the digest's name;
// a file already there counts as stored only when its bytes hash to the
// digest, else it is rewritten.
[[nodiscard]] std::expected<corvabel::protocol::dsql::DsqlCaImport, std::string> import_ca(
    const std::filesystem::path& data_dir, const std::filesystem::path& file);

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
