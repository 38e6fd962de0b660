#pragma once

// What the table screens send: the typed values, filters and the settings of
// one Query or Scan page. Each record reads from an object (unknown keys
// ignored, an absent or null optional = absent) or from an array with one
// element per field in declared order, and writes back, for the operation
// log, as an object with every key in declared order and null for absent
// values.

#include <cstdint>
#include <map>
#include <optional>
#include <platform/json/reader.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace corvabel::protocol::tables {

// One scalar as the table browser edits it: both parts are texts. "type" is
// "number", "binary" (base64 text) or "boolean"; any other text means a
// string value. Not a DynamoDB attribute value: the back end converts it.
struct AttributeValue {
  std::string type{};
  std::string value{};
  friend bool operator==(const AttributeValue&, const AttributeValue&) = default;
};

// The sort-key comparison of a query, in wire order.
enum class SortKeyOperation : std::uint8_t {
  equals,
  begins_with,
  between,
  greater_than,
  less_than,
  greater_than_equals,
  less_than_equals,
};

// A kind of table source, in wire order.
enum class TableType : std::uint8_t { dynamodb, athena, dsql };

// The JSON string of each enumerator ("begins_with", "dsql", ...).
[[nodiscard]] std::string_view json_name(SortKeyOperation op) noexcept;
[[nodiscard]] std::string_view json_name(TableType type) noexcept;

// A filter written by the front end and applied exactly as sent. Both maps
// are required objects (empty when unused); null is refused.
struct FilterExpression {
  std::string expression{};
  std::map<std::string, std::string, std::less<>> expression_attribute_names{};
  std::map<std::string, AttributeValue, std::less<>> expression_attribute_values{};
  friend bool operator==(const FilterExpression&, const FilterExpression&) = default;
};

// One row of the filter builder. Never interpreted here: it only travels
// into the operation log beside the FilterExpression that is applied.
struct FilterCondition {
  std::string attribute{};
  std::string op{};  // "operator": the front end's own vocabulary
  std::optional<AttributeValue> value{};
  std::optional<AttributeValue> value2{};
  std::optional<std::vector<AttributeValue>> values{};
  std::optional<bool> enabled{};
  friend bool operator==(const FilterCondition&, const FilterCondition&) = default;
};

// The settings of one Query page. The key attribute names are not here:
// they come from the table's (or the index's) key schema.
struct QueryParams {
  AttributeValue pk{};
  std::optional<AttributeValue> sk{};
  std::optional<SortKeyOperation> sk_operation{};
  std::optional<AttributeValue> sk_value2{};
  std::optional<bool> scan_index_forward{};
  std::optional<std::string> index_name{};
  std::optional<FilterExpression> filter_expression{};
  std::optional<std::vector<FilterCondition>> filter_conditions{};

  // The index to query: none when "indexName" is absent or exactly
  // "base-table"; an empty name stays an (empty) index name.
  [[nodiscard]] std::optional<std::string> get_index_name() const;

  // The sort-key condition is complete: "Sort key value is required when
  // operation is specified", then "Second sort key value is required for
  // BETWEEN operation"; the message of the first failing check.
  [[nodiscard]] std::optional<std::string> validate() const;

  friend bool operator==(const QueryParams&, const QueryParams&) = default;
};

// The settings of one Scan page; every field optional.
struct ScanParams {
  std::optional<std::string> index_name{};
  std::optional<FilterExpression> filter_expression{};
  std::optional<std::vector<FilterCondition>> filter_conditions{};
  std::optional<std::int32_t> limit{};
  friend bool operator==(const ScanParams&, const ScanParams&) = default;
};

platform::json::ReadResult from_json(const platform::json::Value& v, AttributeValue& out);
platform::json::ReadResult from_json(const platform::json::Value& v, SortKeyOperation& out);
platform::json::ReadResult from_json(const platform::json::Value& v, TableType& out);
platform::json::ReadResult from_json(const platform::json::Value& v, FilterExpression& out);
platform::json::ReadResult from_json(const platform::json::Value& v, FilterCondition& out);
platform::json::ReadResult from_json(const platform::json::Value& v, QueryParams& out);
platform::json::ReadResult from_json(const platform::json::Value& v, ScanParams& out);

void to_json(platform::json::Writer& w, const AttributeValue& v);
void to_json(platform::json::Writer& w, SortKeyOperation op);
void to_json(platform::json::Writer& w, TableType type);
void to_json(platform::json::Writer& w, const FilterExpression& v);
void to_json(platform::json::Writer& w, const FilterCondition& v);
void to_json(platform::json::Writer& w, const QueryParams& v);
void to_json(platform::json::Writer& w, const ScanParams& v);

}  // namespace corvabel::protocol::tables
