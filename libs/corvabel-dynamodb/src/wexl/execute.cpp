/*
 * Routes an operation to the function that carries it out, through a table with one slot per
 * operation kind that is filled at compile time. The execute function looks up the slot and awaits
 * the handler's task; an empty slot gives an unsupported-operation error. A new kind must be added
 * to make_handlers to be reachable here.
 */
#include "corvabel/dynamodb/wexl/execute.hpp"

#include <fmt/format.h>

#include "corvabel/dynamodb/wexl/batch.hpp"
#include "corvabel/dynamodb/wexl/items.hpp"
#include "corvabel/dynamodb/wexl/tables.hpp"
#include "corvabel/dynamodb/wexl/truncate.hpp"

namespace corvabel::dynamodb::wexl {

namespace {

using core::wexl::OperationKind;

// The enum value is used directly as the array index, so a kind must lie below
// operation_kind_count.
constexpr std::size_t index_of(OperationKind kind) { return static_cast<std::size_t>(kind); }

// One row per kind this library carries out.
constexpr std::array<Handler, core::wexl::operation_kind_count> make_handlers() {
  // The empty braces set each slot to null, which execute later reads as "not carried out here".
  std::array<Handler, core::wexl::operation_kind_count> table{};
  for (OperationKind kind : {OperationKind::dynamodb_get, OperationKind::dynamodb_query, OperationKind::dynamodb_scan,
                             OperationKind::dynamodb_put, OperationKind::dynamodb_update,
                             OperationKind::dynamodb_delete, OperationKind::dynamodb_execute_statement}) {
    table[index_of(kind)] = &items::execute;
  }
  for (OperationKind kind : {OperationKind::dynamodb_describe_table, OperationKind::dynamodb_list_tables,
                             OperationKind::dynamodb_create_table, OperationKind::dynamodb_delete_table,
                             OperationKind::dynamodb_update_time_to_live}) {
    table[index_of(kind)] = &tables::execute;
  }
  for (OperationKind kind : {OperationKind::dynamodb_batch_get, OperationKind::dynamodb_batch_write,
                             OperationKind::dynamodb_transact_write, OperationKind::dynamodb_transact_get}) {
    table[index_of(kind)] = &batch::execute;
  }
  table[index_of(OperationKind::dynamodb_truncate)] = &truncate::execute;
  return table;
}

constexpr std::array<Handler, core::wexl::operation_kind_count> kHandlers = make_handlers();

}  // namespace

const std::array<Handler, core::wexl::operation_kind_count>& handlers() noexcept { return kHandlers; }

// Client, operation and control are held by reference while the task is suspended, so the caller
// must keep them alive until it has finished.
platform::async::Task<Outcome<Value>> execute(const ddb::DynamoDbClient& client, const Operation& operation,
                                              const core::wexl::control::OperationControl& control) {
  const Handler handler = kHandlers[index_of(operation.kind)];
  if (handler == nullptr) {
    co_return std::unexpected(
        error(codes::unsupported_operation,
              fmt::format("{} is not a DynamoDB item or table operation.", core::wexl::to_string(operation.kind))));
  }
  auto handling = handler(client, operation, control);
  co_return co_await std::move(handling);
}

}  // namespace corvabel::dynamodb::wexl
