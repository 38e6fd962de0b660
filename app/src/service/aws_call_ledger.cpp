/*
 * Reports AWS calls to the host app as a started event and a closing event carrying the same
 * call_id. A caller fills an AwsCallContext, start_aws_call turns it into a running record and
 * returns an AwsCallRun, and finishing, failing or cancelling that run emits a closing copy of the
 * record. No table of open calls is kept here; the run itself carries the state.
 * CancelUnfinishedCall can hold a run across early exits and closes it as cancelled if nobody has
 * taken it back.
 */
#include "corvabel_lib/service/aws_call_ledger.hpp"

#include <corvabel/aws_tracing/redaction.hpp>
#include <platform/base/random.hpp>

#include "corvabel_lib/host/events.hpp"

namespace corvabel_lib::service::aws_call_ledger {
namespace tracing = corvabel::aws_tracing;
namespace {

platform::base::UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::optional<platform::json::Value> redacted(std::optional<platform::json::Value> value) {
  if (!value) return std::nullopt;
  return tracing::redact_sensitive_json(std::move(*value));
}

// Failed and cancelled calls go out through the same failed event, so a listener has to read the
// record's phase to tell them apart.
std::expected<void, std::string> close_call(const host::AppHandle& app, const AwsCallRun& run, AwsCallPhase phase,
                                            std::optional<platform::json::Value> result_summary,
                                            std::optional<AwsError> error) {
  AwsCallRecord record = run.terminal_record(phase, std::move(result_summary), std::move(error));
  if (phase == AwsCallPhase::succeeded) return host::emit_aws_call_finished(app, std::move(record));
  return host::emit_aws_call_failed(app, std::move(record));
}

}  // namespace

AwsCallContext AwsCallContext::sso_oidc(std::string_view operation) {
  AwsCallContext context;
  context.operation = std::string(operation);
  context.service = AwsService::sso_oidc;
  return context;
}

// The with_ methods work only on rvalues and move the whole context out, so they chain on a
// temporary; a named context needs std::move and the result must be kept.
AwsCallContext AwsCallContext::with_region(std::optional<std::string> value) && {
  region = std::move(value);
  return std::move(*this);
}
AwsCallContext AwsCallContext::with_tab_id(std::optional<std::string> value) && {
  tab_id = std::move(value);
  return std::move(*this);
}
AwsCallContext AwsCallContext::with_flow_id(std::optional<std::string> value) && {
  flow_id = std::move(value);
  return std::move(*this);
}
AwsCallContext AwsCallContext::with_profile(std::optional<std::string> value) && {
  profile = std::move(value);
  return std::move(*this);
}
AwsCallContext AwsCallContext::with_resource(std::optional<std::string> value) && {
  resource = std::move(value);
  return std::move(*this);
}
// Only an absent value triggers a generated id; a present but empty string is kept as it is.
AwsCallContext AwsCallContext::with_flow_id_or_generated(std::optional<std::string> value) && {
  flow_id = value ? std::move(*value) : "aws-flow-" + platform::base::uuid_v4();
  return std::move(*this);
}
// Replaces all three ids with the scope's, so a tab or flow id set earlier in the chain is lost;
// set overrides after this call.
AwsCallContext AwsCallContext::with_scope(const AwsCallScope& scope) && {
  parent_id = scope.parent_id;
  flow_id = scope.flow_id;
  tab_id = scope.tab_id;
  return std::move(*this);
}
// Redaction happens here and start_aws_call moves the summary on unchanged, so request summaries
// should be set through this method.
AwsCallContext AwsCallContext::with_request_summary(std::optional<platform::json::Value> value) && {
  request_summary = redacted(std::move(value));
  return std::move(*this);
}

// Takes wall time for the finish stamp and steady time for the duration, so a system clock
// adjustment cannot distort duration_ms.
AwsCallRecord AwsCallRun::terminal_record(AwsCallPhase phase, std::optional<platform::json::Value> result_summary,
                                          std::optional<AwsError> error) const {
  const platform::base::UtcTime finished_at = utc_now();
  const auto now = std::chrono::steady_clock::now();
  return terminal_record_at(phase, std::move(result_summary), std::move(error), finished_at, now);
}

// Works on a copy, so the run stays unchanged and the closing record keeps the call_id, ids and
// request summary from the start.
AwsCallRecord AwsCallRun::terminal_record_at(AwsCallPhase phase, std::optional<platform::json::Value> result_summary,
                                             std::optional<AwsError> error, platform::base::UtcTime finished_at,
                                             std::chrono::steady_clock::time_point now) const {
  AwsCallRecord out = record;
  out.phase = phase;
  out.finished_at = finished_at;
  // Whole milliseconds, rounded down; a clock reading before the start
  // (impossible for a steady clock, possible for a caller's) counts as 0.
  const auto elapsed = now > started ? now - started : std::chrono::steady_clock::duration::zero();
  // The clamp above keeps the count from going negative, so the unsigned cast cannot wrap. An
  // elapsed 1,999,999 ns gives 1, and 999,999 ns gives 0.
  out.duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  out.error = std::move(error);
  out.result_summary = redacted(std::move(result_summary));
  return out;
}

// If the started event cannot be emitted, its error is returned and no run exists, leaving the
// caller nothing to close.
std::expected<AwsCallRun, std::string> start_aws_call(const host::AppHandle& app, AwsCallContext context) {
  AwsCallRecord record;
  record.started_at = utc_now();
  record.call_id = "aws-call-" + platform::base::uuid_v4();
  record.operation = std::move(context.operation);
  record.service = context.service;
  record.parent_id = std::move(context.parent_id);
  record.flow_id = std::move(context.flow_id);
  record.tab_id = std::move(context.tab_id);
  record.profile = std::move(context.profile);
  record.region = std::move(context.region);
  record.resource = std::move(context.resource);
  record.phase = AwsCallPhase::running;
  record.request_summary = std::move(context.request_summary);
  // The record is not moved here because the run returned below still needs it.
  if (auto emitted = host::emit_aws_call_started(app, record); !emitted) return std::unexpected(emitted.error());
  // Read after the emit: delivering the started event is not part of the duration.
  return AwsCallRun{std::move(record), std::chrono::steady_clock::now()};
}

std::expected<void, std::string> finish_aws_call(const host::AppHandle& app, AwsCallRun run,
                                                 std::optional<platform::json::Value> result_summary) {
  return close_call(app, run, AwsCallPhase::succeeded, std::move(result_summary), std::nullopt);
}

std::expected<void, std::string> fail_aws_call(const host::AppHandle& app, AwsCallRun run, AwsError error) {
  return close_call(app, run, AwsCallPhase::failed, std::nullopt, std::move(error));
}

std::expected<void, std::string> cancel_aws_call(const host::AppHandle& app, AwsCallRun run, AwsError error) {
  return close_call(app, run, AwsCallPhase::cancelled, std::nullopt, std::move(error));
}

// The message is passed to unknown_error and then also set as user_message, replacing whatever
// that call put there.
AwsError app_error(const AwsErrorContext& context, std::string_view message) {
  AwsError error = tracing::unknown_error(context, message);
  error.user_message = std::string(message);
  return error;
}

CancelUnfinishedCall::CancelUnfinishedCall(host::AppHandle app, std::optional<AwsCallRun> run) noexcept
    : app_(std::move(app)), run_(std::move(run)) {}

// Goes through take(), so a run already taken back produces no event here. The emit result is
// discarded because a destructor has no caller to return it to.
CancelUnfinishedCall::~CancelUnfinishedCall() {
  std::optional<AwsCallRun> run = take();
  if (!run) return;
  // A destructor must not throw: an emit that cannot even be built is dropped
  // like one the shell refused.
  try {
    AwsErrorContext context;
    context.service = run->record.service;
    context.operation = run->record.operation;
    context.profile = run->record.profile;
    context.region = run->record.region;
    context.resource = run->record.resource;
    AwsError error = tracing::cancelled_error(context, kStoppedBeforeAnswer);
    (void)close_call(app_, *run, AwsCallPhase::cancelled, std::nullopt, std::move(error));
  } catch (...) {}
}

// Overwrites a run already held without emitting anything for it, so take and close the earlier
// one first.
void CancelUnfinishedCall::put(AwsCallRun run) { run_ = std::move(run); }

// Moving from an optional leaves it engaged with a moved-from value. Without the reset, the
// destructor would still see a run and emit a second closing event.
std::optional<AwsCallRun> CancelUnfinishedCall::take() noexcept {
  std::optional<AwsCallRun> out = std::move(run_);
  run_.reset();
  return out;
}

}  // namespace corvabel_lib::service::aws_call_ledger
