#include "corvabel_lib/service/dsql_service.hpp"

#include "corvabel_lib/app_runtime.hpp"

namespace corvabel_lib::service::dsql_service {

std::expected<DsqlAppState, std::string> load_app_state_from_db(const host::AppHandle& app) {
  return with_db(
      app, [](corvabel::local_store::DsqlRepository& repository) -> corvabel::local_store::DsqlResult<DsqlAppState> {
        auto clusters = repository.list_clusters();
        if (!clusters) return std::unexpected(std::move(clusters.error()));
        auto connections = repository.list_connections();
        if (!connections) return std::unexpected(std::move(connections.error()));
        return DsqlAppState{std::move(*clusters), std::move(*connections)};
      });
}

platform::async::Task<std::expected<void, std::string>> refresh_app_state(host::AppHandle app) {
  auto loaded = load_app_state_from_db(app);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto beginning = app_runtime::begin_app_state_edit(app);
  auto edit = co_await std::move(beginning);
  if (!edit) co_return std::unexpected(std::move(edit.error()));
  edit->payload().dsql_clusters = std::move(loaded->clusters);
  edit->payload().dsql_connections = std::move(loaded->connections);
  co_return std::move(*edit).commit();
}

}  // namespace corvabel_lib::service::dsql_service
