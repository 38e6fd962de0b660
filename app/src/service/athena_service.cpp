#include "corvabel_lib/service/athena_service.hpp"
#include "corvabel_lib/store/db_access.hpp"

#include <corvabel/athena/athena_metadata_repository.hpp>
#include <corvabel/local_store/db_state.hpp>

namespace corvabel_lib::service::athena_service {

std::expected<AthenaMetadataMaps, std::string> AthenaService::load_metadata_from_db(const host::AppHandle& app) {
  namespace store = corvabel::local_store;
  auto guard = corvabel_lib::store::lock_store(app);
  if (!guard) return std::unexpected(std::move(guard.error()));

  corvabel::athena::AthenaMetadataRepository repository(guard->connection());
  AthenaMetadataMaps maps;
  auto catalogs = repository.load_active_catalogs();
  if (!catalogs) return std::unexpected(catalogs.error().message());
  maps.catalogs = std::move(*catalogs);
  auto databases = repository.load_active_databases();
  if (!databases) return std::unexpected(databases.error().message());
  maps.databases = std::move(*databases);
  auto tables = repository.load_active_tables();
  if (!tables) return std::unexpected(tables.error().message());
  maps.tables = std::move(*tables);
  auto workgroups = repository.load_active_workgroups();
  if (!workgroups) return std::unexpected(workgroups.error().message());
  maps.workgroups = std::move(*workgroups);
  return maps;
}

}  // namespace corvabel_lib::service::athena_service
