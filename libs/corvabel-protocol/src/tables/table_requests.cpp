/*
 * Reads and writes the parameters of table queries and scans, along with their filters, attribute
 * values and enums. Reading checks the shape of the JSON only; rules that span several fields are
 * in QueryParams::validate, which from_json does not call, so the caller has to run it. Likewise,
 * the index name is kept as sent, and get_index_name gives it its meaning.
 */
#include "corvabel/protocol/tables/table_requests.hpp"

#include <array>

namespace corvabel::protocol::tables {
namespace json = platform::json;
namespace {

// Indexed by enum value, so the order must follow SortKeyOperation: value 2 is "between". The
// texts are snake_case, unlike the camelCase keys around them.
constexpr std::array<std::string_view, 7> kSortKeyOperationNames = {
    "equals", "begins_with", "between", "greater_than", "less_than", "greater_than_equals", "less_than_equals",
};
// Also in enum order; here "dsql" is value 2.
constexpr std::array<std::string_view, 3> kTableTypeNames = {"dynamodb", "athena", "dsql"};

}  // namespace

std::string_view json_name(SortKeyOperation op) noexcept {
  return kSortKeyOperationNames[static_cast<std::size_t>(op)];
}
std::string_view json_name(TableType type) noexcept { return kTableTypeNames[static_cast<std::size_t>(type)]; }

std::optional<std::string> QueryParams::get_index_name() const {
  // The text "base-table" stands for no index, just like an absent name. With "by-date" the name
  // itself is returned. Code that reads index_name directly has to deal with the marker on its
  // own.
  if (!index_name || *index_name == "base-table") return std::nullopt;
  return index_name;
}

// Returns the first problem as a message, or nullopt when the combination is acceptable. A sort
// key without an operation passes.
std::optional<std::string> QueryParams::validate() const {
  if (sk_operation && !sk) return std::string("Sort key value is required when operation is specified");
  // An empty optional never equals between, so a query without an operation skips this check. With
  // between and sk "a" but no second value, this message is returned; if sk were missing too, the
  // check above would have answered first. A second value given with another operation is not
  // rejected.
  if (sk_operation == SortKeyOperation::between && !sk_value2) {
    return std::string("Second sort key value is required for BETWEEN operation");
  }
  return std::nullopt;
}

json::ReadResult from_json(const json::Value& v, AttributeValue& out) {
  return json::Record("AttributeValue").required("type", out.type).required("value", out.value).read(v);
}

json::ReadResult from_json(const json::Value& v, SortKeyOperation& out) {
  return json::read_enum(v, out, kSortKeyOperationNames);
}

json::ReadResult from_json(const json::Value& v, TableType& out) { return json::read_enum(v, out, kTableTypeNames); }

// The names and values are required even for an expression that uses no placeholders.
json::ReadResult from_json(const json::Value& v, FilterExpression& out) {
  return json::Record("FilterExpression")
      .required("expression", out.expression)
      .required("expressionAttributeNames", out.expression_attribute_names)
      .required("expressionAttributeValues", out.expression_attribute_values)
      .read(v);
}

// The JSON key is "operator", a C++ keyword, hence the field name op. Which of value, value2 and
// values the operator needs is not checked here.
json::ReadResult from_json(const json::Value& v, FilterCondition& out) {
  return json::Record("FilterCondition")
      .required("attribute", out.attribute)
      .required("operator", out.op)
      .optional("value", out.value)
      .optional("value2", out.value2)
      .optional("values", out.values)
      .optional("enabled", out.enabled)
      .read(v);
}

// Only the partition key is required. A request such as {"pk": ..., "skOperation": "between"} with
// a valid pk is read without error and is caught by validate.
json::ReadResult from_json(const json::Value& v, QueryParams& out) {
  return json::Record("QueryParams")
      .required("pk", out.pk)
      .optional("sk", out.sk)
      .optional("skOperation", out.sk_operation)
      .optional("skValue2", out.sk_value2)
      .optional("scanIndexForward", out.scan_index_forward)
      .optional("indexName", out.index_name)
      .optional("filterExpression", out.filter_expression)
      .optional("filterConditions", out.filter_conditions)
      .read(v);
}

// All four fields are optional, so an empty object is a valid scan.
json::ReadResult from_json(const json::Value& v, ScanParams& out) {
  return json::Record("ScanParams")
      .optional("indexName", out.index_name)
      .optional("filterExpression", out.filter_expression)
      .optional("filterConditions", out.filter_conditions)
      .optional("limit", out.limit)
      .read(v);
}

void to_json(json::Writer& w, const AttributeValue& v) {
  w.begin_object().member("type", v.type).member("value", v.value).end_object();
}

void to_json(json::Writer& w, SortKeyOperation op) { w.string(json_name(op)); }
void to_json(json::Writer& w, TableType type) { w.string(json_name(type)); }

void to_json(json::Writer& w, const FilterExpression& v) {
  w.begin_object()
      .member("expression", v.expression)
      .member("expressionAttributeNames", v.expression_attribute_names)
      .member("expressionAttributeValues", v.expression_attribute_values)
      .end_object();
}

void to_json(json::Writer& w, const FilterCondition& v) {
  w.begin_object()
      .member("attribute", v.attribute)
      .member("operator", v.op)
      .member("value", v.value)
      .member("value2", v.value2)
      .member("values", v.values)
      .member("enabled", v.enabled)
      .end_object();
}

// Writes the stored fields unchanged: an index name of "base-table" goes out as that text and
// survives a round trip.
void to_json(json::Writer& w, const QueryParams& v) {
  w.begin_object()
      .member("pk", v.pk)
      .member("sk", v.sk)
      .member("skOperation", v.sk_operation)
      .member("skValue2", v.sk_value2)
      .member("scanIndexForward", v.scan_index_forward)
      .member("indexName", v.index_name)
      .member("filterExpression", v.filter_expression)
      .member("filterConditions", v.filter_conditions)
      .end_object();
}

// The limit belongs to scans alone; QueryParams has no such member in its JSON.
void to_json(json::Writer& w, const ScanParams& v) {
  w.begin_object()
      .member("indexName", v.index_name)
      .member("filterExpression", v.filter_expression)
      .member("filterConditions", v.filter_conditions)
      .member("limit", v.limit)
      .end_object();
}

}  // namespace corvabel::protocol::tables
