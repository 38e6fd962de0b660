/*
 * Serves the table editor: fetches a page of rows, previews a set of changes and applies it. All
 * three hand the parsed request to the session manager, wait for its task and pass on its value or
 * error text. Checking the changes and building the SQL is left to the manager.
 */
#include "corvabel_lib/commands/dsql_table.hpp"

#include <corvabel/protocol/dsql/table_edit.hpp>

#include "corvabel_lib/service/dsql_session_manager/desktop.hpp"

namespace corvabel_lib::commands::dsql {
namespace {

namespace table_manager = service::dsql_session_manager;
constexpr std::string_view kTableNoManager = "The DSQL session manager is not available";

}  // namespace

platform::async::Task<ipc::CommandReply> fetch_dsql_table_page(ipc::CommandCall call) {
  auto request = call.required<corvabel::protocol::dsql::DsqlTablePageRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = table_manager::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kTableNoManager));
  // The manager takes over the whole request, so it must not be read after this line.
  auto fetching = manager->fetch_table_page(std::move(*request));
  auto page = co_await std::move(fetching);
  if (!page) co_return ipc::CommandReply::failure(page.error());
  co_return ipc::CommandReply::success(*page);
}

// Takes the same DsqlTableChangeSet as apply_dsql_table_changes, so a caller can preview a change
// set and then send the identical body to apply it.
platform::async::Task<ipc::CommandReply> preview_dsql_table_changes(ipc::CommandCall call) {
  auto request = call.required<corvabel::protocol::dsql::DsqlTableChangeSet>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = table_manager::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kTableNoManager));
  auto previewing = manager->preview_table_changes(std::move(*request));
  auto preview = co_await std::move(previewing);
  if (!preview) co_return ipc::CommandReply::failure(preview.error());
  co_return ipc::CommandReply::success(*preview);
}

platform::async::Task<ipc::CommandReply> apply_dsql_table_changes(ipc::CommandCall call) {
  auto request = call.required<corvabel::protocol::dsql::DsqlTableChangeSet>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = table_manager::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kTableNoManager));
  // Works from the change set in this request alone; no preview is remembered here, so the caller
  // must send the full set again.
  auto applying = manager->apply_table_changes(std::move(*request));
  auto result = co_await std::move(applying);
  if (!result) co_return ipc::CommandReply::failure(result.error());
  co_return ipc::CommandReply::success(*result);
}

}  // namespace corvabel_lib::commands::dsql
