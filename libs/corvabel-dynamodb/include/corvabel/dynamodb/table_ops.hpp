#pragma once

// A table's key schema read straight from DynamoDB.

#include <corvabel/local_store/table_schema.hpp>
#include <expected>
#include <platform/async/task.hpp>
#include <string>

#include "corvabel/dynamodb/dynamo_error.hpp"
#include "corvabel/dynamodb/query.hpp"

namespace corvabel::dynamodb {

// One DescribeTable, converted by `table_schema_from_description`. A failed
// call is converted under the context DescribeTable, the client's region and
// the table name; an answer without a table is "DescribeTable response did
// not include table metadata".
[[nodiscard]] platform::async::Task<std::expected<local_store::TableSchema, ErrorResponse>> get_table_schema(
    DynamoClient client, std::string table_name);

}  // namespace corvabel::dynamodb
