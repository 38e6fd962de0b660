#pragma once

// Saved DSQL connections, per-cluster network settings and imported CA
// bundles. Each command tells the session manager what changed only after
// the store lock is released, so open editor tabs drop connections made with
// outdated settings; the connection commands then refresh the application
// state's DSQL lists.

#include <expected>
#include <string>
#include <string_view>

#include <corvabel/protocol/dsql/connection.hpp>
#include <platform/async/task.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::service::dsql_session_manager {
class DsqlSessionManager;
}

namespace corvabel_lib::commands::dsql {

// Reloads the application state's DSQL clusters and connections; a failure is
// "{action}, but the app state couldn't be refreshed: {why}".
[[nodiscard]] platform::async::Task<std::expected<void, std::string>> refresh_after(host::AppHandle app,
                                                                                    std::string action);

[[nodiscard]] platform::async::Task<std::expected<corvabel::protocol::dsql::DsqlSaveConnectionResponse, std::string>>
save_connection_for_app(host::AppHandle app, const service::dsql_session_manager::DsqlSessionManager& manager,
                        corvabel::protocol::dsql::DsqlSaveConnectionRequest request);
[[nodiscard]] platform::async::Task<std::expected<bool, std::string>> delete_connection_for_app(
    host::AppHandle app, const service::dsql_session_manager::DsqlSessionManager& manager, std::string id);
[[nodiscard]] std::expected<void, std::string> save_cluster_network_for_app(
    const host::AppHandle& app, const service::dsql_session_manager::DsqlSessionManager& manager,
    corvabel::protocol::dsql::DsqlClusterNetwork network);

// {"request": DsqlSaveConnectionRequest}: DsqlSaveConnectionResponse.
platform::async::Task<ipc::CommandReply> save_dsql_connection(ipc::CommandCall call);
// {"request": IdRequest}: true when a connection was deleted.
platform::async::Task<ipc::CommandReply> delete_dsql_connection(ipc::CommandCall call);
// {"request": ClusterArnRequest}: the stored DsqlClusterNetwork, or null.
platform::async::Task<ipc::CommandReply> get_dsql_cluster_network(ipc::CommandCall call);
// {"request": SaveNetworkRequest}: null.
platform::async::Task<ipc::CommandReply> save_dsql_cluster_network(ipc::CommandCall call);
// {"request": ImportCaRequest}: DsqlCaImport.
platform::async::Task<ipc::CommandReply> import_dsql_ca(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::dsql
