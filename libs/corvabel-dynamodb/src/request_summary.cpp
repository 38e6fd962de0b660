/*
 * Turns scan and query parameters into small JSON summaries, and error responses into user
 * messages or AWS error records. The summaries carry the index name and settings such as the
 * limit, but for filter expressions and sort keys they tell just whether one is given. Both error
 * helpers prefer the AWS record inside a response and fall back to its own text.
 */
#include "corvabel/dynamodb/request_summary.hpp"

#include <corvabel/aws_tracing/user_messages.hpp>

namespace corvabel::dynamodb {
namespace json = platform::json;
using protocol::tables::SortKeyOperation;

namespace {
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}
}  // namespace

json::Object scan_request_summary(const std::optional<protocol::tables::ScanParams>& params) {
  json::Object out;
  // Without parameters the summary is an empty object; with them, an unset index name or limit
  // still appears, as null.
  if (!params) return out;
  out.add("indexName", optional_text(params->index_name));
  out.add("limit", params->limit ? json::Value(*params->limit) : json::Value(nullptr));
  out.add("hasFilterExpression", params->filter_expression.has_value());
  return out;
}

std::string_view sort_key_operation_text(std::optional<SortKeyOperation> op) noexcept {
  // An unset operation counts as equality, so a sort key given without an operator is summarized
  // as "=".
  switch (op.value_or(SortKeyOperation::equals)) {
    case SortKeyOperation::equals:
      return "=";
    case SortKeyOperation::begins_with:
      return "begins_with";
    case SortKeyOperation::between:
      return "BETWEEN";
    case SortKeyOperation::greater_than:
      return ">";
    case SortKeyOperation::less_than:
      return "<";
    case SortKeyOperation::greater_than_equals:
      return ">=";
    case SortKeyOperation::less_than_equals:
      return "<=";
  }
  return "=";
}

json::Object query_request_summary(const protocol::tables::QueryParams& params) {
  json::Object out;
  out.add("indexName", optional_text(params.get_index_name()));
  out.add("hasSortKey", params.sk.has_value());
  // The operator is tied to the presence of a sort key: without one this is null, even if
  // sk_operation is set.
  out.add("sortKeyOperation",
          params.sk ? json::Value(sort_key_operation_text(params.sk_operation)) : json::Value(nullptr));
  out.add("hasFilterExpression", params.filter_expression.has_value());
  out.add("scanIndexForward",
          params.scan_index_forward ? json::Value(*params.scan_index_forward) : json::Value(nullptr));
  return out;
}

aws_tracing::AwsErrorContext aws_error_context(std::string_view operation, std::string_view profile,
                                               std::string_view region, std::string_view resource) {
  aws_tracing::AwsErrorContext context;
  context.service = aws_tracing::AwsService::dynamodb;
  context.operation = std::string(operation);
  return std::move(context).with_profile(profile).with_region(region).with_resource(resource);
}

std::string error_response_user_message(const ErrorResponse& response) {
  if (response.aws_error) return response.aws_error->user_message;
  return response.display();
}

aws_tracing::AwsError aws_error_from_error_response(const ErrorResponse& response,
                                                    const aws_tracing::AwsErrorContext& context) {
  // A record that already exists is kept and given the context; otherwise an unknown error is
  // built from the message and the display text.
  if (response.aws_error) return aws_tracing::apply_error_context(context, *response.aws_error);
  return aws_tracing::unknown_error(context, response.message, response.display());
}

}  // namespace corvabel::dynamodb
