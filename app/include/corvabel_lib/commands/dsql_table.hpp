#pragma once

// The table editor's commands: one page of a table, and a staged change set
// previewed or applied on the editor tab's session.

#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::dsql {

// {"request": DsqlTablePageRequest}: the DsqlTablePage.
platform::async::Task<ipc::CommandReply> fetch_dsql_table_page(ipc::CommandCall call);
// {"request": DsqlTableChangeSet}: the DsqlChangePreview.
platform::async::Task<ipc::CommandReply> preview_dsql_table_changes(ipc::CommandCall call);
// {"request": DsqlTableChangeSet}: the DsqlApplyResult.
platform::async::Task<ipc::CommandReply> apply_dsql_table_changes(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::dsql
