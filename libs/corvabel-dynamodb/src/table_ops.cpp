/*
 * Asks DynamoDB to describe a table and converts the answer to a TableSchema, adding the
 * operation, table and region to SDK errors.
 */
#include "corvabel/dynamodb/table_ops.hpp"

#include <corvabel/aws_tracing/error_context.hpp>

#include "corvabel/dynamodb/table_description.hpp"

namespace corvabel::dynamodb {

// Client and name are taken by value, so the coroutine keeps its own copies while it is suspended.
platform::async::Task<std::expected<local_store::TableSchema, ErrorResponse>> get_table_schema(DynamoClient client,
                                                                                               std::string table_name) {
  const std::string region = client->config().region;
  auto describing = client->describe_table(ddb::DescribeTableRequest{table_name});
  auto answer = co_await std::move(describing);
  if (!answer) {
    aws_tracing::AwsErrorContext context;
    context.operation = "DescribeTable";
    context.service = aws_tracing::AwsService::dynamodb;
    if (!region.empty()) context.region = region;
    context.resource = table_name;
    co_return std::unexpected(ErrorResponse::from_sdk_error_with_context(answer.error(), context));
  }
  // A successful call can still lack the table, which the conversion below needs.
  if (!answer->table) {
    co_return std::unexpected(ErrorResponse::from_msg("DescribeTable response did not include table metadata"));
  }
  co_return table_schema_from_description(region, *answer->table);
}

}  // namespace corvabel::dynamodb
