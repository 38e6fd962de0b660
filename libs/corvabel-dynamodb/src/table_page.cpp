/*
 * Repackages an operation result as a protocol page, moving the values out of the result it owns.
 */
#include "corvabel/dynamodb/table_page.hpp"

namespace corvabel::dynamodb {

protocol::tables::DynamoTablePage operation_result_to_table_page(OperationResult result) {
  protocol::tables::DynamoTablePage page;
  page.items.reserve(result.items.size());
  for (auto& item : result.items) {
    platform::json::Object& out = page.items.emplace_back();
    out.reserve(item.size());
    for (auto& [name, value] : item) out.add(name, std::move(value));
  }
  // Empty type information is left unset in the page, so readers can tell it from types that are
  // present.
  if (!result.item_types.empty()) page.item_types = std::move(result.item_types);
  page.count = result.count;
  page.scanned_count = result.scanned_count;
  page.last_evaluated_key = std::move(result.last_evaluated_key);
  page.request_id = std::move(result.request_id);
  return page;
}

}  // namespace corvabel::dynamodb
