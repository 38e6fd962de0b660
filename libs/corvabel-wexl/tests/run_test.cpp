// The run loop with a scripted executor on a manual clock: skips and onError,
// deadlines and the grace period, the records a run produces and the
// phases it publishes.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <platform/async/manual_clock.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/wexl/execution/run.hpp"

namespace {

namespace async = platform::async;
namespace json = platform::json;
namespace model = corvabel::core::wexl;
using namespace corvabel::wexl::execution;
using model::control::ExecutionSuccess;
using model::control::OperationPreparation;
using model::control::RunProgress;
using std::chrono::seconds;

// What the scripted executor does when asked to execute an operation. succeed and fail answer at
// once, hang waits on a notification that nothing sends, and answer_at_end holds its success back
// until the operation's control has ended, which makes a success that comes too late.
enum class Act { succeed, fail, hang, answer_at_end };

// Answers each operation by its name's script; succeeds by default.
class ScriptedExecutor final : public RunExecutor {
 public:
  // Keyed by operation name; a name without an entry succeeds. The transparent comparator lets
  // find() take a name that is not a std::string.
  std::map<std::string, Act, std::less<>> acts;
  bool dsql = false;
  // These records are plain members without a lock, so tests read them after the run has been
  // joined.
  std::vector<std::string> executed;
  // One snapshot for each execute call, taken on entry, so index 1 belongs to the second operation
  // executed.
  std::vector<RunProgress> seen_at_execute;
  int finished = 0;

  bool runs_dsql() const override { return dsql; }

  // Preparation succeeds for any operation, so a scripted failure or hang can come from execute
  // alone.
  async::Task<std::expected<OperationPreparation, ExecutionFailure>> prepare_operation(
      const Operation& /*operation*/, const OperationControl& /*control*/) override {
    co_return OperationPreparation{};
  }

  async::Task<std::expected<ExecutionSuccess, ExecutionFailure>> execute(const Operation& operation,
                                                                         const OperationControl& control) override {
    executed.emplace_back(operation.name());
    seen_at_execute.push_back(control.run_control().progress());
    auto found = acts.find(operation.name());
    const Act act = found == acts.end() ? Act::succeed : found->second;
    // Built before the script is consulted, so a prompt success and a late one carry the same
    // value, {"ok": true}.
    ExecutionSuccess success;
    success.result = Value::map({{"ok", Value::boolean(true)}});
    if (act == Act::fail) {
      // The failure carries its own instant because the run weighs it against the instant of a
      // termination when it picks the error to report.
      co_return std::unexpected(ExecutionFailure::at_instant(
          ExecutionError{"WEXL_AWS", "It failed.", std::nullopt, std::nullopt}, control.now()));
    }
    // This wait does not watch the control, so a deadline or cancel does not wake it. The run has
    // to give up on it after the grace period.
    if (act == Act::hang) {
      auto never = never_.notified();
      co_await std::move(never);
    }
    // Wakes as soon as the control ends, so the answer arrives inside the grace period without
    // moving the clock any further.
    if (act == Act::answer_at_end) {
      auto ended = control.cancelled();
      co_await std::move(ended);
    }
    co_return success;
  }

  async::Task<void> finish_run() override {
    ++finished;
    co_return;
  }

 private:
  async::Notify never_;
};

// Runtime and control share one manual clock, so deadlines and grace periods pass when a test
// advances it and not with real time. The clock is declared first because the other two members
// are initialised from it.
struct Harness {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .clock = clock}};
  RunControl control{clock};
};

constexpr std::string_view kTable = "arn:aws:dynamodb:us-east-1:123456789012:table/t";

// Puts the required header in front of the body. The header has to come first: once a table such
// as [execution] is open, a key below it belongs to that table.
PreparedRequest prepared_document(const std::string& body, Inputs inputs = {}) {
  Invocation invocation;
  invocation.source = "version = \"1.0\"\nname = \"t\"\n" + body;
  invocation.inputs = std::move(inputs);
  return prepare(std::move(invocation));
}

// A describeTable operation with the given extra lines.
std::string describe(std::string_view name, std::string_view extra = "") {
  // The leading newline lets calls be joined with + in any order. The extra lines end up inside
  // this operation's table, so they must be keys and not a new table header.
  return "\n[[dynamodb.describeTable]]\nname = \"" + std::string(name) + "\"\ntableArn = \"" + std::string(kTable) +
         "\"\n" + std::string(extra);
}

// The executor and the document are borrowed through pointers and must outlive the task. The
// control is taken by value and moved into the run.
async::Task<RequestResult> run_task(ScriptedExecutor* executor, const PreparedRequest* prepared, RunControl control) {
  auto running = run(*executor, *prepared, std::move(control));
  co_return co_await std::move(running);
}

// Turns the handle of a spawned task into a task that block_on can take. The result is
// dereferenced without a check, so use it for tasks that end normally.
template <class T>
async::Task<T> join(async::JoinHandle<T> handle) {
  std::expected<T, async::Error> result = co_await handle;
  co_return std::move(*result);
}

// Blocks the calling thread until the run is over, so it suits scripts that finish without the
// clock moving. A hanging script needs spawn, advance and join instead.
RequestResult run_now(Harness& h, ScriptedExecutor& executor, const PreparedRequest& prepared) {
  return h.runtime.block_on(run_task(&executor, &prepared, h.control)).value();
}

// Condenses a result to one line, such as "failed A:failed B:skipped(stopped) error=WEXL_AWS". The
// trailing error is the request's own; an operation's error does not appear, so "partial A:failed"
// means the request has none.
std::string summary(const RequestResult& result) {
  std::string out(to_text(result.status));
  for (const OperationOutcome& outcome : result.outcomes) {
    out += " " + outcome.name + ":" + std::string(to_text(outcome.status));
    if (outcome.skip_reason) out += "(" + *outcome.skip_reason + ")";
  }
  if (result.error) out += " error=" + result.error->code;
  return out;
}

std::string text(const json::Value& value) {
  std::string out;
  json::Writer(out).value(value);
  return out;
}

TEST(RunLoop, OnErrorPoliciesAndTheirDependents) {
  struct Case {
    std::string body;
    std::string want;
  };
  // With continue, A's failure skips B as dependency-failed, C behind the skipped B gets
  // dependency-skipped, and the independent D runs. With ignore, B runs although A failed, yet the
  // request is still partial. With stop, later operations are skipped as stopped, even C, which is
  // disabled as well, and A's error becomes the request's. An operation's own onError wins over
  // the one in [execution]. A disabled operation alone leaves the request a success; a dependent
  // skipped because of it makes it partial.
  const std::vector<Case> cases = {
      {describe("A", "onError = \"continue\"\n") + describe("B", "dependsOn = \"A\"\n") +
           describe("C", "dependsOn = \"B\"\n") + describe("D"),
       "partial A:failed B:skipped(dependency-failed) C:skipped(dependency-skipped) D:success"},
      {describe("A", "onError = \"ignore\"\n") + describe("B", "dependsOn = \"A\"\n"), "partial A:failed B:success"},
      {describe("A", "onError = \"stop\"\n") + describe("B") + describe("C", "enabled = false\n"),
       "failed A:failed B:skipped(stopped) C:skipped(stopped) error=WEXL_AWS"},
      {"[execution]\nonError = \"stop\"\n" + describe("A") + describe("B"),
       "failed A:failed B:skipped(stopped) error=WEXL_AWS"},
      {"[execution]\nonError = \"stop\"\n" + describe("A", "onError = \"continue\"\n") + describe("B"),
       "partial A:failed B:success"},
      {describe("X", "enabled = false\n") + describe("Y", "dependsOn = \"X\"\n") + describe("Z"),
       "partial X:skipped(disabled) Y:skipped(dependency-skipped) Z:success"},
      {describe("X", "enabled = false\n") + describe("Z"), "success X:skipped(disabled) Z:success"},
  };
  for (const Case& c : cases) {
    // A new harness for each case, because the phase in the control and the counter in the
    // executor would carry over.
    Harness h;
    ScriptedExecutor executor;
    executor.acts["A"] = Act::fail;
    const PreparedRequest prepared = prepared_document(c.body);
    ASSERT_TRUE(prepared.diagnostics.empty()) << c.body;
    const RequestResult result = run_now(h, executor, prepared);
    EXPECT_EQ(summary(result), c.want) << c.body;
    // The executor is told once that the run is over, also when a failure stopped it early.
    EXPECT_EQ(executor.finished, 1);
    EXPECT_EQ(h.control.progress().phase, RunPhase::finished);
  }
}

TEST(RunLoop, ProjectionKeysAndRedaction) {
  Harness h;
  ScriptedExecutor executor;
  Inputs inputs;
  // The flag marks the input's value as one to hide. Redaction goes by value: the input is called
  // "token", yet the same text under the key "secret" is replaced below.
  inputs.emplace("token", InputValue{Value::string("ok"), true});
  const PreparedRequest prepared = prepared_document(describe("A") + describe("B", "enabled = false\n"), inputs);
  ASSERT_TRUE(prepared.diagnostics.empty());
  RequestResult result = run_now(h, executor, prepared);
  // The scripted answer holds no text, so the result is swapped after the run for one that repeats
  // the input's value.
  result.outcomes[0].result = Value::map({{"secret", Value::string("ok")}});
  // A duration of zero must still appear as durationMs in the key list below.
  result.outcomes[0].duration_ms = 0;
  const json::Value projected = result.to_tagged_json();
  EXPECT_EQ(text(projected["error"]), "null");
  const json::Value& first = projected["outcomes"][0];
  std::vector<std::string> keys;
  for (const json::Member& member : *first.if_object()) keys.push_back(member.key);
  // Compares the order of the keys as well as their presence. An absent warning, skip reason or
  // error adds no key here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "type", "status", "startedAt", "durationMs", "destructive", "result"}));
  EXPECT_EQ(text(first["result"]), R"({"type":"map","value":{"secret":{"type":"string","value":"[REDACTED]"}}})");
  EXPECT_EQ(text(projected["outcomes"][1]),
            R"({"name":"B","type":"dynamodb.describeTable","status":"skipped","skipReason":"disabled"})");
  // The record keeps the value; only the projection hides it.
  EXPECT_EQ(*result.outcomes[0].result->if_map()->at("secret").if_string(), "ok");
}

TEST(RunLoop, ProjectionKeepsADeeplyNestedResult) {
  RequestResult result;
  OperationOutcome outcome;
  outcome.name = "Deep";
  outcome.type = "dynamodb.get";
  outcome.status = OperationStatus::success;
  Value nested = Value::string("leaf");
  // Wraps the leaf in 100 lists. The tagged form gives each value an object of its own, so the
  // JSON nests deeper still.
  for (int level = 0; level < 100; ++level) nested = Value::list({nested});
  outcome.result = nested;
  result.outcomes.push_back(outcome);
  const json::Value projected = result.to_tagged_json();
  ASSERT_TRUE(projected.is_object());
  EXPECT_EQ(projected["outcomes"][0]["result"]["type"].if_string() != nullptr, true);
}

// First would be able to run, but the document is refused as a whole: nothing is executed and the
// summary lists no outcomes.
TEST(RunLoop, UnsupportedDsqlStopsBeforeAnythingRuns) {
  Harness h;
  ScriptedExecutor executor;
  const PreparedRequest prepared = prepared_document(
      describe("First") +
      "\n[[dsql.query]]\nname = \"Users\"\nclusterArn = "
      "\"arn:aws:dsql:eu-west-1:123456789012:cluster/abcdefghijklmnopqrstuvwxyz\"\ndatabaseRole = \"admin\"\nsql = "
      "\"SELECT 1\"\n");
  ASSERT_TRUE(prepared.diagnostics.empty());
  const RequestResult result = run_now(h, executor, prepared);
  EXPECT_EQ(summary(result), "failed error=WEXL_UNSUPPORTED_OPERATION");
  EXPECT_EQ(result.error->message, "dsql.query is not supported by this runner");
  // The prepared document says version 1.0, so this value is not copied from it.
  EXPECT_EQ(result.version, "1.1");
  EXPECT_TRUE(executor.executed.empty());
  // The executor is closed down even though nothing was executed.
  EXPECT_EQ(executor.finished, 1);
}

TEST(RunLoop, ResultShadowingAnInputWarnsAndReplacesIt) {
  Harness h;
  ScriptedExecutor executor;
  Inputs inputs;
  // The operation is "Lookup" and the input "lookup": they collide although the first letter
  // differs in case. The warning sits on the operation's outcome and leaves the status a success.
  inputs.emplace("lookup", InputValue{Value::string("input"), false});
  const PreparedRequest prepared = prepared_document(describe("Lookup") + describe("Next"), inputs);
  ASSERT_TRUE(prepared.diagnostics.empty());
  const RequestResult result = run_now(h, executor, prepared);
  EXPECT_EQ(summary(result), "success Lookup:success Next:success");
  EXPECT_EQ(result.outcomes[0].warnings,
            std::vector<std::string>{"WEXL_ROOT_SHADOWED: operation result replaces external input 'lookup'."});
}

TEST(RunLoop, PhasesAndProgressAroundTheExecutor) {
  Harness h;
  ScriptedExecutor executor;
  const PreparedRequest prepared = prepared_document(describe("A") + describe("B"));
  ASSERT_TRUE(prepared.diagnostics.empty());
  // Subscribed on the harness's control while the run gets a copy, so this also shows that copies
  // share their progress.
  auto receiver = h.control.subscribe_progress();
  const RequestResult result = run_now(h, executor, prepared);
  EXPECT_EQ(result.status, RequestStatus::success);
  // At execute the snapshot names the operation, after its preparation.
  ASSERT_EQ(executor.seen_at_execute.size(), 2U);
  EXPECT_EQ(executor.seen_at_execute[1].phase, RunPhase::running);
  EXPECT_EQ(executor.seen_at_execute[1].current_operation, std::optional<std::string>("B"));
  // B is the second of two operations: A is already counted and B is not yet.
  EXPECT_EQ(executor.seen_at_execute[1].completed, 1U);
  EXPECT_EQ(executor.seen_at_execute[1].total, 2U);
  const RunProgress last = receiver.borrow();
  EXPECT_EQ(last.phase, RunPhase::finished);
  EXPECT_EQ(last.completed, 2U);
  EXPECT_FALSE(last.current_operation.has_value());
}

TEST(RunLoop, CreateTableEndsAtItsDefaultDeadlineWithoutARunDeadline) {
  Harness h;
  ScriptedExecutor executor;
  executor.acts["Create"] = Act::hang;
  // The document sets neither timeoutMs nor an execution deadline, so the limit must come from the
  // operation's kind.
  const PreparedRequest prepared =
      prepared_document("\n[[dynamodb.createTable]]\nname = \"Create\"\ntableArn = \"" + std::string(kTable) +
                        "\"\npartitionKey = { name = \"pk\", type = \"S\" }\n");
  ASSERT_TRUE(prepared.diagnostics.empty());
  auto running = h.runtime.spawn(run_task(&executor, &prepared, h.control));
  // Waits until the run has set its deadline timer. Advancing earlier could move the clock before
  // the operation starts, and its deadline would shift with it.
  ASSERT_TRUE(h.clock->wait_for_timers(1));
  // One second short of the 300-second default, so the run must still be waiting.
  h.clock->advance(seconds(299));
  EXPECT_FALSE(running.is_finished());
  h.clock->advance(seconds(1));
  // The executor does not answer: after the grace period it is abandoned.
  ASSERT_TRUE(h.clock->wait_for_timers(1));
  h.clock->advance(kTerminationGrace);
  const RequestResult result = h.runtime.block_on(join(std::move(running))).value();
  EXPECT_EQ(summary(result), "partial Create:failed");
  EXPECT_EQ(result.outcomes[0].error->code, "WEXL_TIMEOUT");
  EXPECT_EQ(result.outcomes[0].error->message, "The deadline expired.");
  // 299 s and 1 s up to the deadline plus the 2 s of grace: the duration runs until the executor
  // is abandoned.
  EXPECT_EQ(result.outcomes[0].duration_ms, std::optional<std::uint64_t>(302000));
}

TEST(RunLoop, SuccessInsideTheGraceAfterADeadlineIsATimeout) {
  for (const bool batch : {false, true}) {
    Harness h;
    ScriptedExecutor executor;
    executor.acts["Op"] = Act::answer_at_end;
    // Both variants get a 500 ms deadline, and the same late success is then reported in different
    // places.
    const std::string body =
        batch ? "\n[[dynamodb.batchWrite]]\nname = \"Op\"\ntableArn = \"" + std::string(kTable) +
                    "\"\nputs = [{ pk = \"a\" }, { pk = \"b\" }]\ndeletes = [{ pk = \"c\" }]\ntimeoutMs = 500\n"
              : describe("Op", "timeoutMs = 500\n");
    const PreparedRequest prepared = prepared_document(body);
    ASSERT_TRUE(prepared.diagnostics.empty());
    auto running = h.runtime.spawn(run_task(&executor, &prepared, h.control));
    ASSERT_TRUE(h.clock->wait_for_timers(1));
    // Reaching the deadline is enough here; the executor answers by itself once its control ends.
    h.clock->advance(std::chrono::milliseconds(500));
    const RequestResult result = h.runtime.block_on(join(std::move(running))).value();
    ASSERT_EQ(result.outcomes.size(), 1U);
    const OperationOutcome& outcome = result.outcomes[0];
    EXPECT_EQ(outcome.status, OperationStatus::failed);
    EXPECT_EQ(outcome.error->code, "WEXL_TIMEOUT");
    const std::string success = R"({"type":"map","value":{"ok":{"type":"bool","value":true}}})";
    // A late batch answer stays in the outcome's result, next to the timeout. For other operations
    // the result is empty and the answer moves to "progress" in the error's details.
    if (batch) {
      ASSERT_TRUE(outcome.result.has_value());
      EXPECT_EQ(model::value::to_tagged_json_text(*outcome.result), success);
      EXPECT_FALSE(outcome.error->details.has_value());
    } else {
      EXPECT_FALSE(outcome.result.has_value());
      EXPECT_EQ(text(*outcome.error->details), "{\"progress\":" + success + "}");
    }
  }
}

TEST(RunLoop, BatchWriteEndedBeforeAnyWriteReportsEveryWriteUnsubmitted) {
  Harness h;
  ScriptedExecutor executor;
  executor.acts["Op"] = Act::hang;
  const PreparedRequest prepared =
      prepared_document("\n[[dynamodb.batchWrite]]\nname = \"Op\"\ntableArn = \"" + std::string(kTable) +
                        "\"\nputs = [{ pk = \"a\" }, { pk = \"b\" }]\ndeletes = [{ pk = \"c\" }]\ntimeoutMs = 500\n");
  ASSERT_TRUE(prepared.diagnostics.empty());
  auto running = h.runtime.spawn(run_task(&executor, &prepared, h.control));
  ASSERT_TRUE(h.clock->wait_for_timers(1));
  h.clock->advance(std::chrono::milliseconds(500));
  // This second timer is the grace period; the deadline's timer has already fired.
  ASSERT_TRUE(h.clock->wait_for_timers(1));
  h.clock->advance(kTerminationGrace);
  const RequestResult result = h.runtime.block_on(join(std::move(running))).value();
  ASSERT_EQ(result.outcomes.size(), 1U);
  const OperationOutcome& outcome = result.outcomes[0];
  EXPECT_EQ(outcome.error->code, "WEXL_TIMEOUT");
  // The executor returned nothing, so this result is made from the document: 2 puts and 1 delete
  // give unprocessedCount 3. The index starts again at 0 for the deletes.
  ASSERT_TRUE(outcome.result.has_value());
  // The batch writer's own ledger shape.
  EXPECT_EQ(text(model::value::to_json_lossy(*outcome.result)),
            R"({"deleteCount":0,"putCount":0,"requestId":"unknown","unprocessedCount":3,"writeOutcomes":[)"
            R"({"index":0,"kind":"put","reason":"The write was never submitted.","state":"skipped"},)"
            R"({"index":1,"kind":"put","reason":"The write was never submitted.","state":"skipped"},)"
            R"({"index":0,"kind":"delete","reason":"The write was never submitted.","state":"skipped"}]})");

  // Works on a copy of the operation. With "puts" a map instead of a list the writes cannot be
  // listed, and no ledger is made.
  model::Operation operation = prepared.document->operations[0];
  operation.fields.insert_or_assign("puts", Value::map({}));
  EXPECT_FALSE(unattempted_batch(operation, {}).has_value());
}

TEST(RunLoop, FailureBeforeOrAfterTheTerminationDecidesTheError) {
  const auto at = std::chrono::steady_clock::time_point{} + seconds(10);
  const Termination cancelled{at, model::control::TerminationReason::cancelled, false};
  // The failure lies 1 ms after, exactly at, or 1 ms before the cancel at 10 s. A tie counts for
  // the cancel; only the earlier failure keeps its own code.
  for (const auto& [offset, want] :
       std::vector<std::pair<int, std::string>>{{1, "WEXL_CANCELLED"}, {0, "WEXL_CANCELLED"}, {-1, "WEXL_AWS"}}) {
    OperationOutcome outcome;
    json::Object details;
    details.add("why", "it");
    ExecutionFailure failure = ExecutionFailure::at_instant(
        ExecutionError{"WEXL_AWS", "It failed.", std::nullopt, json::Value(std::move(details))},
        at + std::chrono::milliseconds(offset));
    apply_failure(outcome, std::move(failure), cancelled);
    EXPECT_EQ(outcome.error->code, want) << offset;
    // The failure's details are kept whichever code is reported.
    EXPECT_EQ(text(*outcome.error->details), R"({"why":"it"})");
  }
}

TEST(RunLoop, DurationFieldsAndDefaultDeadlines) {
  model::value::Map fields;
  // Zero is a valid duration. A negative number, a text that looks like a number and a missing
  // field all give no duration.
  fields.emplace("a", Value::integer(0));
  fields.emplace("b", Value::integer(-5));
  fields.emplace("c", Value::string("5"));
  EXPECT_EQ(duration_field(fields, "a"), std::optional<Duration>(Duration::zero()));
  EXPECT_FALSE(duration_field(fields, "b").has_value());
  EXPECT_FALSE(duration_field(fields, "c").has_value());
  EXPECT_FALSE(duration_field(fields, "missing").has_value());
  EXPECT_EQ(default_deadline(model::OperationKind::athena_query), std::optional<Duration>(seconds(600)));
  EXPECT_FALSE(default_deadline(model::OperationKind::dynamodb_get).has_value());
  const std::string now = timestamp();
  // Nineteen characters for date and time down to the second, a dot, three digits of fraction and
  // the Z make 24, which puts the dot at index 19.
  ASSERT_EQ(now.size(), 24U);
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
