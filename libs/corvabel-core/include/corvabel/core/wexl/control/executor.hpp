#pragma once

// The contract between the code that runs a request document step by step
// and the code that performs one operation. Within one run, for each
// operation in dependency order: `prepare_operation`, then (unless the
// operation already ended) `execute`; after the last operation, or when the
// run stops for any reason, `finish_run` exactly once.

#include <expected>

#include <platform/async/task.hpp>

#include "corvabel/core/wexl/control/records.hpp"
#include "corvabel/core/wexl/control/run_control.hpp"
#include "corvabel/core/wexl/operation.hpp"

namespace corvabel::core::wexl::control {

template <class E>
class WexlExecutor {
 public:
  using Error = E;
  using Failure = ExecutionFailure<E>;

  virtual ~WexlExecutor() = default;

  // The operation (templates resolved) and its control are borrowed until
  // the task ends.
  virtual platform::async::Task<std::expected<OperationPreparation, Failure>> prepare_operation(
      const Operation& operation, const OperationControl& control) = 0;
  virtual platform::async::Task<std::expected<ExecutionSuccess, Failure>> execute(const Operation& operation,
                                                                                  const OperationControl& control) = 0;
  // Ends whatever the executor kept open for the run.
  virtual platform::async::Task<void> finish_run() = 0;
};

}  // namespace corvabel::core::wexl::control
