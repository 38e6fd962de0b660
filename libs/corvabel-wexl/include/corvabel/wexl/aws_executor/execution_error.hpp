#pragma once

// The error of every operation a request run hands to its executor, and the
// executor interface the run loop drives. The DynamoDB, Athena and import
// handlers' errors have the same four members and convert member by member.

#include <optional>
#include <string>

#include <platform/json/value.hpp>

#include <corvabel/aws_tracing/aws_error.hpp>
#include <corvabel/core/wexl/control/executor.hpp>
#include <corvabel/core/wexl/control/records.hpp>
#include <corvabel/core/wexl/diagnostic.hpp>

namespace corvabel::wexl::execution {

// Why a run or an operation failed, as its result reports it.
struct OperationError {
  std::string code;
  std::string message;
  std::optional<aws_tracing::AwsError> aws_error;
  std::optional<platform::json::Value> details;

  // Code and message, with the diagnostic's JSON form as details.
  [[nodiscard]] static OperationError from(const core::wexl::Diagnostic& diagnostic);
  // "WEXL_TIMEOUT" "The deadline expired." or "WEXL_CANCELLED" "Execution
  // was cancelled.", without details.
  [[nodiscard]] static OperationError from(const core::wexl::control::Termination& termination);
};

}  // namespace corvabel::wexl::execution

namespace corvabel::wexl::aws_executor {

struct ExecutionError {
  std::string code;     // a WEXL_ code, or the AWS error code of a failed call
  std::string message;  // the sentence shown to the user
  std::optional<aws_tracing::AwsError> aws_error;
  std::optional<platform::json::Value> details;

  // Code and message only; the diagnostic's position and names are dropped.
  [[nodiscard]] static ExecutionError from(const core::wexl::Diagnostic& diagnostic);
  // The four members, copied.
  [[nodiscard]] execution::OperationError operation_error() const;
};

using ExecutionFailure = core::wexl::control::ExecutionFailure<ExecutionError>;

// The executor a run is driven through: the interface of every executor,
// plus whether it can run DSQL operations at all (a run refuses a document
// holding one before anything executes when it cannot).
class RunExecutor : public core::wexl::control::WexlExecutor<ExecutionError> {
 public:
  [[nodiscard]] virtual bool runs_dsql() const = 0;
};

}  // namespace corvabel::wexl::aws_executor
