#pragma once

// The table browser's commands: the table list of a profile and region and
// a table's key schema.

#include <optional>
#include <string>

#include <corvabel/local_store/table_schema.hpp>
#include <corvabel/protocol/tables/table_responses.hpp>
#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"
#include "corvabel_lib/service/aws_call_ledger.hpp"

namespace corvabel_lib::commands::tables {

// get_dynamo_table_list {"profileName", "region", "flowId"?, "tabId"?}: the
// listed tables by ARN, merged into the application state; errors are the
// listing's user message as a JSON string.
platform::async::Task<ipc::CommandReply> get_dynamo_table_list(ipc::CommandCall call);
// get_table_schema {"tableArn", "profileName", "flowId"?, "tabId"?}: the
// payload schema, or the ErrorResponse object.
platform::async::Task<ipc::CommandReply> get_table_schema(ipc::CommandCall call);
// scan_dynamo_table {"profileName", "tableArn", "params"?, "flowId"?,
// "tabId"?}: the items of the first Scan page, or the ErrorResponse object.
platform::async::Task<ipc::CommandReply> scan_dynamo_table(ipc::CommandCall call);
// scan_dynamo_table_page {"profileName", "tableArn", "params"?,
// "exclusiveStartKey"?, "parentId"?, "flowId"?, "tabId"?}: one Scan page with
// its cursor, or the ErrorResponse object.
platform::async::Task<ipc::CommandReply> scan_dynamo_table_page(ipc::CommandCall call);

// The scope of a table page's calls: the tab id, or the table ARN without one.
[[nodiscard]] service::aws_call_ledger::AwsCallScope table_page_scope(const std::string& table_arn,
                                                                      std::optional<std::string> flow_id,
                                                                      std::optional<std::string> tab_id,
                                                                      std::optional<std::string> parent_id);

[[nodiscard]] corvabel::protocol::tables::TableSchema convert_table_schema(
    const corvabel::local_store::TableSchema& schema);

}  // namespace corvabel_lib::commands::tables
