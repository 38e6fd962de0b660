#pragma once

// One page of a typed Query or Scan, as the table service and its operation
// log read it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <platform/json/value.hpp>

namespace corvabel::dynamodb {

// The table's share of a call's consumed capacity.
struct TableConsumption {
  std::optional<double> capacity_units{};
  std::optional<double> read_capacity_units{};
  std::optional<double> write_capacity_units{};
};

// One secondary index's share; only its capacity units are kept.
struct IndexConsumption {
  std::optional<double> capacity_units{};
};

// The consumed capacity of one call. The top-level read and write units, the
// table name and the indexes' read and write units of the answer are not kept.
struct ConsumptionDetails {
  std::optional<double> capacity_units{};
  std::optional<TableConsumption> table{};
  // Index name to its share; the answer gives them in no particular order.
  std::optional<std::map<std::string, IndexConsumption>> global_secondary_indexes{};
  std::optional<std::map<std::string, IndexConsumption>> local_secondary_indexes{};
};

struct OperationResult {
  // The answer's items in its order, each attribute in the page form (plain
  // JSON with exact numbers, see `to_page_json`).
  std::vector<std::map<std::string, platform::json::Value>> items{};
  // Per item, the type marks of its attributes (null for an item without
  // any); empty when no item has one.
  std::vector<platform::json::Value> item_types{};
  // The pagination cursor of the next page; none on the last page.
  std::optional<std::string> last_evaluated_key{};
  std::int32_t count = 0;
  std::int32_t scanned_count = 0;
  std::optional<ConsumptionDetails> consumed_capacity{};
  // "unknown" when the answer carries none.
  std::string request_id{};
};

}  // namespace corvabel::dynamodb
