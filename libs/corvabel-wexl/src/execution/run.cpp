/*
 * Carries a prepared request through validation and then runs its operations one at a time in
 * dependency order, collecting one outcome per operation in a RequestResult. Each operation is
 * resolved against the context built from inputs, variables and earlier results, then handed to
 * the executor, while a second task watches for cancellation or a deadline. Results of successful
 * operations go back into the context, so order matters for every later expression. The same
 * RequestResult holds the secret values and SQL texts that projection to JSON later uses for
 * redaction. Each return from a run goes through one finishing step that stamps the end time,
 * publishes the last progress and awaits the executor's own finish.
 */
#include "corvabel/wexl/execution/run.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <variant>

#include <platform/async/run_blocking.hpp>
#include <platform/async/select.hpp>
#include <platform/async/sleep.hpp>
#include <platform/base/rfc3339.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include <corvabel/aws_tracing/aws_error.hpp>
#include <corvabel/core/wexl/document/rules.hpp>
#include <corvabel/core/wexl/operation_kind.hpp>
#include <corvabel/core/wexl/resolved/resolve_operation.hpp>
#include <corvabel/core/wexl/resolved/validate_resolved.hpp>

namespace corvabel::wexl::execution {

namespace async = platform::async;
namespace json = platform::json;
namespace model = corvabel::core::wexl;
namespace expression = corvabel::core::wexl::expression;
namespace connection = aws_executor::connection;
using model::OperationKind;
using model::control::ExecutionSuccess;
using model::control::OperationPreparation;
using model::control::RunProgress;
using model::control::TimePoint;

// ---- Errors -------------------------------------------------------------------------

OperationError OperationError::from(const Diagnostic& diagnostic) {
  // The whole diagnostic is also kept as JSON in the details, made by writing it to text and
  // parsing that text. If the parse fails, the details stay empty and the code and message still
  // stand.
  OperationError error{diagnostic.code, diagnostic.message, std::nullopt, std::nullopt};
  std::string text;
  json::Writer writer(text);
  model::to_json(writer, diagnostic);
  if (auto parsed = json::parse(text)) error.details = std::move(*parsed);
  return error;
}

OperationError OperationError::from(const Termination& termination) {
  // No details are set here. Callers such as apply_failure put the details of the overtaken
  // failure into this error afterwards.
  return OperationError{std::string(termination.code()), std::string(termination.text()), std::nullopt, std::nullopt};
}

}  // namespace corvabel::wexl::execution

namespace corvabel::wexl::aws_executor {

ExecutionError ExecutionError::from(const core::wexl::Diagnostic& diagnostic) {
  // Unlike OperationError::from, this keeps just the code and message; the diagnostic is not
  // copied into the details.
  return ExecutionError{diagnostic.code, diagnostic.message, std::nullopt, std::nullopt};
}

execution::OperationError ExecutionError::operation_error() const {
  return execution::OperationError{code, message, aws_error, details};
}

}  // namespace corvabel::wexl::aws_executor

namespace corvabel::wexl::execution {

std::string_view to_text(RequestStatus status) noexcept {
  // There is no default label, so a compiler can warn when a new enumerator lacks a case. The
  // return after the switch covers a value outside the enumerators and reports it as failed, not
  // as success.
  switch (status) {
    case RequestStatus::success:
      return "success";
    case RequestStatus::partial:
      return "partial";
    case RequestStatus::failed:
      return "failed";
  }
  return "failed";
}

std::string_view to_text(OperationStatus status) noexcept {
  switch (status) {
    case OperationStatus::success:
      return "success";
    case OperationStatus::failed:
      return "failed";
    case OperationStatus::skipped:
      return "skipped";
  }
  return "failed";
}

// ---- Projection ---------------------------------------------------------------------

namespace {

json::Value aws_error_json(const aws_tracing::AwsError& error) {
  std::string text;
  json::Writer writer(text);
  aws_tracing::to_json(writer, error);
  // A flat record of texts and numbers: its text always parses.
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : json::Value();
}

json::Value operation_error_json(const OperationError& error) {
  json::Object object;
  object.add("code", error.code);
  object.add("message", error.message);
  // The two optional keys are left out when unset, so a reader has to test for their presence
  // instead of expecting null.
  if (error.aws_error) object.add("awsError", aws_error_json(*error.aws_error));
  if (error.details) object.add("details", *error.details);
  return json::Value(std::move(object));
}

// Built as values, not as text read back: a deeply nested result must not
// meet a parser's depth bound.
json::Value outcome_json(const OperationOutcome& outcome, bool typed, const std::vector<std::string>& secrets) {
  // Unset optional fields and empty lists produce no key at all. A skipped operation, for example,
  // shows its name, type, status and skipReason, but no startedAt or durationMs.
  json::Object object;
  object.add("name", outcome.name);
  object.add("type", outcome.type);
  object.add("status", std::string(to_text(outcome.status)));
  if (outcome.started_at) object.add("startedAt", *outcome.started_at);
  if (outcome.duration_ms) object.add("durationMs", json::Value(static_cast<unsigned long long>(*outcome.duration_ms)));
  if (outcome.destructive) object.add("destructive", json::Value(*outcome.destructive));
  if (outcome.endpoint) object.add("endpoint", *outcome.endpoint);
  if (!outcome.endpoint_uses.empty()) {
    json::Array uses;
    for (const EndpointUse& use : outcome.endpoint_uses) uses.push_back(model::control::to_value(use));
    object.add("endpointUses", json::Value(std::move(uses)));
  }
  if (outcome.skip_reason) object.add("skipReason", *outcome.skip_reason);
  if (outcome.error) object.add("error", operation_error_json(*outcome.error));
  if (!outcome.warnings.empty()) {
    json::Array warnings;
    for (const std::string& warning : outcome.warnings) warnings.push_back(json::Value(warning));
    object.add("warnings", json::Value(std::move(warnings)));
  }
  if (outcome.result) {
    // Redaction works on a copy because the outcome is const and keeps its original value. It runs
    // on the native value before conversion, so both the tagged and the lossy form are made from
    // redacted data.
    Value shown = *outcome.result;
    redact_native(shown, secrets);
    object.add("result", typed ? model::value::to_tagged_json(shown) : model::value::to_json_lossy(shown));
  }
  return json::Value(std::move(object));
}

}  // namespace

json::Value RequestResult::project(bool typed) const {
  json::Object object;
  object.add("version", version);
  object.add("request", request);
  object.add("status", std::string(to_text(status)));
  object.add("startedAt", started_at);
  object.add("finishedAt", finished_at);
  // The request's error is always written, as null when there is none, unlike the optional keys
  // inside each outcome.
  object.add("error", error ? operation_error_json(*error) : json::Value());
  json::Array shown;
  shown.reserve(outcomes.size());
  for (const OperationOutcome& outcome : outcomes) shown.push_back(outcome_json(outcome, typed, secret_values));
  object.add("outcomes", json::Value(std::move(shown)));
  json::Value out(std::move(object));
  // This pass comes last so that it covers the complete tree, including names, errors and warnings
  // that outcome_json copied in unredacted.
  sanitize_json(out, secret_values, sql_texts, false);
  return out;
}

// ---- Small functions ----------------------------------------------------------------

std::string timestamp() {
  // This is wall-clock time, kept as text with milliseconds. Durations are not computed from it;
  // run_operation measures them with the run's own clock.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return platform::base::format_rfc3339(now, platform::base::FractionDigits::millis);
}

std::optional<Duration> duration_field(const model::value::Map& fields, std::string_view key) {
  // A missing key, a value that is not an integer and a negative number all give no duration, and
  // the caller cannot tell them apart. Zero is accepted and gives a deadline of zero length; 1500
  // gives 1.5 seconds.
  auto found = fields.find(key);
  if (found == fields.end()) return std::nullopt;
  const std::int64_t* ms = found->second.if_integer();
  if (ms == nullptr || *ms < 0) return std::nullopt;
  // Beyond about 292 years in nanoseconds the deadline is as good as none.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  // The check has to come before the conversion, because multiplying a larger millisecond count by
  // 1,000,000 would overflow a signed 64-bit nanosecond count. The largest accepted value is
  // 9,223,372,036,854.
  if (*ms > limit) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(*ms));
}

std::optional<Duration> default_deadline(OperationKind kind) {
  // Used when the operation gives no usable timeoutMs. Table creation and deletion get 5 minutes,
  // Athena queries 10 and waiting for a DSQL job 30; the other kinds get no deadline of their own.
  switch (kind) {
    case OperationKind::dynamodb_create_table:
    case OperationKind::dynamodb_delete_table:
      return std::chrono::duration_cast<Duration>(std::chrono::seconds(300));
    case OperationKind::athena_query:
      return std::chrono::duration_cast<Duration>(std::chrono::seconds(600));
    case OperationKind::dsql_wait_for_job:
      return std::chrono::duration_cast<Duration>(std::chrono::seconds(1800));
    default:
      return std::nullopt;
  }
}

namespace {

std::string run_kind_text(OperationKind kind) { return std::string(model::to_string(kind)); }

}  // namespace

OperationOutcome skipped_outcome(const Operation& operation, std::string_view reason) {
  // The start time and duration stay unset because the operation never began.
  OperationOutcome outcome;
  outcome.name = std::string(operation.name());
  outcome.type = run_kind_text(operation.kind);
  outcome.status = OperationStatus::skipped;
  outcome.skip_reason = std::string(reason);
  return outcome;
}

std::optional<Value> unattempted_batch(const Operation& operation, const expression::Roots& context) {
  // Counts the entries of one list without running anything. An absent key counts as 0, but a
  // field that does not resolve, or resolves to something other than a list, gives no count, and
  // then no record is built at all.
  const auto entries = [&](std::string_view key) -> std::optional<std::size_t> {
    auto found = operation.fields.find(key);
    if (found == operation.fields.end()) return 0;
    auto resolved = expression::resolve(found->second, context);
    if (!resolved || resolved->if_list() == nullptr) return std::nullopt;
    return resolved->if_list()->size();
  };
  const std::optional<std::size_t> puts = entries("puts");
  const std::optional<std::size_t> deletes = entries("deletes");
  if (!puts || !deletes) return std::nullopt;
  model::value::List outcomes;
  outcomes.reserve(*puts + *deletes);
  // The batch writer's own ledger shape, so a run shows one shape whether
  // or not the writer got to start.
  const auto never_submitted = [&](std::string_view kind, std::size_t index) {
    // The index is the position within its own list, not within the combined ledger. With 2 puts
    // and 1 delete the entries are put 0, put 1 and delete 0.
    model::value::Map write;
    write.emplace("kind", Value::string(std::string(kind)));
    write.emplace("index", Value::integer(static_cast<std::int64_t>(index)));
    write.emplace("state", Value::string("skipped"));
    write.emplace("reason", Value::string("The write was never submitted."));
    outcomes.push_back(Value::native_map(std::move(write)));
  };
  for (std::size_t i = 0; i < *puts; ++i) never_submitted("put", i);
  for (std::size_t i = 0; i < *deletes; ++i) never_submitted("delete", i);
  model::value::Map record;
  record.emplace("putCount", Value::integer(0));
  record.emplace("deleteCount", Value::integer(0));
  // Nothing was sent, so both success counts are 0 and every entry is unprocessed: 2 puts and 1
  // delete give 3, matching the length of writeOutcomes.
  record.emplace("unprocessedCount", Value::integer(static_cast<std::int64_t>(*puts + *deletes)));
  record.emplace("writeOutcomes", Value::list(std::move(outcomes)));
  record.emplace("requestId", Value::string("unknown"));
  return Value::native_map(std::move(record));
}

void apply_failure(OperationOutcome& outcome, ExecutionFailure failure, const std::optional<Termination>& termination) {
  OperationError error = failure.error.operation_error();
  // When both happened, the earlier one names the error, and a tie goes to the termination. With a
  // deadline at 10.0 s and a failure at 10.2 s the failure is taken as a consequence, so the
  // outcome shows the termination's code and message and keeps only the failure's details.
  if (termination && termination->at <= failure.failed_at) {
    OperationError ended = OperationError::from(*termination);
    ended.details = std::move(error.details);
    error = std::move(ended);
  }
  outcome.error = std::move(error);
  // The partial result is stored even though the operation failed. The end of run_operation
  // decides whether it stays there or moves into the error's details.
  outcome.result = std::move(failure.result);
  outcome.warnings = std::move(failure.warnings);
}

void publish_progress(const RunControl& control, const RequestResult& result, RunPhase phase, std::uint64_t total,
                      const Operation* current, std::string_view started_at, std::optional<std::string> endpoint,
                      std::vector<EndpointUse> endpoint_uses) {
  RunProgress progress;
  progress.phase = phase;
  progress.request_started_at = result.started_at;
  progress.total = total;
  // Counts every recorded outcome, skipped ones included, so an operation has to be appended to
  // the outcomes before its completion is published.
  progress.completed = result.outcomes.size();
  if (current != nullptr) {
    const std::string_view name = current->name();
    // The name is hidden only when it equals a secret value as a whole; a name that merely
    // contains one is published as it is.
    const bool secret =
        std::find(result.secret_values.begin(), result.secret_values.end(), name) != result.secret_values.end();
    progress.current_operation = secret ? std::string(kRedacted) : std::string(name);
    progress.current_kind = run_kind_text(current->kind);
    progress.operation_started_at = std::string(started_at);
  }
  progress.current_endpoint = std::move(endpoint);
  progress.current_endpoint_uses = std::move(endpoint_uses);
  control.publish_progress(std::move(progress));
}

// ---- One operation ------------------------------------------------------------------

namespace {

// What the operation task answers.
struct Answer {
  // The value not_executed covers two exits of operation_task: a termination before preparation,
  // with no preparation stored, and one between preparation and execution, with the preparation
  // present.
  enum class Kind : std::uint8_t { not_executed, preparation_failed, succeeded, failed };
  Kind kind = Kind::not_executed;
  std::optional<OperationPreparation> preparation;  // its endpoint already redacted
  std::optional<ExecutionSuccess> success;
  std::optional<ExecutionFailure> failure;
};

// Everything one operation needs from its run, borrowed for its length.
struct OperationScope {
  // The references point into the coroutine frame of run or to its arguments. The result in
  // particular must not be moved while an operation is still using this scope.
  RunExecutor& executor;
  const RunControl& control;
  const RequestResult& result;
  std::uint64_t total;
};

async::Task<Answer> operation_task(OperationScope scope, const Operation& written, const Operation& resolved,
                                   const OperationControl& control, std::string started_at,
                                   std::vector<EndpointUse> uses) {
  Answer answer;
  // A termination that has already come keeps even the preparation call from being made. The check
  // is repeated after preparation, since that call may have waited for a long time.
  if (control.termination()) co_return answer;
  auto preparing = scope.executor.prepare_operation(resolved, control);
  std::expected<OperationPreparation, ExecutionFailure> prepared = co_await std::move(preparing);
  if (!prepared) {
    answer.kind = Answer::Kind::preparation_failed;
    answer.failure = std::move(prepared.error());
    co_return answer;
  }
  // Redaction happens before the endpoint is stored, because the same text goes both to progress
  // and to the outcome.
  if (prepared->endpoint) prepared->endpoint = redact_text(*prepared->endpoint, scope.result.secret_values);
  answer.preparation = std::move(*prepared);
  // The written operation is published, not the resolved one, so progress carries the same name as
  // the earlier updates for this operation.
  publish_progress(scope.control, scope.result, RunPhase::running, scope.total, &written, started_at,
                   answer.preparation->endpoint, std::move(uses));
  if (control.termination()) co_return answer;
  auto executing = scope.executor.execute(resolved, control);
  std::expected<ExecutionSuccess, ExecutionFailure> executed = co_await std::move(executing);
  if (executed) {
    answer.kind = Answer::Kind::succeeded;
    answer.success = std::move(*executed);
  } else {
    answer.kind = Answer::Kind::failed;
    answer.failure = std::move(executed.error());
  }
  co_return answer;
}

// Waits for the operation's termination, records it, then gives the task
// its grace period; completing means the grace expired.
async::Task<void> termination_then_grace(OperationControl control, std::shared_ptr<async::Clock> clock,
                                         std::optional<Termination>* recorded) {
  // The control is taken by value, so this task holds its own copy. The recorded pointer, however,
  // refers to a local of run_operation, which outlives the race that polls this task.
  auto ended = control.cancelled();
  const Termination termination = co_await std::move(ended);
  *recorded = termination;
  async::Sleep grace(clock, clock->now() + kTerminationGrace);
  co_await grace;
}

void from_preparation(OperationOutcome& outcome, const Answer& answer) {
  // Nothing was prepared when the task stopped early, and the values computed from the resolved
  // operation then stay in the outcome. Otherwise each value that the preparation supplies
  // replaces the earlier one.
  if (!answer.preparation) return;
  if (answer.preparation->may_replace_item) outcome.destructive = *answer.preparation->may_replace_item;
  if (answer.preparation->endpoint) outcome.endpoint = answer.preparation->endpoint;
}

// The partial result under "progress" in the error's details.
void attach_progress(OperationError& error, const Value& partial) {
  json::Value progress = model::value::to_tagged_json(partial);
  // The result is always an object. Absent details become an object holding just progress, an
  // existing object gains the key, and any other value, such as a plain text, moves under
  // "service" beside "progress".
  if (!error.details) {
    json::Object object;
    object.add("progress", std::move(progress));
    error.details = json::Value(std::move(object));
  } else if (json::Object* object = error.details->if_object()) {
    object->set("progress", std::move(progress));
  } else {
    json::Object wrapped;
    wrapped.add("service", std::move(*error.details));
    wrapped.add("progress", std::move(progress));
    error.details = json::Value(std::move(wrapped));
  }
}

std::uint64_t elapsed_ms(TimePoint from, TimePoint to) {
  // The guard also avoids turning a negative difference into a huge unsigned number. Fractions are
  // cut off, so 1.9 ms is reported as 1.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

async::Task<OperationOutcome> run_operation(OperationScope scope, const Operation& operation, const Document& document,
                                            const expression::Roots& context, const ProfileEndpoints& endpoints,
                                            RequestResult& result) {
  const RunControl& run = scope.control;
  // Two clocks are read on purpose: the run's clock for measuring the duration, the system clock
  // for the start time that is shown.
  const TimePoint started = run.now();
  const std::string started_at = timestamp();
  publish_progress(run, result, RunPhase::running, scope.total, &operation, started_at);

  // The deadline is read from the written operation, before expressions are resolved, so a
  // timeoutMs that is still an expression and not an integer falls back to the default for the
  // kind.
  std::optional<Duration> deadline = duration_field(operation.fields, "timeoutMs");
  if (!deadline) deadline = default_deadline(operation.kind);
  const OperationControl control = run.start_operation(deadline);
  if (operation.kind == OperationKind::dynamodb_batch_write) {
    // Registered before anything can be refused or cancelled, so that a batch write which never
    // reaches the executor still has a ledger to show. It is picked up through
    // last_diagnostic_result at the end.
    if (auto record = unattempted_batch(operation, context)) control.diagnostic_result(std::move(*record));
  }

  OperationOutcome outcome;
  outcome.name = std::string(operation.name());
  outcome.type = run_kind_text(operation.kind);
  outcome.started_at = started_at;
  // The outcome starts as failed, and only a success without a termination changes that. Paths
  // that merely set an error or return early therefore need not touch the status.
  outcome.status = OperationStatus::failed;

  std::optional<Diagnostic> refused;
  auto resolved = model::resolved::resolve_operation(operation, document.defaults, context);
  if (!resolved) {
    refused = std::move(resolved.error());
  } else {
    if (resolved->kind == OperationKind::dynamodb_export) {
      auto target = resolved->fields.find("target");
      if (target != resolved->fields.end()) {
        // An export to S3 is refused here, before general validation, so this specific message is
        // the one reported.
        auto kind = target_kind(target->second);
        if (kind && *kind == "s3") refused = unsupported_export(*resolved);
      }
    }
    if (!refused) {
      std::vector<Diagnostic> found = model::resolved::validate_resolved(*resolved);
      // Only the first finding is reported, since an outcome holds a single error.
      if (!found.empty()) refused = std::move(found.front());
    }
  }

  if (refused) {
    const std::optional<Termination> ended = control.termination();
    // If the operation was cancelled or ran out of time while it was being resolved, that is
    // reported in place of the refusal.
    outcome.error = ended ? OperationError::from(*ended) : OperationError::from(*refused);
  } else {
    outcome.destructive = classification(*resolved);
    std::vector<std::string> texts = sql_texts(*resolved);
    // The texts pile up over the whole run, because RequestResult::project needs those of every
    // operation when it sanitizes the final JSON.
    std::move(texts.begin(), texts.end(), std::back_inserter(result.sql_texts));

    std::vector<EndpointUse> uses;
    if (auto use = operation_endpoint_use(*resolved, resolved->fields, context, endpoints)) {
      uses.push_back(std::move(*use));
    }
    if (resolved->kind == OperationKind::dynamodb_import) {
      if (auto use = import_source_endpoint_use(*resolved, resolved->fields, context, endpoints)) {
        // An import whose source and destination give the same endpoint use lists it once.
        if (std::find(uses.begin(), uses.end(), *use) == uses.end()) uses.push_back(std::move(*use));
      }
    }
    // Has to run before the uses are copied into the outcome, published as progress and moved into
    // the task; each of those takes the text as it stands here.
    sanitize_endpoint_uses(uses, result.secret_values);
    for (const EndpointUse& use : uses) {
      if (use.role == "operation") {
        outcome.endpoint = use.endpoint;
        break;
      }
    }
    outcome.endpoint_uses = uses;
    publish_progress(run, result, RunPhase::running, scope.total, &operation, started_at, outcome.endpoint, uses);

    // The task is polled only here: it answers, or the termination comes and
    // the task gets its grace period; past it the task is dropped, which
    // abandons the executor's work at its current wait.
    std::optional<Termination> recorded;
    auto task = operation_task(scope, operation, *resolved, control, started_at, std::move(uses));
    auto grace = termination_then_grace(control, run.clock(), &recorded);
    // The operation is the first alternative, so index 0 means that it answered, possibly within
    // the grace period, and index 1 means that the grace period ran out.
    auto race = async::select(std::move(task), std::move(grace));
    std::variant<Answer, std::monostate> picked = co_await std::move(race);

    if (picked.index() == 1) {
      const std::optional<Termination> now = control.termination();
      // The dropped task gives no answer, so the endpoint and the destructive flag keep the values
      // set before the race. A partial result can now come only from what was reported through the
      // control.
      if (now) outcome.error = OperationError::from(*now);
    } else {
      Answer& answer = std::get<0>(picked);
      // The recorded value is set only once the grace task has seen the termination. Asking the
      // control as well covers one that arrived just as the operation answered.
      const std::optional<Termination> termination = recorded ? recorded : control.termination();
      switch (answer.kind) {
        case Answer::Kind::preparation_failed:
          apply_failure(outcome, std::move(*answer.failure), termination);
          break;
        case Answer::Kind::not_executed:
          from_preparation(outcome, answer);
          if (termination) outcome.error = OperationError::from(*termination);
          break;
        case Answer::Kind::succeeded:
          from_preparation(outcome, answer);
          outcome.warnings = std::move(answer.success->warnings);
          outcome.result = std::move(answer.success->result);
          // Work that completes during the grace period still counts as failed, but its data is
          // kept: the JSON goes into the error's details, and the result is treated below as a
          // partial one.
          if (termination) {
            OperationError error = OperationError::from(*termination);
            error.details = std::move(answer.success->json);
            outcome.error = std::move(error);
          } else {
            outcome.status = OperationStatus::success;
          }
          break;
        case Answer::Kind::failed:
          from_preparation(outcome, answer);
          apply_failure(outcome, std::move(*answer.failure), termination);
          break;
      }
    }
  }

  // Catches a termination that arrived after the answer was examined, so even an outcome just
  // marked as success can turn into a failure. An error that is already set is left alone.
  if (const std::optional<Termination> ended = control.termination(); ended && !outcome.error) {
    outcome.error = OperationError::from(*ended);
    outcome.status = OperationStatus::failed;
  }
  if (outcome.status == OperationStatus::failed) {
    // A result returned by the executor is preferred over the last one reported through the
    // control.
    std::optional<Value> partial = outcome.result ? std::move(outcome.result) : control.last_diagnostic_result();
    // Moving from an optional leaves it engaged with a moved-from value, so it has to be reset or
    // project would show that leftover as a result.
    outcome.result.reset();
    if (operation.kind == OperationKind::dynamodb_batch_write) {
      // A batch write keeps its ledger as the result even on failure, so the state of the single
      // writes stays readable there. The other kinds move their partial value under "progress" in
      // the error.
      outcome.result = std::move(partial);
    } else if (partial && outcome.error) {
      attach_progress(*outcome.error, *partial);
    }
  }
  outcome.duration_ms = elapsed_ms(started, run.now());
  co_return outcome;
}

// ---- The run ------------------------------------------------------------------------

using Validation = std::expected<Document, std::vector<Diagnostic>>;

// The whole-document check on a blocking worker; none when the worker ended
// without an answer. The worker owns what it reads, so an overtaken one may
// finish after the run has gone.
async::Task<std::optional<Validation>> validate_on_worker(std::shared_ptr<const Invocation> invocation) {
  // The lambda holds its own shared pointer, which keeps the invocation alive even when the
  // awaiting task is dropped first. An exception becomes an empty answer, which run reports as a
  // validation that could not complete.
  auto work = async::run_blocking([invocation]() -> std::optional<Validation> {
    try {
      return validate_invocation(*invocation);
    } catch (...) {
      return std::nullopt;
    }
  });
  std::optional<Validation> answer = co_await std::move(work);
  co_return answer;
}

bool coin_flip() {
  // Each thread has its own engine, so drawing needs no lock. Only the lowest bit is used.
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1U) != 0;
}

// The validation raced against the run's end; either side may win a tie.
async::Task<std::variant<std::optional<Validation>, Termination>> validate_or_end(
    std::shared_ptr<const Invocation> invocation, RunControl control) {
  // Both branches start the same two tasks and differ only in the order given to select, where
  // position can matter if both are ready. The answer is put back into one layout: index 0 is the
  // validation, index 1 the termination.
  if (coin_flip()) {
    auto worker = validate_on_worker(std::move(invocation));
    auto ended = control.cancelled();
    auto race = async::select(std::move(worker), std::move(ended));
    auto picked = co_await std::move(race);
    if (picked.index() == 0) co_return std::move(std::get<0>(picked));
    co_return std::get<1>(picked);
  }
  auto ended = control.cancelled();
  auto worker = validate_on_worker(std::move(invocation));
  auto race = async::select(std::move(ended), std::move(worker));
  auto picked = co_await std::move(race);
  if (picked.index() == 1) co_return std::move(std::get<1>(picked));
  co_return std::get<0>(picked);
}

std::string effective_on_error(const Operation& operation, const Document& document) {
  // The operation's own setting wins, then the document's execution block, then "continue". With
  // "stop" on the document and "ignore" on the operation, the result is "ignore".
  if (auto own = operation.string("onError")) return std::string(*own);
  auto found = document.execution.find("onError");
  if (found != document.execution.end() && found->second.if_string() != nullptr) return *found->second.if_string();
  return "continue";
}

// What is remembered of an operation under its name once it is over, so that the operations
// depending on it can decide whether to run.
struct Finished {
  OperationStatus status = OperationStatus::success;
  std::string on_error;
  std::string skip_reason;
};

async::Task<RequestResult> finish(RunExecutor& executor, RequestResult result, const RunControl& control,
                                  std::uint64_t total) {
  // The end time is set before progress is published and before the executor finishes, so the time
  // spent in finish_run is not part of the reported run.
  result.finished_at = timestamp();
  publish_progress(control, result, RunPhase::finished, total);
  auto finishing = executor.finish_run();
  co_await std::move(finishing);
  co_return result;
}

async::Task<RequestResult> fail_run(RunExecutor& executor, RequestResult result, const RunControl& control,
                                    std::uint64_t total, OperationError error) {
  // Used only before the operation loop starts, so a result that leaves this way has no outcomes.
  result.status = RequestStatus::failed;
  result.error = std::move(error);
  auto finishing = finish(executor, std::move(result), control, total);
  co_return co_await std::move(finishing);
}

}  // namespace

async::Task<RequestResult> run(RunExecutor& executor, const PreparedRequest& prepared, RunControl control) {
  RequestResult result;
  result.started_at = timestamp();
  // The document from preparation is provisional and may be absent. It supplies the timeout, name,
  // version and total until validation delivers the document that is actually executed.
  const Document* preparation = prepared.document ? &*prepared.document : nullptr;
  // The request's time limit starts before validation, so a slow validation uses it up as well.
  control.start_request(preparation ? duration_field(preparation->execution, "timeoutMs") : std::nullopt);
  result.version = preparation ? model::minimum_version(*preparation) : std::string("1.0");
  result.request = preparation ? preparation->name : std::string();
  // Has to be collected before any operation starts, because progress, endpoints and the final
  // projection all redact against this list.
  result.secret_values = secret_values(prepared.invocation.inputs);
  std::uint64_t total = preparation ? preparation->operations.size() : 0;
  publish_progress(control, result, RunPhase::validating, total);

  // Validation gets its own copy because the worker may still be reading it after this run has
  // ended and the caller's request is gone.
  auto invocation = std::make_shared<const Invocation>(prepared.invocation);
  auto validating = validate_or_end(invocation, control);
  std::variant<std::optional<Validation>, Termination> validated = co_await std::move(validating);

  // Three layers are unpacked in turn: the run ended first, the worker gave no answer, or
  // validation returned findings. Only the first finding is reported, and an empty list of
  // findings still fails the run with a general message.
  std::optional<Diagnostic> refused;
  if (validated.index() == 1) {
    const Termination& ended = std::get<1>(validated);
    refused = Diagnostic(ended.code(), ended.text());
  } else if (!std::get<0>(validated)) {
    refused = Diagnostic(model::codes::schema, "Document validation could not complete.");
  } else if (!*std::get<0>(validated)) {
    const std::vector<Diagnostic>& found = std::get<0>(validated)->error();
    refused =
        found.empty() ? Diagnostic(model::codes::schema, "Document validation could not complete.") : found.front();
  }
  if (refused) {
    auto failing = fail_run(executor, std::move(result), control, total, OperationError::from(*refused));
    co_return co_await std::move(failing);
  }
  // The two dereferences rely on the checks above: the outer one needs an answer from the worker,
  // the inner one a valid document. Operations are borrowed from this local for the rest of the
  // run.
  const Document document = std::move(**std::get<0>(validated));
  result.request = document.name;
  result.version = model::minimum_version(document);

  // Checked for the whole document before anything executes, so one DSQL operation, even a
  // disabled one, fails the run without leaving earlier operations half done.
  if (!executor.runs_dsql()) {
    for (const Operation& operation : document.operations) {
      if (!connection::is_dsql_kind(operation.kind)) continue;
      const Diagnostic unsupported = Diagnostic(model::codes::unsupported_operation,
                                                run_kind_text(operation.kind) + " is not supported by this runner")
                                         .with_operation(std::string(operation.name()));
      auto failing = fail_run(executor, std::move(result), control, total, OperationError::from(unsupported));
      co_return co_await std::move(failing);
    }
  }

  // Validation accepted the dependencies, so a failure here is an internal
  // fault; it ends the run like a validation that could not complete.
  auto order = model::document::execution_order(document);
  if (!order) {
    const Diagnostic internal(model::codes::schema, "Document validation could not complete.");
    auto failing = fail_run(executor, std::move(result), control, total, OperationError::from(internal));
    co_return co_await std::move(failing);
  }
  total = order->size();

  expression::Roots context = execution::context(prepared.invocation);
  // A variable replaces a context entry of the same name, and an operation's result may later
  // replace the variable in turn.
  for (const auto& [name, value] : document.variables) context.insert_or_assign(name, value);
  std::map<std::string, Finished, std::less<>> finished;
  bool stopped = false;
  const OperationScope scope{executor, control, result, total};

  for (std::size_t position : *order) {
    const Operation& operation = document.operations[position];
    const std::string on_error = effective_on_error(operation, document);
    // Checked before each operation. The loop is not left, so every remaining operation still gets
    // a skipped outcome with the reason "stopped".
    if (const std::optional<Termination> ended = control.termination()) {
      result.error = OperationError::from(*ended);
      result.status = RequestStatus::failed;
      stopped = true;
    }
    std::optional<std::string> reason;
    // The first matching reason wins: a disabled operation in a stopped run is reported as
    // "stopped", not as "disabled".
    if (stopped) {
      reason = "stopped";
    } else if (!operation.enabled()) {
      reason = "disabled";
    } else {
      for (std::string_view dependency : operation.dependencies()) {
        auto found = finished.find(dependency);
        if (found == finished.end()) continue;
        // It is the failed dependency's own onError that counts, not that of the operation waiting
        // for it. If A fails with "ignore", B still runs; with "continue", B is skipped.
        if (found->second.status == OperationStatus::failed && found->second.on_error != "ignore") {
          reason = "dependency-failed";
          break;
        }
        // A skipped dependency blocks whatever its onError says, even if it was merely disabled.
        // The skip passes down the chain: with A disabled, B is skipped, and so is a C that
        // depends on B.
        if (found->second.status == OperationStatus::skipped) {
          reason = "dependency-skipped";
          break;
        }
      }
    }
    const std::string name(operation.name());
    if (reason) {
      result.outcomes.push_back(skipped_outcome(operation, *reason));
      finished.insert_or_assign(name, Finished{OperationStatus::skipped, on_error, *reason});
      publish_progress(control, result, RunPhase::running, total);
      continue;
    }

    auto running = run_operation(scope, operation, document, context, prepared.invocation.profile_endpoints, result);
    OperationOutcome outcome = co_await std::move(running);
    // Only "stop" ends the run here. Under "continue" or "ignore" the failure stays in its
    // outcome, and the request can still end as partial.
    if (outcome.status == OperationStatus::failed && on_error == "stop") {
      stopped = true;
      result.status = RequestStatus::failed;
      result.error = outcome.error;
    } else if (outcome.status == OperationStatus::success && outcome.result) {
      // Results are published under the normalized name, and only for successes, so the ledger of
      // a failed batch write is not visible to later expressions.
      const std::string key = model::normalize_operation_name(operation.name());
      // The input is still replaced; the warning merely makes it visible that later expressions
      // under this name read the operation's result.
      if (prepared.invocation.inputs.contains(key)) {
        outcome.warnings.push_back("WEXL_ROOT_SHADOWED: operation result replaces external input '" + key + "'.");
      }
      context.insert_or_assign(key, *outcome.result);
    }
    // Recorded before the outcome is moved into the result, because its status is still read here.
    finished.insert_or_assign(name, Finished{outcome.status, on_error, std::string()});
    result.outcomes.push_back(std::move(outcome));
    publish_progress(control, result, RunPhase::running, total);
  }

  // The check at the top of the loop cannot see a termination that comes during the last
  // operation. It also replaces an error left by a "stop" failure.
  if (const std::optional<Termination> ended = control.termination()) {
    result.status = RequestStatus::failed;
    result.error = OperationError::from(*ended);
  }
  if (result.status != RequestStatus::failed) {
    // Disabled operations do not count against the request. One success and one disabled operation
    // give success; one success and one failure under "ignore" give partial.
    const bool partial = std::any_of(result.outcomes.begin(), result.outcomes.end(), [](const OperationOutcome& o) {
      return o.status != OperationStatus::success &&
             !(o.status == OperationStatus::skipped && o.skip_reason && *o.skip_reason == "disabled");
    });
    result.status = partial ? RequestStatus::partial : RequestStatus::success;
  }
  auto finishing = finish(executor, std::move(result), control, total);
  co_return co_await std::move(finishing);
}

}  // namespace corvabel::wexl::execution
