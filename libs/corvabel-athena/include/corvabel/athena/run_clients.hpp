#pragma once

// The Athena side of a request run's executor: one Athena service client per
// (profile, region, endpoint) of the run, an `SdkAthenaApi` per operation
// named by the operation's own "profileName" and "region", and the
// operation's `AthenaError` turned into the run's failure record.
//
//   AthenaRunClients clients;                              // one per run
//   auto client = clients.find(key);
//   if (!client) client = clients.insert(key, config);     // config built by the executor
//   auto running = execute_operation(client, operation, control);
//   Result<Value> outcome = co_await std::move(running);
//   if (!outcome) return to_execution_failure<ExecutionError>(std::move(outcome.error()));

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <corvabel/core/wexl/control/records.hpp>
#include <platform/aws/athena/athena_client.hpp>

#include "corvabel/athena/execute.hpp"

namespace corvabel::athena::run {

using execute::OperationControl;
using execute::Value;
using model::AthenaError;
using model::Result;

struct AthenaClientKey {
  std::string profile{};
  std::string region{};
  std::optional<std::string> endpoint{};

  friend auto operator<=>(const AthenaClientKey&, const AthenaClientKey&) = default;
};

// The clients of one run; safe to use from several tasks at once.
class AthenaRunClients {
 public:
  // The client made for `key` earlier in the run, else null.
  [[nodiscard]] std::shared_ptr<const platform::aws::athena::AthenaClient> find(const AthenaClientKey& key) const;
  // The client for `key`: the one made earlier in the run when there is
  // one, else a new one over `config`, kept for the rest of the run.
  std::shared_ptr<const platform::aws::athena::AthenaClient> insert(const AthenaClientKey& key,
                                                                    const platform::aws::ClientConfig& config);

 private:
  mutable std::mutex mutex_;
  std::map<AthenaClientKey, std::shared_ptr<const platform::aws::athena::AthenaClient>> clients_;
};

// Runs one Athena operation over `client`: an `SdkAthenaApi` whose error
// context names the operation's "profileName" and "region" fields (each
// absent when missing or not a string), released when the operation ends.
// `operation` must outlive the task.
[[nodiscard]] platform::async::Task<Result<Value>> execute_operation(
    std::shared_ptr<const platform::aws::athena::AthenaClient> client, const execute::Operation& operation,
    OperationControl control);

// The run's failure of an operation: the same code, message, AWS record and
// details, no partial result, dated at the error's instant. `E` is the
// executor's error record, built from those four in that order.
template <class E>
[[nodiscard]] core::wexl::control::ExecutionFailure<E> to_execution_failure(AthenaError error) {
  return core::wexl::control::ExecutionFailure<E>::at_instant(
      E{std::move(error.code), std::move(error.message), std::move(error.aws_error), std::move(error.details)},
      error.occurred_at);
}

}  // namespace corvabel::athena::run
