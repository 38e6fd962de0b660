#pragma once

// The DynamoDB dispatcher of request documents: hands each DynamoDB
// operation kind (0 to 16) to its handler with the client of the
// operation's connection and its control. Kinds without a handler fail
// WEXL_UNSUPPORTED_OPERATION "{kind} is not a DynamoDB item or table
// operation."; import and export take their own branches in the executor.

#include <array>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/core/wexl/operation_kind.hpp>
#include <platform/async/task.hpp>

#include "corvabel/dynamodb/wexl/error.hpp"

namespace corvabel::dynamodb::wexl {

using Handler = platform::async::Task<Outcome<Value>> (*)(const ddb::DynamoDbClient& client, const Operation& operation,
                                                          const core::wexl::control::OperationControl& control);

// The handler of each kind, indexed by kind; null where none is built.
[[nodiscard]] const std::array<Handler, core::wexl::operation_kind_count>& handlers() noexcept;

// The operation's value, or its failure (partial result included) unchanged.
[[nodiscard]] platform::async::Task<Outcome<Value>> execute(const ddb::DynamoDbClient& client,
                                                            const Operation& operation,
                                                            const core::wexl::control::OperationControl& control);

}  // namespace corvabel::dynamodb::wexl
