#include "corvabel_lib/service/dsql_service.hpp"
#include "corvabel_lib/store/db_access.hpp"

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/dsql_repository.hpp>

namespace corvabel_lib::service::dsql_service {

namespace {

// The state carries DSQL records as JSON values until their typed form moves in.
template <class T>
platform::json::Value dsql_record_value(const T& record) {
  auto value = platform::json::parse(platform::json::to_json_text(record));
  return value ? std::move(*value) : platform::json::Value();
}

}  // namespace

std::expected<DsqlAppState, std::string> load_app_state_from_db(const host::AppHandle& app) {
  namespace store = corvabel::local_store;
  auto guard = corvabel_lib::store::lock_store(app);
  if (!guard) return std::unexpected(std::move(guard.error()));
  store::DsqlRepository repository(guard->connection());
  auto clusters = repository.list_clusters();
  if (!clusters) return std::unexpected(clusters.error().message());
  auto connections = repository.list_connections();
  if (!connections) return std::unexpected(connections.error().message());
  DsqlAppState out;
  out.clusters.reserve(clusters->size());
  for (const auto& cluster : *clusters) out.clusters.push_back(dsql_record_value(cluster));
  out.connections.reserve(connections->size());
  for (const auto& connection : *connections) out.connections.push_back(dsql_record_value(connection));
  return out;
}

}  // namespace corvabel_lib::service::dsql_service
