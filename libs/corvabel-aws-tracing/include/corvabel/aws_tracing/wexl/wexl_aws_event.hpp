#pragma once

// The reports of the AWS calls of a request-document run: one event when a
// call starts and one when it ends, handed to the run's sink.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <platform/aws/call_failure.hpp>

#include "corvabel/aws_tracing/aws_call_record.hpp"
#include "corvabel/aws_tracing/aws_error.hpp"
#include "corvabel/aws_tracing/error_context.hpp"

namespace corvabel::aws_tracing::wexl {

struct WexlAwsEvent {
  AwsErrorContext context;
  std::string wexl_operation;
  std::uint64_t call_id = 0;
  AwsCallPhase phase = AwsCallPhase::running;
  std::optional<std::string> aws_request_id;
  std::optional<std::uint16_t> http_status;
  // Present exactly in failed and cancelled events.
  std::optional<AwsError> error;

  friend bool operator==(const WexlAwsEvent&, const WexlAwsEvent&) = default;
};

// The run's receiver of events; called from any thread, also concurrently.
using WexlAwsEventSink = std::shared_ptr<const std::function<void(WexlAwsEvent)>>;

// Calls the sink with the event on the calling thread.
void publish(const WexlAwsEventSink& sink, WexlAwsEvent event);

// The next call id of the process: 1, 2, 3, ... in the order calls start.
[[nodiscard]] std::uint64_t next_call_id();

// The `AwsError` of a traced call that failed (`failure` null: the call ended
// without an outcome). Only the reply of the operations whose service errors
// are read is merged; no chain of causes is walked.
[[nodiscard]] AwsError invocation_error(const WexlAwsEvent& event, const platform::aws::CallFailure* failure);

}  // namespace corvabel::aws_tracing::wexl
