/*
 * Builds the key parts of DynamoDB requests. Key names are looked up in a table schema first, for
 * the table or one of its indexes, and then turned into a key condition whose names and values go
 * through placeholders, so attribute names that are reserved words still work. The same
 * placeholders serve the key projection, and the last function cuts an item down to its key
 * attributes.
 */
#include "corvabel/dynamodb/key_condition.hpp"

#include <fmt/format.h>
#include <platform/base/utf.hpp>

#include "corvabel/dynamodb/table_payloads.hpp"

namespace corvabel::dynamodb {
using protocol::tables::SortKeyOperation;

// Without an index name the table's own keys are used. An index is matched by exact name and the
// first match wins; its sort key may be absent, which leaves the sort name empty.
std::expected<KeyNames, std::string> query_key_names(const local_store::TableSchema& schema,
                                                     const std::optional<std::string>& index_name) {
  const auto names_of = [](const local_store::KeyAttribute& pk, const std::optional<local_store::KeyAttribute>& sk) {
    return KeyNames{pk.name, sk ? std::optional<std::string>(sk->name) : std::nullopt};
  };
  if (!index_name) return names_of(schema.pk, schema.sk);
  if (!schema.indexes) return std::unexpected(std::string("No indexes found for table"));
  for (const auto& index : *schema.indexes) {
    if (index.name == *index_name) return names_of(index.pk, index.sk);
  }
  return std::unexpected(fmt::format("Index '{}' not found", platform::base::echo_text(*index_name)));
}

// The partition key is compared by equality, the one test DynamoDB allows on it. Without a sort
// value the result ends there, even if the schema has a sort key; a sort value for keys without
// one is an error.
std::expected<KeyCondition, std::string> build_key_condition(const KeyNames& keys,
                                                             const protocol::tables::QueryParams& params) {
  KeyCondition out;
  out.expression = "#pk = :pk";
  out.values.emplace_back(":pk", to_dynamo_attr(params.pk));
  out.names.emplace("#pk", keys.partition);
  if (!params.sk) return out;
  if (!keys.sort) return std::unexpected(std::string("Sort key not found in schema"));

  const auto comparison = [&](std::string_view op) {
    out.expression += fmt::format(" AND #sk {} :sk", op);
    out.values.emplace_back(":sk", to_dynamo_attr(*params.sk));
  };
  // A sort value without an operation means equality.
  switch (params.sk_operation.value_or(SortKeyOperation::equals)) {
    case SortKeyOperation::equals:
      comparison("=");
      break;
    case SortKeyOperation::begins_with:
      out.expression += " AND begins_with(#sk, :sk)";
      out.values.emplace_back(":sk", to_dynamo_attr(*params.sk));
      break;
    case SortKeyOperation::between:
      // A range needs both bounds, each under its own placeholder: #pk = :pk AND #sk BETWEEN :sk_1
      // AND :sk_2.
      if (!params.sk_value2) return std::unexpected(std::string("Missing second value for BETWEEN operation"));
      out.expression += " AND #sk BETWEEN :sk_1 AND :sk_2";
      out.values.emplace_back(":sk_1", to_dynamo_attr(*params.sk));
      out.values.emplace_back(":sk_2", to_dynamo_attr(*params.sk_value2));
      break;
    case SortKeyOperation::greater_than:
      comparison(">");
      break;
    case SortKeyOperation::less_than:
      comparison("<");
      break;
    case SortKeyOperation::greater_than_equals:
      comparison(">=");
      break;
    case SortKeyOperation::less_than_equals:
      comparison("<=");
      break;
  }
  // Added once for all operations, since each branch above refers to #sk. It stays out when there
  // is no sort value, because DynamoDB rejects a declared name that no expression uses.
  out.names.emplace("#sk", *keys.sort);
  return out;
}

// With a sort key the expression becomes "#pk, #sk" and both names are in the map; without one it
// is "#pk" alone.
KeyProjection build_key_projection(std::string_view partition_key, std::optional<std::string_view> sort_key) {
  KeyProjection out{"#pk", {{"#pk", std::string(partition_key)}}};
  if (sort_key) {
    out.names.emplace("#sk", std::string(*sort_key));
    out.expression += ", #sk";
  }
  return out;
}

// Copies the key attributes, name and value, out of an item and leaves the rest behind. An item
// lacking a requested key attribute is an error, so a returned key is complete for the names
// given.
std::expected<ddb::AttributeMap, ErrorResponse> extract_key_from_item(const ddb::AttributeMap& item,
                                                                      std::string_view partition_key,
                                                                      std::optional<std::string_view> sort_key) {
  ddb::AttributeMap key;
  const auto pk = item.find(partition_key);
  if (pk == item.end()) {
    return std::unexpected(
        ErrorResponse::from_msg(fmt::format("Missing partition key '{}' in scan results", partition_key)));
  }
  key.insert(*pk);
  if (!sort_key) return key;
  const auto sk = item.find(*sort_key);
  if (sk == item.end()) {
    return std::unexpected(ErrorResponse::from_msg(fmt::format("Missing sort key '{}' in scan results", *sort_key)));
  }
  key.insert(*sk);
  return key;
}

}  // namespace corvabel::dynamodb
