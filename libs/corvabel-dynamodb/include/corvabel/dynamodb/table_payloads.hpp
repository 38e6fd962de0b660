#pragma once

// The table screens' payloads meeting DynamoDB: typed browser values become
// attribute values, and the stored key schema becomes its payload form.

#include <corvabel/local_store/table_schema.hpp>
#include <corvabel/protocol/tables/table_requests.hpp>
#include <corvabel/protocol/tables/table_responses.hpp>
#include <platform/aws/dynamodb/attribute_value.hpp>

namespace corvabel::dynamodb {

// "number" gives N with the text unchecked; "binary" B from strict padded
// base64, or S with the text when it does not decode; "boolean" BOOL when
// the ASCII-lower-cased text is "true" or "false", else S with the text as
// sent; any other type (compared exactly) S. Never fails.
[[nodiscard]] platform::aws::dynamodb::AttributeValue to_dynamo_attr(const protocol::tables::AttributeValue& value);

// The payload form of a stored key schema (answer of get_table_schema).
[[nodiscard]] protocol::tables::TableSchema to_table_schema_payload(const local_store::TableSchema& schema);

}  // namespace corvabel::dynamodb
