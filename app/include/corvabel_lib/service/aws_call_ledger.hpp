#pragma once

// The AWS call ledger: every AWS request made for the user is announced to
// the front end when it starts ("aws-call-started") and closed exactly once,
// as succeeded ("aws-call-finished"), failed or cancelled ("aws-call-failed").
// The ledger keeps no list: a started call lives only as the AwsCallRun its
// caller holds until it closes the call.
//
// One call, in order:
//   auto context = AwsCallContext{"ListTables", AwsService::dynamodb}
//                      .with_profile(profile).with_region(region).with_flow_id(flow_id);
//   auto run = start_aws_call(app, std::move(context));  // failed emit: call AWS anyway, unrecorded
//   CancelUnfinishedCall guard(app, run ? std::optional(std::move(*run)) : std::nullopt);
//   auto reply = co_await client.list_tables(...);        // a dropped task closes it as cancelled
//   if (auto started = guard.take()) {
//     if (reply) finish_aws_call(app, std::move(*started), summary);
//     else fail_aws_call(app, std::move(*started), aws_error);
//   }

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <corvabel/aws_tracing/aws_call_record.hpp>
#include <corvabel/aws_tracing/aws_error.hpp>
#include <corvabel/aws_tracing/error_context.hpp>
#include <platform/json/value.hpp>

#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::service::aws_call_ledger {

using corvabel::aws_tracing::AwsCallPhase;
using corvabel::aws_tracing::AwsCallRecord;
using corvabel::aws_tracing::AwsError;
using corvabel::aws_tracing::AwsErrorContext;
using corvabel::aws_tracing::AwsService;

inline constexpr std::string_view kStoppedBeforeAnswer = "The call was stopped before it answered.";

// The ids a long-lived service stamps on each of its calls.
struct AwsCallScope {
  std::optional<std::string> parent_id;
  std::optional<std::string> flow_id;
  std::optional<std::string> tab_id;
};

// What a caller knows of one call before it starts.
struct AwsCallContext {
  AwsCallContext() = default;
  AwsCallContext(std::string operation_name, AwsService called_service)
      : operation(std::move(operation_name)), service(called_service) {}

  std::string operation;
  AwsService service = AwsService::unknown;
  std::optional<std::string> parent_id;
  std::optional<std::string> flow_id;
  std::optional<std::string> tab_id;
  std::optional<std::string> profile;
  std::optional<std::string> region;
  std::optional<std::string> resource;
  std::optional<platform::json::Value> request_summary;  // always redacted

  // A context of the SSO OIDC service for `operation`.
  [[nodiscard]] static AwsCallContext sso_oidc(std::string_view operation);

  // Each sets its field; none clears it.
  [[nodiscard]] AwsCallContext with_region(std::optional<std::string> value) &&;
  [[nodiscard]] AwsCallContext with_tab_id(std::optional<std::string> value) &&;
  [[nodiscard]] AwsCallContext with_flow_id(std::optional<std::string> value) &&;
  [[nodiscard]] AwsCallContext with_profile(std::optional<std::string> value) &&;
  [[nodiscard]] AwsCallContext with_resource(std::optional<std::string> value) &&;
  // The given flow id (an empty one included), or "aws-flow-" and a new UUID.
  [[nodiscard]] AwsCallContext with_flow_id_or_generated(std::optional<std::string> value) &&;
  // Parent, flow and tab ids copied from the scope; its absent ids clear them.
  [[nodiscard]] AwsCallContext with_scope(const AwsCallScope& scope) &&;
  // Stores the summary after redact_sensitive_json.
  [[nodiscard]] AwsCallContext with_request_summary(std::optional<platform::json::Value> value) &&;
};

// A started call, owned by the task that made it; consumed by exactly one of
// finish_aws_call, fail_aws_call, cancel_aws_call or the guard.
struct AwsCallRun {
  AwsCallRecord record;                           // as announced
  std::chrono::steady_clock::time_point started;  // after the started event left

  AwsCallRun(AwsCallRecord announced, std::chrono::steady_clock::time_point started_at) noexcept
      : record(std::move(announced)), started(started_at) {}
  // Move-only, so a call cannot be closed twice.
  AwsCallRun(AwsCallRun&&) noexcept = default;
  AwsCallRun& operator=(AwsCallRun&&) noexcept = default;
  AwsCallRun(const AwsCallRun&) = delete;
  AwsCallRun& operator=(const AwsCallRun&) = delete;

  // The closing record, now; emits nothing. The result summary is redacted.
  [[nodiscard]] AwsCallRecord terminal_record(AwsCallPhase phase, std::optional<platform::json::Value> result_summary,
                                              std::optional<AwsError> error) const;
  // The same at given clock readings (for callers that read the clocks themselves).
  [[nodiscard]] AwsCallRecord terminal_record_at(AwsCallPhase phase,
                                                 std::optional<platform::json::Value> result_summary,
                                                 std::optional<AwsError> error, platform::base::UtcTime finished_at,
                                                 std::chrono::steady_clock::time_point now) const;
};

// Announces the call: "aws-call-" and a new UUID as its id, phase running,
// the context's fields. The failure is the shell's text; there is then no run.
[[nodiscard]] std::expected<AwsCallRun, std::string> start_aws_call(const host::AppHandle& app, AwsCallContext context);
// Close the call; the run is consumed either way, and a failed emit comes
// back as its text (callers need not act on it).
std::expected<void, std::string> finish_aws_call(const host::AppHandle& app, AwsCallRun run,
                                                 std::optional<platform::json::Value> result_summary);
std::expected<void, std::string> fail_aws_call(const host::AppHandle& app, AwsCallRun run, AwsError error);
std::expected<void, std::string> cancel_aws_call(const host::AppHandle& app, AwsCallRun run, AwsError error);

// A failure in the caller's own words: kind unknown, no error code, and the
// message itself as the user message.
[[nodiscard]] AwsError app_error(const AwsErrorContext& context, std::string_view message);

// Holds a run while its request is awaited; destroyed still holding it (the
// task was dropped, the job cancelled), it closes the call as cancelled with
// "The call was stopped before it answered." and ignores the emit's result.
class CancelUnfinishedCall {
 public:
  CancelUnfinishedCall(host::AppHandle app, std::optional<AwsCallRun> run) noexcept;
  CancelUnfinishedCall(const CancelUnfinishedCall&) = delete;
  CancelUnfinishedCall& operator=(const CancelUnfinishedCall&) = delete;
  ~CancelUnfinishedCall();

  void put(AwsCallRun run);
  // The run, leaving the guard empty.
  [[nodiscard]] std::optional<AwsCallRun> take() noexcept;

 private:
  host::AppHandle app_;
  std::optional<AwsCallRun> run_;
};

}  // namespace corvabel_lib::service::aws_call_ledger
