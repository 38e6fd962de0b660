#pragma once

// The page payload the table screens receive for one Query or Scan page.

#include <corvabel/protocol/tables/table_responses.hpp>

#include "corvabel/dynamodb/operation_result.hpp"

namespace corvabel::dynamodb {

// Items, counts, cursor and request id move over; the consumed capacity is
// dropped and nothing is converted.
[[nodiscard]] protocol::tables::DynamoTablePage operation_result_to_table_page(OperationResult result);

}  // namespace corvabel::dynamodb
