/*
 * Turns the events of a WEXL run's AWS calls into start, success and failure records for the host
 * app, hiding secrets in the details they carry. handle() opens an entry per call id on a running
 * event and closes it on the outcome, while release() closes whatever is left as cancelled and
 * stops new entries; both work on open_ and released_ under mutex_. A skipped operation has no
 * call to follow, so skipped() emits one complete record from a context that skipped_contexts()
 * derived from the document beforehand.
 */
#include "corvabel_lib/commands/wexl_activity.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include <platform/base/random.hpp>

#include <corvabel/aws_tracing/redaction.hpp>
#include <corvabel/core/wexl/dsql/cluster_arn.hpp>
#include <corvabel/core/wexl/operation.hpp>
#include <corvabel/core/wexl/operation_kind.hpp>

#include "corvabel_lib/host/events.hpp"

namespace corvabel_lib::commands::wexl_activity {

namespace json = platform::json;
namespace tracing = corvabel::aws_tracing;
namespace model = corvabel::core::wexl;
using tracing::AwsCallPhase;
using tracing::AwsCallRecord;
using tracing::AwsFailureKind;
using tracing::AwsService;

namespace {

constexpr std::string_view kActivityRedacted = "[REDACTED]";
constexpr std::string_view kActivityStopped = "The call was still running when the run ended.";

std::optional<std::string> redacted_field(const Activity& activity, const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return activity.redact(*value);
}

platform::base::UtcTime activity_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

Activity::Activity(host::AppHandle app, AwsCallScope scope, const std::vector<std::string>& secrets,
                   OperationKinds kinds)
    : app_(std::move(app)), scope_(std::move(scope)), secrets_(secrets), kinds_(std::move(kinds)) {}

// After an explicit release() open_ is already empty, so this second pass emits nothing.
Activity::~Activity() { release(); }

// The callback owns a shared_ptr, so the Activity lives as long as any copy of the sink and its
// destructor cannot be relied on to close calls at a given moment.
WexlAwsEventSink Activity::observer(std::shared_ptr<Activity> activity) {
  return std::make_shared<const std::function<void(WexlAwsEvent)>>(
      [activity = std::move(activity)](WexlAwsEvent event) { activity->handle(std::move(event)); });
}

// The view points into kinds_ or at a literal, so it must not outlive the Activity.
std::string_view Activity::kind_of(std::string_view operation) const {
  auto found = kinds_.find(std::string(operation));
  return found == kinds_.end() ? std::string_view("unknown") : std::string_view(found->second);
}

std::string Activity::redact(std::string_view text) const {
  std::string out(text);
  secrets_.hide(out);
  const std::size_t scheme = out.find("s3://");
  if (scheme != std::string::npos) {
    const std::size_t slash = out.find('/', scheme + 5);
    if (slash != std::string::npos) {
      out.resize(slash);
      out += "/";
      out += kActivityRedacted;
    }
  }
  return out;
}

// Builds a new message from the service label, the operation and the redacted code, so the
// incoming message texts are never shown. For operation "Query" and code "Throttled" it ends in
// "Query did not complete successfully (Throttled)."; without a code the parentheses are left out.
AwsError Activity::safe_error(AwsError error) const {
  // A peer names its own code, and one that echoes the request puts it
  // there: the code is shown redacted, and so is the sentence naming it.
  error.aws_error_code = redacted_field(*this, error.aws_error_code);
  const std::string suffix = error.aws_error_code ? " (" + *error.aws_error_code + ")" : std::string();
  const std::string_view phrase =
      error.failure_kind == AwsFailureKind::skipped ? "was skipped" : "did not complete successfully";
  std::string message = std::string(tracing::label(error.service)) + " " + error.operation + " " +
                        std::string(phrase) + suffix + ".";
  error.user_message = message;
  error.message = std::move(message);
  error.profile = redacted_field(*this, error.profile);
  error.region = redacted_field(*this, error.region);
  error.resource = redacted_field(*this, error.resource);
  error.aws_request_id = redacted_field(*this, error.aws_request_id);
  // These two are dropped whole instead of being redacted like the fields above.
  error.error_chain.reset();
  error.raw.reset();
  return error;
}

// Used by handle() and skipped(), so both produce the same summary shape; skipReason appears only
// when a reason is passed. Absent profile, region and resource stay unset.
AwsCallContext Activity::context(const AwsErrorContext& event_context, std::string_view request_operation,
                                 std::string_view kind, std::optional<std::string_view> skip_reason) const {
  json::Object summary;
  summary.add("requestOperation", redact(request_operation));
  summary.add("operationType", std::string(kind));
  if (skip_reason) summary.add("skipReason", std::string(*skip_reason));
  AwsCallContext context = AwsCallContext(event_context.operation, event_context.service).with_scope(scope_);
  if (event_context.profile) context = std::move(context).with_profile(redact(*event_context.profile));
  if (event_context.region) context = std::move(context).with_region(redact(*event_context.region));
  if (event_context.resource) context = std::move(context).with_resource(redact(*event_context.resource));
  return std::move(context).with_request_summary(json::Value(std::move(summary)));
}

// The lock is held until the record has been emitted, so release() cannot run between finding a
// call and closing it, and an opened call gets a single terminal record.
void Activity::handle(WexlAwsEvent event) {
  std::lock_guard lock(mutex_);
  if (event.phase == AwsCallPhase::running) {
    // A call started after release() would have nobody left to close it, and a repeated running
    // event must not replace the entry already open for that id.
    if (released_ || open_.contains(event.call_id)) return;
    AwsCallContext context = this->context(event.context, event.wexl_operation, kind_of(event.wexl_operation), {});
    auto started = service::aws_call_ledger::start_aws_call(app_, std::move(context));
    // If no run was started nothing is stored, and the later outcome for this id is ignored below.
    // The event's context is kept because release() needs it to build the cancelled error.
    if (started) open_.emplace(event.call_id, OpenCall{std::move(*started), std::move(event.context)});
    return;
  }
  auto found = open_.find(event.call_id);
  // Covers ids that were never opened, already had their outcome, or were closed by release().
  if (found == open_.end()) return;
  OpenCall call = std::move(found->second);
  open_.erase(found);
  if (event.phase == AwsCallPhase::succeeded) {
    json::Object summary;
    // Both keys are present in each success summary, with null where the event has no value.
    summary.add("awsRequestId",
                             event.aws_request_id ? json::Value(redact(*event.aws_request_id)) : json::Value());
    summary.add("httpStatus",
                             event.http_status ? json::Value(static_cast<unsigned>(*event.http_status)) : json::Value());
    (void)host::emit_aws_call_finished(
        app_, call.run.terminal_record(AwsCallPhase::succeeded, json::Value(std::move(summary)), std::nullopt));
    return;
  }
  // Every phase other than running and succeeded ends here and is reported as failed.
  AwsError error = event.error ? std::move(*event.error)
                               : tracing::unknown_error(event.context, "The call ended without an outcome.");
  // The event's own id and status win over those in the error. They are set before safe_error()
  // runs, so the request id is redacted too.
  if (event.aws_request_id) error.aws_request_id = event.aws_request_id;
  if (event.http_status) error.http_status = event.http_status;
  (void)host::emit_aws_call_failed(
      app_, call.run.terminal_record(AwsCallPhase::failed, std::nullopt, safe_error(std::move(error))));
}

// Setting released_ under the same lock as the loop means no call can be opened once the closing
// has begun.
void Activity::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  for (auto& [id, call] : open_) {
    AwsError error = safe_error(tracing::cancelled_error(call.context, kActivityStopped));
    (void)host::emit_aws_call_failed(app_, call.run.terminal_record(AwsCallPhase::failed, std::nullopt, error));
  }
  open_.clear();
}

// Does not touch open_ or released_, so it needs no lock and no earlier running event. The record
// goes out through the failure event, with the phase telling it apart.
void Activity::skipped(std::string_view operation, std::string_view kind, const AwsErrorContext& context,
                       std::string_view reason) const {
  AwsCallContext call = this->context(context, operation, kind, reason);
  AwsCallRecord record;
  record.call_id = "aws-call-" + platform::base::uuid_v4();
  record.parent_id = call.parent_id;
  record.flow_id = call.flow_id;
  record.tab_id = call.tab_id;
  record.service = call.service;
  record.operation = call.operation;
  record.profile = call.profile;
  record.region = call.region;
  record.resource = call.resource;
  record.request_summary = call.request_summary;
  record.phase = AwsCallPhase::skipped;
  // One clock reading serves as start and finish, which agrees with the duration of 0.
  record.started_at = activity_now();
  record.finished_at = record.started_at;
  record.duration_ms = 0;
  record.error = safe_error(tracing::skipped_error(context, std::string(reason)));
  (void)host::emit_aws_call_failed(app_, std::move(record));
}

// Covers every operation, since which ones will be skipped is not known before the run. The result
// is keyed by operation name.
SkippedContexts skipped_contexts(const model::Document& document, const model::expression::Roots& roots) {
  SkippedContexts out;
  for (const model::Operation& operation : document.operations) {
    // The operation's own field wins over the document default; null means neither has the key.
    // The pointer refers into the document.
    auto raw = [&](std::string_view key) -> const model::value::Value* {
      if (auto found = operation.fields.find(key); found != operation.fields.end()) return &found->second;
      if (auto found = document.defaults.find(key); found != document.defaults.end()) return &found->second;
      return nullptr;
    };
    // Gives nullopt for a missing key, an expression that does not resolve, and a result that is
    // not a string, so a region resolving to a number counts as absent.
    auto lookup = [&](std::string_view key) -> std::optional<std::string> {
      const model::value::Value* value = raw(key);
      if (value == nullptr) return std::nullopt;
      auto resolved = model::expression::resolve(*value, roots);
      if (!resolved) return std::nullopt;
      const std::string* text = resolved->if_string();
      return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
    };

    AwsErrorContext context;
    const std::string_view kind = model::to_string(operation.kind);
    context.operation = std::string(kind);
    // "default" is used only when no profileName is written at all. One that is written but does
    // not resolve stays unset, so the record does not name a wrong profile.
    context.profile = raw("profileName") == nullptr ? std::optional<std::string>("default") : lookup("profileName");
    const std::string_view space = model::operation_namespace(operation.kind);
    if (space == "dynamodb") {
      context.service = AwsService::dynamodb;
      std::optional<std::string> arn = lookup("tableArn");
      // With at least three colons the loop below cannot run into npos.
      if (arn && std::ranges::count(*arn, ':') >= 3) {
        std::size_t third = 0;
        // For "arn:aws:dynamodb:eu-west-1:1:table/t" the colons found are at 3, 7 and 16, the
        // fourth is at 26, and the region is the 9 characters from 17, "eu-west-1".
        for (int seen = 0; seen < 3; ++seen) third = arn->find(':', seen == 0 ? 0 : third + 1);
        const std::size_t fourth = arn->find(':', third + 1);
        context.region = arn->substr(third + 1, fourth == std::string::npos ? std::string::npos : fourth - third - 1);
      } else {
        context.region = lookup("region");
      }
      context.resource = arn ? arn : lookup("tableName");
    } else if (space == "dsql") {
      context.service = AwsService::dsql;
      std::optional<std::string> arn = lookup("clusterArn");
      std::optional<std::string> region;
      if (arn) {
        // An ARN that does not parse, or has an empty region, leaves region unset so that the
        // region field is used instead.
        if (auto parsed = model::dsql::ClusterArn::parse(*arn); parsed && !parsed->region.empty()) {
          region = std::string(parsed->region);
        }
      }
      context.region = region ? region : lookup("region");
      context.resource = arn;
    } else {
      // Every namespace other than dynamodb and dsql is recorded as Athena.
      context.service = AwsService::athena;
      context.region = lookup("region");
      context.resource = lookup("tableName");
    }
    // If two operations share a name, the later one replaces the earlier.
    out.insert_or_assign(std::string(operation.name()), std::move(context));
  }
  return out;
}

}  // namespace corvabel_lib::commands::wexl_activity
