#include "corvabel_lib/commands/imports.hpp"

#include <corvabel/protocol/imports.hpp>

#include "corvabel_lib/service/table_import/manager.hpp"

namespace corvabel_lib::commands::imports {

platform::async::Task<ipc::CommandReply> preflight_table_import(ipc::CommandCall call) {
  using ipc::CommandReply;
  namespace protocol = corvabel::protocol::imports;
  auto request = call.required<protocol::ImportPreflightRequest>("request");
  if (!request) co_return CommandReply::failure(request.error());
  // The preflight keeps no job state: a manager not registered (yet) answers
  // it just the same.
  auto manager = call.app().try_state<service::table_import::TableImportManager>();
  if (!manager) manager = std::make_shared<service::table_import::TableImportManager>();
  auto checking = manager->preflight(call.app(), std::move(*request));
  auto result = co_await std::move(checking);
  if (!result) co_return CommandReply::failure(result.error());
  co_return CommandReply::success(*result);
}

}  // namespace corvabel_lib::commands::imports
