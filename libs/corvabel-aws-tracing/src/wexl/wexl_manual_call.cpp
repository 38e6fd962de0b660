/*
 * Reports one call by hand: start publishes a running event and keeps it, then succeeded or failed
 * publishes the same event, under the same call id, with its final phase. Both enders need an
 * rvalue and move the stored event out, so a call is ended once.
 */
#include "corvabel/aws_tracing/wexl/wexl_manual_call.hpp"

#include <utility>

namespace corvabel::aws_tracing::wexl {

WexlManualCall WexlManualCall::start(WexlAwsEventSink sink, AwsErrorContext context, std::string wexl_operation) {
  WexlAwsEvent event;
  event.context = std::move(context);
  event.wexl_operation = std::move(wexl_operation);
  event.call_id = next_call_id();
  event.phase = AwsCallPhase::running;
  // Passes a copy, since the event itself moves into the returned object.
  publish(sink, event);
  return WexlManualCall(std::move(event), std::move(sink));
}

void WexlManualCall::succeeded() && {
  event_.phase = AwsCallPhase::succeeded;
  publish(sink_, std::move(event_));
}

void WexlManualCall::failed(AwsError error) && {
  event_.phase = error.failure_kind == AwsFailureKind::cancelled ? AwsCallPhase::cancelled : AwsCallPhase::failed;
  event_.error = std::move(error);
  publish(sink_, std::move(event_));
}

}  // namespace corvabel::aws_tracing::wexl
