#pragma once

// What the table service's page and write operations share beyond the
// service's public face: the shape of a failure met before a request is
// built, a page's filter, its ledger record and its log entry.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <corvabel/aws_tracing/error_context.hpp>
#include <corvabel/dynamodb/dynamo_error.hpp>
#include <corvabel/dynamodb/dynamodb_json.hpp>
#include <corvabel/dynamodb/query.hpp>
#include <corvabel/dynamodb/table_payloads.hpp>
#include <corvabel/protocol/tables/table_requests.hpp>
#include <corvabel/protocol/tables/table_responses.hpp>
#include <platform/async/task.hpp>
#include <platform/json/value.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/dynamo_table_service.hpp"

namespace corvabel_lib::service::dynamo_table_service::pages {

// A failure met before the request is built, shaped as the SDK's failure to
// build a request so that its message stays in the error chain.
[[nodiscard]] ErrorResponse construction_error(std::string_view operation, std::string message,
                                               const corvabel::aws_tracing::AwsErrorContext& context);

// The log entry of a page; its loss is reported on standard error and
// otherwise ignored, since the page or the request's error matters more to
// the user than the log.
void emit_page_log(const host::AppHandle& app, OperationLogInput input);

// A Scan or Query with the user's filter; its values keep their exact text.
template <class Operation>
[[nodiscard]] Operation with_page_filter(Operation operation,
                                         const std::optional<corvabel::protocol::tables::FilterExpression>& filter) {
  if (!filter) return operation;
  corvabel::dynamodb::PlaceholderValues values;
  for (const auto& [placeholder, value] : filter->expression_attribute_values) {
    values.emplace_back(placeholder, corvabel::dynamodb::to_dynamo_attr(value));
  }
  corvabel::dynamodb::PlaceholderNames names(filter->expression_attribute_names.begin(),
                                             filter->expression_attribute_names.end());
  return std::move(operation).with_filter(filter->expression, std::move(values), std::move(names));
}

// Sends one page request (`operation_name` is "Scan" or "Query") under its
// ledger record: opened before the request with `request_summary`, closed
// with the page's counts or failed with its error.
[[nodiscard]] platform::async::Task<std::expected<corvabel::dynamodb::OperationResult, ErrorResponse>>
send_page_request(host::AppHandle app, std::string operation_name, AwsCallScope scope, std::string profile,
                  std::string region, std::string table_arn, platform::json::Value request_summary,
                  platform::async::Task<std::expected<corvabel::dynamodb::OperationResult, ErrorResponse>> request,
                  corvabel::aws_tracing::AwsErrorContext error_context);

// The page after its log entry (its items teach the table's filter paths),
// or the request's error, with the call's context, after its log entry.
// `log` comes with its start time, table and operation type.
[[nodiscard]] std::expected<corvabel::protocol::tables::DynamoTablePage, ErrorResponse> settle_page(
    const host::AppHandle& app, std::expected<corvabel::dynamodb::OperationResult, ErrorResponse> result,
    OperationLogInput log, const platform::json::Value& request_params,
    const corvabel::aws_tracing::AwsErrorContext& error_context);

}  // namespace corvabel_lib::service::dynamo_table_service::pages
