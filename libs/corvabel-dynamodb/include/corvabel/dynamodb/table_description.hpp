#pragma once

// A table's key schema read from a DescribeTable answer, and the fixed
// credentials of every client built for a local endpoint.

#include <corvabel/local_store/table_schema.hpp>
#include <expected>
#include <optional>
#include <platform/aws/credentials.hpp>
#include <platform/aws/dynamodb/types.hpp>
#include <string_view>
#include <vector>

#include "corvabel/dynamodb/dynamo_error.hpp"

namespace corvabel::dynamodb {

namespace ddb = platform::aws::dynamodb;

// The schema of the described table. `client_region` is the region of the
// client that made the call; empty means it had none. Checks, first failure
// wins (each a "GeneralError"): region ("Couldn't get region from DynamoDB
// client config"), table name, partition key, sort key, secondary indexes
// (global ones first, then local ones, each in answer order; absent when
// there are none). Mode ON_DEMAND only for a PAY_PER_REQUEST billing summary.
[[nodiscard]] std::expected<local_store::TableSchema, ErrorResponse> table_schema_from_description(
    std::string_view client_region, const ddb::TableDescription& description);

// The table's key of `key_type` ("HASH" or "RANGE"): none when the key
// schema has no such element; a failure when the key schema or attribute
// definitions are missing or the key's type is not S, N or B.
[[nodiscard]] std::expected<std::optional<local_store::KeyAttribute>, ErrorResponse> typed_key_from_description(
    std::string_view key_type, const ddb::TableDescription& description);

// Every secondary index, or none when the table has none. An index whose
// name, key schema, partition key or key types cannot be read fails the whole.
[[nodiscard]] std::expected<std::optional<std::vector<local_store::IndexSchema>>, ErrorResponse> index_schemas(
    const ddb::TableDescription& description);

// The key of `key_type` of one key schema, typed from `definitions`; none
// when no element has that type.
[[nodiscard]] std::expected<std::optional<local_store::KeyAttribute>, ErrorResponse> typed_key_for_schema(
    std::string_view key_type, const std::vector<ddb::KeySchemaElement>& key_schema,
    const std::vector<ddb::AttributeDefinition>& definitions);

// Static credentials for local DynamoDB endpoints, which accept any: the
// same fixed word as access key id, secret key and provider name; no
// session token, no expiry. They open nothing on AWS itself.
[[nodiscard]] platform::aws::Credentials local_dynamodb_credentials();

}  // namespace corvabel::dynamodb
