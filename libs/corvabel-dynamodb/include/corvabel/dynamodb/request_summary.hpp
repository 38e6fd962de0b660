#pragma once

// What the AWS call ledger records of a table-browser request, the error
// context of every table-service call, and the text a failure shows.

#include <corvabel/aws_tracing/error_context.hpp>
#include <corvabel/protocol/tables/table_requests.hpp>
#include <optional>
#include <platform/json/value.hpp>
#include <string>
#include <string_view>

#include "corvabel/dynamodb/dynamo_error.hpp"

namespace corvabel::dynamodb {

// {} without parameters; else "indexName" (as sent, null when absent),
// "limit" (null when absent), "hasFilterExpression".
[[nodiscard]] platform::json::Object scan_request_summary(const std::optional<protocol::tables::ScanParams>& params);

// "indexName" (null for the base table or "base-table"), "hasSortKey",
// "sortKeyOperation" ("=", "begins_with", "BETWEEN", ">", "<", ">=", "<=";
// null without a sort key value), "hasFilterExpression", "scanIndexForward".
[[nodiscard]] platform::json::Object query_request_summary(const protocol::tables::QueryParams& params);

// The sort-key operator as the query summary writes it.
[[nodiscard]] std::string_view sort_key_operation_text(std::optional<protocol::tables::SortKeyOperation> op) noexcept;

// A DynamoDB context. `resource` is the table ARN for table calls; the table
// list passes the endpoint URL, or "region:" and the region.
[[nodiscard]] aws_tracing::AwsErrorContext aws_error_context(std::string_view operation, std::string_view profile,
                                                             std::string_view region, std::string_view resource);

// The AWS error record's user message when there is one, else the display text.
[[nodiscard]] std::string error_response_user_message(const ErrorResponse& response);

// The AWS error record of a failed call: the response's record rewritten for
// `context`, or, without one, a record of kind unknown with the response's
// message as detail and its display text as raw text.
[[nodiscard]] aws_tracing::AwsError aws_error_from_error_response(const ErrorResponse& response,
                                                                  const aws_tracing::AwsErrorContext& context);

}  // namespace corvabel::dynamodb
