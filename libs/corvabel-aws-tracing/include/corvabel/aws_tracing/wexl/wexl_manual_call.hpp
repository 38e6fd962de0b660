#pragma once

// An AWS call reported by hand, for work not made through the client layer
// (Aurora DSQL): started at once, then succeeded or failed exactly once.

#include <string>

#include "corvabel/aws_tracing/wexl/wexl_aws_event.hpp"

namespace corvabel::aws_tracing::wexl {

class WexlManualCall {
 public:
  // Takes the next call id and publishes the started event.
  [[nodiscard]] static WexlManualCall start(WexlAwsEventSink sink, AwsErrorContext context, std::string wexl_operation);

  // Publishes the succeeded event.
  void succeeded() &&;
  // Publishes the event with the error: phase cancelled for a cancelled
  // error, failed otherwise.
  void failed(AwsError error) &&;

  const WexlAwsEvent& event() const { return event_; }

 private:
  WexlManualCall(WexlAwsEvent event, WexlAwsEventSink sink) : event_(std::move(event)), sink_(std::move(sink)) {}
  WexlAwsEvent event_;
  WexlAwsEventSink sink_;
};

}  // namespace corvabel::aws_tracing::wexl
