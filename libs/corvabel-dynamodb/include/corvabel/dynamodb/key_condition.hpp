#pragma once

// The key parts of table-browser requests: the key condition of a Query,
// the key projection of key-only scans and the key of a scanned item. Every
// expression uses only the fixed placeholders "#pk", "#sk", ":pk", ":sk",
// ":sk_1" and ":sk_2".

#include <corvabel/local_store/table_schema.hpp>
#include <corvabel/protocol/tables/table_requests.hpp>
#include <expected>
#include <optional>
#include <platform/aws/dynamodb/types.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvabel/dynamodb/dynamo_error.hpp"

namespace corvabel::dynamodb {

namespace ddb = platform::aws::dynamodb;

// The key attribute names a query runs against: the base table's or one
// index's.
struct KeyNames {
  std::string partition{};
  std::optional<std::string> sort{};
  friend bool operator==(const KeyNames&, const KeyNames&) = default;
};

// The key names of the base table (no index) or of the index named exactly
// `index_name`: "No indexes found for table" when the schema lists none,
// "Index '{name}' not found" when none has that name.
[[nodiscard]] std::expected<KeyNames, std::string> query_key_names(const local_store::TableSchema& schema,
                                                                   const std::optional<std::string>& index_name);

struct KeyCondition {
  std::string expression{};
  ddb::NameMap names{};
  // Value placeholders in the order they were added.
  std::vector<std::pair<std::string, ddb::AttributeValue>> values{};
  friend bool operator==(const KeyCondition&, const KeyCondition&) = default;
};

// "#pk = :pk", and with a sort key value one clause by the operator
// (absent means equals): " AND #sk = :sk", " AND begins_with(#sk, :sk)",
// " AND #sk BETWEEN :sk_1 AND :sk_2", " AND #sk > :sk" and so on. Without
// `sk` the operator and second value are ignored. Fails with "Sort key not
// found in schema" or "Missing second value for BETWEEN operation".
[[nodiscard]] std::expected<KeyCondition, std::string> build_key_condition(const KeyNames& keys,
                                                                           const protocol::tables::QueryParams& params);

struct KeyProjection {
  std::string expression{};
  ddb::NameMap names{};
  friend bool operator==(const KeyProjection&, const KeyProjection&) = default;
};

// "#pk", or "#pk, #sk" with a sort key.
[[nodiscard]] KeyProjection build_key_projection(std::string_view partition_key,
                                                 std::optional<std::string_view> sort_key);

// A copy of the item's key attributes; "Missing partition key '{}' in scan
// results" or "Missing sort key '{}' in scan results" when one is absent.
[[nodiscard]] std::expected<ddb::AttributeMap, ErrorResponse> extract_key_from_item(
    const ddb::AttributeMap& item, std::string_view partition_key, std::optional<std::string_view> sort_key);

}  // namespace corvabel::dynamodb
