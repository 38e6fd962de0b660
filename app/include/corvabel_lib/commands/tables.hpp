#pragma once

// The table browser's commands: the table list of a profile and region and
// a table's key schema.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <corvabel/dynamodb/dynamo_error.hpp>
#include <corvabel/local_store/table_schema.hpp>
#include <corvabel/protocol/tables/table_responses.hpp>
#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"
#include "corvabel_lib/service/aws_call_ledger.hpp"
#include "corvabel_lib/service/tab_reads.hpp"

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

// query_dynamo_table {"profileName", "tableArn", "params", "flowId"?,
// "tabId"?}: the items of the first Query page, or the ErrorResponse object.
platform::async::Task<ipc::CommandReply> query_dynamo_table(ipc::CommandCall call);
// query_dynamo_table_page {"profileName", "tableArn", "params",
// "exclusiveStartKey"?, "parentId"?, "flowId"?, "tabId"?}: one Query page
// with its cursor, or the ErrorResponse object.
platform::async::Task<ipc::CommandReply> query_dynamo_table_page(ipc::CommandCall call);
// update_table_item {"profileName", "tableArn", "input", "flowId"?,
// "tabId"?}: the returned attributes, or the ErrorResponse object.
platform::async::Task<ipc::CommandReply> update_table_item(ipc::CommandCall call);
// update_multiple_table_items {"profileName", "tableArn", "items",
// "flowId"?, "tabId"?}: null once the one transaction is applied.
platform::async::Task<ipc::CommandReply> update_multiple_table_items(ipc::CommandCall call);
// batch_write_table_items {"inputs", "flowId"?, "tabId"?}: null once every
// table's transaction is applied (no tab id stands in for a missing one).
platform::async::Task<ipc::CommandReply> batch_write_table_items(ipc::CommandCall call);
// list_table_filter_paths {"tableArn"}: the learned paths, most seen first;
// errors as a JSON string.
platform::async::Task<ipc::CommandReply> list_table_filter_paths(ipc::CommandCall call);

// cancel_table_reads {"tabId"}: abandons the tab's table reads in flight (its
// tab was closed); true when it had some. Each abandoned read answers
// `kTabReadCancelled`.
platform::async::Task<ipc::CommandReply> cancel_table_reads(ipc::CommandCall call);
inline constexpr std::string_view kTabReadCancelled = "The read was cancelled: its tab was closed.";
// The token a table read of `scope`'s tab races, and the answer of a read
// that lost the race.
[[nodiscard]] platform::async::CancellationToken tab_read_token(const ipc::CommandCall& call,
                                                               const service::aws_call_ledger::AwsCallScope& scope);
[[nodiscard]] ipc::CommandReply tab_closed_reply();

// The table a command acts on: "profileName", then "tableArn".
struct TableTarget {
  std::string profile;
  std::string table_arn;
};
[[nodiscard]] std::expected<TableTarget, std::string> read_table_target(const ipc::CommandCall& call);
// A DynamoDB failure as a command's answer: the ErrorResponse object.
[[nodiscard]] ipc::CommandReply dynamo_error_reply(const corvabel::dynamodb::ErrorResponse& error);

// The call's "flowId" and "tabId", read in that order.
[[nodiscard]] std::expected<service::aws_call_ledger::AwsCallScope, std::string> read_call_scope(
    const ipc::CommandCall& call, std::optional<std::string> parent_id);
// The same for a table's calls, through `table_page_scope`.
[[nodiscard]] std::expected<service::aws_call_ledger::AwsCallScope, std::string> read_table_page_scope(
    const ipc::CommandCall& call, const std::string& table_arn, std::optional<std::string> parent_id);
// Where a paged read starts and whom its calls belong to: "exclusiveStartKey",
// then "parentId", then the table page scope.
struct PageCursor {
  std::optional<std::string> start_key;
  service::aws_call_ledger::AwsCallScope scope;
};
[[nodiscard]] std::expected<PageCursor, std::string> read_page_cursor(const ipc::CommandCall& call,
                                                                      const std::string& table_arn);

// The scope of a table page's calls: the tab id, or the table ARN without one.
[[nodiscard]] service::aws_call_ledger::AwsCallScope table_page_scope(const std::string& table_arn,
                                                                      std::optional<std::string> flow_id,
                                                                      std::optional<std::string> tab_id,
                                                                      std::optional<std::string> parent_id);

[[nodiscard]] corvabel::protocol::tables::TableSchema convert_table_schema(
    const corvabel::local_store::TableSchema& schema);

}  // namespace corvabel_lib::commands::tables
