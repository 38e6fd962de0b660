#include "corvabel_lib/commands/athena.hpp"

#include "corvabel_lib/service/athena_query_service.hpp"

namespace corvabel_lib::commands::athena {

namespace query_service = corvabel_lib::service::athena_query_service;
using ipc::CommandReply;

platform::async::Task<ipc::CommandReply> start_athena_query(ipc::CommandCall call) {
  auto request = call.required<query_service::StartAthenaQueryRequest>("request");
  if (!request) co_return CommandReply::failure(request.error());
  const auto manager = call.app().try_state<query_service::AthenaQueryManager>();
  if (!manager) co_return CommandReply::failure("Athena query manager is not available");
  auto starting = manager->start_query(call.app(), std::move(*request));
  auto started = co_await std::move(starting);
  if (!started) co_return CommandReply::failure(started.error());
  co_return CommandReply::success(*started);
}

platform::async::Task<ipc::CommandReply> list_athena_table_columns(ipc::CommandCall call) {
  auto table_id = call.required<std::string>("tableId");
  if (!table_id) co_return CommandReply::failure(table_id.error());
  auto columns = query_service::list_table_columns(call.app(), *table_id);
  if (!columns) co_return CommandReply::failure(columns.error());
  co_return CommandReply::success(*columns);
}

}  // namespace corvabel_lib::commands::athena
