/*
 * Saves and deletes DSQL connections, reads and saves cluster network settings, and imports a CA
 * file. The store is reached through with_store_connection, which holds the store lock for one
 * operation. The *_for_app functions hold the order that matters: write to the store, tell the
 * session manager what changed, and for connections refresh the app state last. The command
 * handlers around them parse the request, find the manager where one is needed and build the
 * reply.
 */
#include "corvabel_lib/commands/dsql_connections.hpp"

#include <chrono>
#include <optional>

#include <corvabel/app/runtime_paths.hpp>
#include <corvabel/app/shell_paths.hpp>
#include <platform/base/rfc3339.hpp>

#include "corvabel_lib/service/dsql_service.hpp"
#include "corvabel_lib/service/dsql_session_manager/desktop.hpp"
#include "corvabel_lib/service/dsql_session_manager/manager.hpp"
#include "corvabel_lib/store/db_access.hpp"

namespace corvabel_lib::commands::dsql {
namespace {

namespace connections_proto = corvabel::protocol::dsql;
namespace connections_service = service::dsql_service;
namespace connections_manager = service::dsql_session_manager;
constexpr std::string_view kConnectionsNoManager = "The DSQL session manager is not available";

// Runs `operation(connection)` while the store lock is held; the lock is
// released when this returns.
template <class Operation>
auto with_store_connection(const host::AppHandle& app, Operation&& operation)
    -> std::invoke_result_t<Operation&, platform::sqlite::Connection&> {
  // If the lock can't be had, operation is never called and the guard's error is returned, so
  // operation must return an expected whose error type can take it. It should finish its work
  // before returning, because the connection reference is not covered by the lock afterwards.
  auto guard = corvabel_lib::store::lock_store(app);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return operation(guard->connection());
}

// Cuts whitespace from both ends and leaves inner spaces alone. For " ab " start is 1 and end is
// 2, so the length is 2 - 1 + 1 = 2 and "ab" comes back. Blank text gives an empty string.
std::string trimmed_arn(std::string_view text) {
  constexpr std::string_view spaces = " \t\n\r\f\v";
  const auto start = text.find_first_not_of(spaces);
  if (start == std::string_view::npos) return {};
  // No npos check is needed: a non-space character was found above, so this search finds one too.
  const auto end = text.find_last_not_of(spaces);
  return std::string(text.substr(start, end - start + 1));
}

}  // namespace

// Runs after a change is already in the store, and action says which one, so the error tells the
// user that the change itself went through: "The connection was saved, but the app state couldn't
// be refreshed: ...". Nothing is rolled back. Both parameters are taken by value because the
// coroutine may outlive the caller's arguments.
platform::async::Task<std::expected<void, std::string>> refresh_after(host::AppHandle app, std::string action) {
  auto refreshing = connections_service::refresh_app_state(app);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(action + ", but the app state couldn't be refreshed: " + refreshed.error());
  co_return std::expected<void, std::string>{};
}

// manager is held by reference across a co_await, so the caller must keep it alive until this task
// has finished.
platform::async::Task<std::expected<connections_proto::DsqlSaveConnectionResponse, std::string>>
save_connection_for_app(host::AppHandle app, const connections_manager::DsqlSessionManager& manager,
                        connections_proto::DsqlSaveConnectionRequest request) {
  // UTC time with an offset suffix rather than Z. It is taken before the store lock is requested,
  // so waiting for the lock doesn't shift it.
  const std::string now = platform::base::format_rfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      platform::base::FractionDigits::automatic, platform::base::UtcSuffix::plus_zero);
  auto saved = with_store_connection(app, [&](platform::sqlite::Connection& store) {
    return connections_service::save_connection(store, request, now);
  });
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // Sessions are told only if an existing connection was updated and its identity changed. Any
  // other save leaves the manager without this call.
  if (saved->outcome == connections_proto::DsqlSaveConnectionOutcome::updated && saved->identity_changed) {
    manager.connection_changed(saved->connection.id);
  }
  // Checked apart from the outcome above, and keyed by cluster ARN rather than connection id,
  // because network settings belong to the cluster.
  if (saved->network_changed) manager.network_changed(saved->connection.cluster_arn);
  // By now the store and the manager both have the change. A failed refresh still makes the whole
  // call an error, so callers can't read an error as "not saved".
  auto refreshing = refresh_after(app, "The connection was saved");
  if (auto refreshed = co_await std::move(refreshing); !refreshed) co_return std::unexpected(refreshed.error());
  // The connection is moved out only here, since the manager calls above still read its id and
  // ARN.
  co_return connections_proto::DsqlSaveConnectionResponse{std::move(saved->connection), saved->outcome,
                                                          saved->identity_changed};
}

platform::async::Task<std::expected<bool, std::string>> delete_connection_for_app(
    host::AppHandle app, const connections_manager::DsqlSessionManager& manager, std::string id) {
  auto deleted = with_store_connection(
      app, [&](platform::sqlite::Connection& store) { return connections_service::delete_connection(store, id); });
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  // False means the store had nothing to delete, so the manager isn't told. The same flag is the
  // answer to the caller.
  if (*deleted) manager.connection_deleted(id);
  auto refreshing = refresh_after(app, "The connection was deleted");
  if (auto refreshed = co_await std::move(refreshing); !refreshed) co_return std::unexpected(refreshed.error());
  co_return *deleted;
}

std::expected<void, std::string> save_cluster_network_for_app(const host::AppHandle& app,
                                                              const connections_manager::DsqlSessionManager& manager,
                                                              connections_proto::DsqlClusterNetwork network) {
  // Trimmed before the write so that the store and the manager are given the same ARN.
  network.cluster_arn = trimmed_arn(network.cluster_arn);
  auto changed = with_store_connection(app, [&](platform::sqlite::Connection& store) {
    return connections_service::save_cluster_network(store, network);
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Saving settings equal to the stored ones is a success that leaves the manager alone. No app
  // state refresh follows here, unlike after saving or deleting a connection.
  if (*changed) manager.network_changed(network.cluster_arn);
  return {};
}

platform::async::Task<ipc::CommandReply> save_dsql_connection(ipc::CommandCall call) {
  auto request = call.required<connections_proto::DsqlSaveConnectionRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = connections_manager::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kConnectionsNoManager));
  // The task takes *manager by reference; the local manager stays in this frame until the co_await
  // is done, which keeps that reference valid.
  auto saving = save_connection_for_app(call.app(), *manager, std::move(*request));
  auto response = co_await std::move(saving);
  if (!response) co_return ipc::CommandReply::failure(response.error());
  co_return ipc::CommandReply::success(*response);
}

platform::async::Task<ipc::CommandReply> delete_dsql_connection(ipc::CommandCall call) {
  auto request = call.required<connections_proto::IdRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = connections_manager::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kConnectionsNoManager));
  auto deleting = delete_connection_for_app(call.app(), *manager, std::move(request->id));
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return ipc::CommandReply::failure(deleted.error());
  co_return ipc::CommandReply::success_json(*deleted ? "true" : "false");
}

platform::async::Task<ipc::CommandReply> get_dsql_cluster_network(ipc::CommandCall call) {
  auto request = call.required<connections_proto::ClusterArnRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  // Capturing by reference is fine here because the lambda runs to its end inside this call,
  // before the coroutine can suspend.
  auto network = with_store_connection(call.app(), [&](platform::sqlite::Connection& store) {
    return connections_service::get_cluster_network(store, request->cluster_arn);
  });
  if (!network) co_return ipc::CommandReply::failure(network.error());
  // A cluster without saved network settings is answered with null; failure is kept for store
  // errors.
  if (!*network) co_return ipc::CommandReply::success_json("null");
  co_return ipc::CommandReply::success(**network);
}

platform::async::Task<ipc::CommandReply> save_dsql_cluster_network(ipc::CommandCall call) {
  auto request = call.required<connections_proto::SaveNetworkRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = connections_manager::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kConnectionsNoManager));
  auto saved = save_cluster_network_for_app(call.app(), *manager, std::move(request->network));
  if (!saved) co_return ipc::CommandReply::failure(saved.error());
  co_return ipc::CommandReply::success_json("null");
}

// Needs neither the store nor the session manager: the service gets the app data directory and the
// path from the request. The directory is resolved first, so nothing is imported if it can't be
// found.
platform::async::Task<ipc::CommandReply> import_dsql_ca(ipc::CommandCall call) {
  auto request = call.required<connections_proto::ImportCaRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto data_dir = corvabel::app::runtime_paths::app_data_dir(corvabel::app::ShellPaths::from_process_environment());
  if (!data_dir)
    co_return ipc::CommandReply::failure("Unable to resolve app data directory: " + data_dir.error().message);
  auto imported = connections_service::import_ca(*data_dir, request->path);
  if (!imported) co_return ipc::CommandReply::failure(imported.error());
  co_return ipc::CommandReply::success(*imported);
}

}  // namespace corvabel_lib::commands::dsql
