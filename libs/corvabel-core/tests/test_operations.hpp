#pragma once

// An operation of one kind with the given fields, for the tables of cases.

#include <utility>

#include "corvabel/core/wexl/operation.hpp"
#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl::test {

inline Operation op(OperationKind kind, value::Map fields) {
  Operation operation;
  operation.kind = kind;
  operation.fields = std::move(fields);
  return operation;
}

}  // namespace corvabel::core::wexl::test
