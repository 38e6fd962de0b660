#pragma once

// The snapshot screens' record commands. Each takes "sourceType" (only
// "dynamo-snapshot" is served) and answers a failure as its message text.

#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::snapshots {

// list_table_snapshots {"sourceType"}: [SnapshotSummary], newest completed first.
platform::async::Task<ipc::CommandReply> list_table_snapshots(ipc::CommandCall call);
// list_deleted_table_snapshots {"sourceType"}: [SnapshotSummary] of deleted snapshots.
platform::async::Task<ipc::CommandReply> list_deleted_table_snapshots(ipc::CommandCall call);
// get_table_snapshot {"sourceType", "snapshotId"}: SnapshotSummary, or "Snapshot not found".
platform::async::Task<ipc::CommandReply> get_table_snapshot(ipc::CommandCall call);
// delete_table_snapshot {"sourceType", "snapshotId", "deleteFile"}: null.
platform::async::Task<ipc::CommandReply> delete_table_snapshot(ipc::CommandCall call);
// restore_table_snapshot {"sourceType", "snapshotId"}: SnapshotSummary.
platform::async::Task<ipc::CommandReply> restore_table_snapshot(ipc::CommandCall call);

// query_table_snapshot {"sourceType", "snapshotId", "sql", "maxRows"?, "tabId"?, "timeLimitMs"?}:
// SnapshotQueryResult. "tabId" lets cancel_table_snapshot_query stop it; "timeLimitMs" absent is five
// minutes, 0 no limit. A stopped query answers its stop's message.
platform::async::Task<ipc::CommandReply> query_table_snapshot(ipc::CommandCall call);
// cancel_table_snapshot_query {"tabId"}: true when a query of the tab was running and is now stopped.
platform::async::Task<ipc::CommandReply> cancel_table_snapshot_query(ipc::CommandCall call);
// list_table_snapshot_columns {"sourceType", "snapshotId"}: [{"name", "dataType"}].
platform::async::Task<ipc::CommandReply> list_table_snapshot_columns(ipc::CommandCall call);
// ack_table_snapshot_query_result {"sourceType", "snapshotId", "arrowIpcPath"}: null; the file is deleted.
platform::async::Task<ipc::CommandReply> ack_table_snapshot_query_result(ipc::CommandCall call);
// export_table_snapshot_query_result {"sourceType", "snapshotId", "arrowIpcPath", "format", "filename",
// "rowIndices"?, "pretty"?}: the path of the CSV or JSON file written into Downloads.
platform::async::Task<ipc::CommandReply> export_table_snapshot_query_result(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::snapshots
