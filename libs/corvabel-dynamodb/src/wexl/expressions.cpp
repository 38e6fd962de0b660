/*
 * Converts between an operation's expression fields and the parts of a DynamoDB request, and turns
 * the consumed capacity of an answer into a map value. On the way in, names and values read the
 * placeholder maps, and update_expression yields a single text from either a whole expression or
 * separate clauses. On the way out, capacity builds the outer map and uses capacity_detail for the
 * table and for each index.
 */
#include "corvabel/dynamodb/wexl/expressions.hpp"

#include <array>
#include <utility>

#include "corvabel/dynamodb/wexl/native.hpp"
#include "white_space.hpp"

namespace corvabel::dynamodb::wexl {

namespace value = core::wexl::value;

namespace {

struct Clause {
  std::string_view field;
  std::string_view keyword;
};
// The order of the rows is the order in which the clauses appear in the joined expression.
constexpr std::array<Clause, 4> kClauses = {{{"setExpression", "SET"},
                                             {"removeExpression", "REMOVE"},
                                             {"addExpression", "ADD"},
                                             {"deleteExpression", "DELETE"}}};

// Only the first argument is folded to upper case, so the second must be given in upper case
// already.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (x != b[i]) return false;
  }
  return true;
}

// A missing number leaves its key out of the map instead of storing null.
void put_float(value::Map& map, std::string_view key, const std::optional<double>& number) {
  if (number) map.insert_or_assign(std::string(key), Value::floating(*number));
}

Value details(const std::map<std::string, ddb::Capacity>& indexes) {
  value::Map map;
  for (const auto& [name, units] : indexes) map.insert_or_assign(name, capacity_detail(units));
  return Value::native_map(std::move(map));
}

}  // namespace

// A missing field and an empty map both give no names at all, because DynamoDB refuses a request
// with an empty name map. One entry that is not a string fails the whole map.
Outcome<std::optional<ddb::NameMap>> names(const Operation& operation) {
  auto found = operation.fields.find("expressionAttributeNames");
  if (found == operation.fields.end()) return std::nullopt;
  const value::Map* map = found->second.if_map();
  if (map == nullptr) map = found->second.if_native_map();
  if (map == nullptr) return std::unexpected(error(codes::type_mismatch, "expressionAttributeNames must be a map."));
  if (map->empty()) return std::nullopt;
  ddb::NameMap out;
  for (const auto& [placeholder, name] : *map) {
    const std::string* text = name.if_string();
    if (text == nullptr) {
      return std::unexpected(error(codes::type_mismatch, "Expression attribute names must be strings."));
    }
    out.emplace(placeholder, *text);
  }
  return out;
}

// Follows the same rule as names for a missing or empty map; conversion errors come from
// native::item and are passed on.
Outcome<std::optional<ddb::AttributeMap>> values(const Operation& operation) {
  auto found = operation.fields.find("expressionAttributeValues");
  if (found == operation.fields.end()) return std::nullopt;
  auto map = native::item(found->second);
  if (!map) return std::unexpected(std::move(map.error()));
  if (map->empty()) return std::nullopt;
  return std::move(*map);
}

Outcome<std::string> update_expression(const Operation& operation) {
  if (auto whole = operation.string("updateExpression")) {
    for (const Clause& clause : kClauses) {
      // The mere presence of a clause field is enough for the refusal, whatever its value.
      if (operation.fields.contains(clause.field)) {
        return std::unexpected(error(codes::schema, "updateExpression cannot be mixed with update clauses."));
      }
    }
    return std::string(*whole);
  }
  std::string expression;
  bool any = false;
  for (const Clause& clause : kClauses) {
    auto text = operation.string(clause.field);
    if (!text) continue;
    const std::string_view trimmed = detail::trim_white_space(*text);
    if (any) expression += ' ';
    any = true;
    // The keyword is added only where the text does not begin with it. A set clause "a = :x" and a
    // remove clause "remove b" give "SET a = :x remove b": the second keeps its own spelling.
    if (!equals_ignoring_ascii_case(detail::first_word(trimmed), clause.keyword)) {
      expression += clause.keyword;
      expression += ' ';
    }
    expression += trimmed;
  }
  if (!any) return std::unexpected(error(codes::missing_field, "An update expression or clause is required."));
  return expression;
}

// Members missing from the answer are left out. Units are stored as floating values, which
// items::merge_capacity relies on when it adds up the pages of a read.
Value capacity(const ddb::ConsumedCapacity& consumed) {
  value::Map map;
  if (consumed.table_name) map.insert_or_assign("tableName", Value::string(*consumed.table_name));
  put_float(map, "capacityUnits", consumed.capacity_units);
  put_float(map, "readCapacityUnits", consumed.read_capacity_units);
  put_float(map, "writeCapacityUnits", consumed.write_capacity_units);
  if (consumed.table) map.insert_or_assign("table", capacity_detail(*consumed.table));
  if (consumed.global_secondary_indexes) {
    map.insert_or_assign("globalSecondaryIndexes", details(*consumed.global_secondary_indexes));
  }
  if (consumed.local_secondary_indexes) {
    map.insert_or_assign("localSecondaryIndexes", details(*consumed.local_secondary_indexes));
  }
  return Value::native_map(std::move(map));
}

// Used for the table and for single indexes alike, so both have the same keys.
Value capacity_detail(const ddb::Capacity& units) {
  value::Map map;
  put_float(map, "capacityUnits", units.capacity_units);
  put_float(map, "readCapacityUnits", units.read_capacity_units);
  put_float(map, "writeCapacityUnits", units.write_capacity_units);
  return Value::native_map(std::move(map));
}

}  // namespace corvabel::dynamodb::wexl
