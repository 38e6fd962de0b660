/*
 * Tests the Athena operation handler: reading fields, submitting and polling a query, collecting
 * pages, stopping on cancellation or a deadline, building result values and redacting errors. The
 * end-to-end tests fill a ScriptedApi inside a Harness, call start, then finish or
 * finish_stepping, and compare the outcome with the log of API calls. The handler runs as a task
 * on worker threads under a manual clock, so finish suits runs that end without a timer firing and
 * finish_stepping suits those that wait. Scripts must be filled before start, because the task may
 * read them at once. The other tests call the field readers, row collector, value builders and
 * redaction functions directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/athena/execute.hpp"

namespace corvabel::athena::execute {
namespace {

namespace async = platform::async;
using core::wexl::OperationKind;
using core::wexl::control::RunControl;
using core::wexl::value::List;
using core::wexl::value::Map;
using std::chrono::milliseconds;
using std::chrono::seconds;

// An AthenaApi that answers from a script, on the runtime's clock, and
// records every call it received (a call is received when first awaited).
class ScriptedApi final : public AthenaApi {
 public:
  // StartQueryExecution answers after this long.
  async::Duration submit_after{0};
  // GetQueryExecution answers these states in turn, then the last forever.
  mutable std::deque<std::string> states{"SUCCEEDED"};
  // Sent with each poll answer whatever the state is, so a test sets it only when the reason
  // matters.
  std::optional<std::string> state_reason{};
  // Starts empty, and get_results takes the front element, so a test whose query reaches the
  // results must supply at least one page.
  mutable std::deque<model::ResultPage> pages{};
  // Called inside GetQueryResults just before it answers.
  std::function<void()> on_results{};
  // Needs at least one page before a database listing starts, for the same reason as pages.
  mutable std::deque<model::Page<model::Database>> database_pages{};

  // Returns a copy made under the lock, so the caller can walk through it while a worker thread
  // may still be recording.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Counts by prefix: "stop" matches a stop of whatever id, while "stop q-1" also checks the id.
  // It takes no lock of its own, because calls() locks the mutex and a std::mutex must not be
  // locked twice by one thread.
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const std::string& call : calls())
      if (call.starts_with(prefix)) ++n;
    return n;
  }

  model::Call<model::Submission> start_query(QueryRequest request) const override {
    // Recorded before the delay, so a submission that is cancelled while still pending appears in
    // the log all the same.
    record("start " + request.sql);
    // A zero delay creates no timer, so the answer comes without the clock moving. A positive
    // delay leaves a timer pending, which a test can wait for before it cancels.
    if (submit_after > async::Duration::zero()) {
      async::Sleep answer = async::sleep(submit_after);
      co_await answer;
    }
    co_return model::Submission{"q-1", "r-start"};
  }
  model::Call<model::QueryExecution> get_query_execution(std::string id) const override {
    record("poll " + id);
    model::QueryExecution execution;
    {
      // record has already released the mutex, so it can be taken again here. The inner block
      // frees it before the coroutine returns its answer.
      std::lock_guard lock(mutex_);
      execution.state = states.front();
      // The last state is kept, so front() stays valid and a script of only "RUNNING" describes a
      // query that never ends by itself.
      if (states.size() > 1) states.pop_front();
    }
    execution.state_change_reason = state_reason;
    // Upper case on purpose for the checks: the result value is expected to carry "dml".
    execution.statement_type = "DML";
    co_return execution;
  }
  model::Call<std::monostate> stop_query(std::string id) const override {
    record("stop " + id);
    co_return std::monostate{};
  }
  model::Call<model::ResultPage> get_results(std::string id, std::optional<std::string> token,
                                             std::int32_t size) const override {
    // A missing token is written as "-", so a first request for seven rows reads "results q-1 - 7"
    // and a later one might read "results q-1 t-1 4".
    record("results " + id + " " + token.value_or("-") + " " + std::to_string(size));
    // Runs while the mutex is free, so a hook may call calls() or count() without blocking itself.
    if (on_results) on_results();
    model::ResultPage page;
    {
      std::lock_guard lock(mutex_);
      page = pages.front();
      // The last page stays in the script along with its next token. Asking past the end therefore
      // yields the same token again, which the handler should treat as a repeat.
      if (pages.size() > 1) pages.pop_front();
    }
    co_return page;
  }
  model::Call<model::Page<model::Database>> list_databases(MetadataRequest request,
                                                          std::optional<std::string> token) const override {
    record("databases " + request.catalog + " " + token.value_or("-"));
    model::Page<model::Database> page;
    {
      std::lock_guard lock(mutex_);
      page = database_pages.front();
      // As with result pages, the last one is repeated, so a single page with a next token is
      // enough to script a repeated token.
      if (database_pages.size() > 1) database_pages.pop_front();
    }
    co_return page;
  }
  model::Call<model::Page<model::Table>> list_tables(MetadataRequest, std::optional<std::string>) const override {
    record("tables");
    co_return model::Page<model::Table>{};
  }
  // The request is not recorded, so a test learns only that the call was made. The default-built
  // answer has no request id and no parameters, which the describe test relies on.
  model::Call<model::TableResponse> describe_table(MetadataRequest) const override {
    record("describe");
    co_return model::TableResponse{};
  }

 private:
  // Calls arrive on runtime worker threads while the test thread may be reading the log, so the
  // append is done under the lock.
  void record(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

Operation operation(OperationKind kind, Map fields) {
  Operation op;
  op.kind = kind;
  op.fields = std::move(fields);
  return op;
}

// The SQL is set last and replaces a "sql" entry in extra. A test that needs other SQL, or none,
// has to build its operation with operation() instead.
Operation athena_query(Map extra = {}) {
  extra.insert_or_assign("sql", Value::string("SELECT * FROM t"));
  return operation(OperationKind::athena_query, std::move(extra));
}

// The column list and the raw column_names get the same names, so a first row equal to names
// counts as a header row. Without next the page is the last one.
model::ResultPage page_of(std::vector<model::Row> rows, std::optional<std::string> next = std::nullopt,
                          std::vector<std::string> names = {"id", "name"}) {
  model::ResultPage page;
  for (const std::string& name : names) page.columns.push_back({name, "varchar", std::nullopt});
  page.column_names = names;
  page.rows = std::move(rows);
  page.next_token = std::move(next);
  page.request_id = "r-page";
  return page;
}

// Absent details become the word "none", which cannot be confused with the JSON object written
// when details exist.
std::string details_text(const AthenaError& error) {
  return error.details ? platform::json::write(*error.details) : std::string("none");
}

// Takes pointers because the coroutine runs later on another thread: the api and the operation are
// borrowed and must outlive the task. The control is a copy held by the coroutine itself.
async::Task<Result<Value>> run_operation(const AthenaApi* api, const Operation* op, OperationControl control) {
  auto running = execute_with_api(*api, *op, std::move(control));
  co_return co_await std::move(running);
}

// Wraps the wait for a spawned task in a Task that block_on can run. The awaited result has two
// layers: the outer one tells whether the task delivered a value, the inner Result is the
// operation's own success or error.
async::Task<Result<Value>> join(async::JoinHandle<Result<Value>> handle) {
  auto result = co_await handle;
  co_return std::move(*result);
}

// A run on the manual clock; the operation runs as a spawned task.
struct Harness {
  // Declared before runtime and run because their initializers use it. All of them share this one
  // clock, so a step by a test is seen by the deadline, the poll pause and the scripted delay
  // alike.
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .clock = clock}};
  RunControl run{clock};
  ScriptedApi api;
  Operation op;
  // Kept after the spawn so that a test can cancel the operation itself, not just the whole
  // request. The task works on a copy, and cancelling this one is expected to reach it.
  std::optional<OperationControl> control;
  async::JoinHandle<Result<Value>> handle;

  // Sets op before the spawn, since the task reads it through a pointer. From here until the
  // result is collected, op and api must stay in place.
  void start(Operation what, std::optional<async::Duration> timeout = std::nullopt) {
    op = std::move(what);
    run.start_request(std::nullopt);
    control = run.start_operation(timeout);
    handle = runtime.spawn(run_operation(&api, &op, *control));
  }
  // Blocks until the task ends and does not move the clock, so an operation that waits for a timer
  // needs finish_stepping. The handle is moved out, so this works once for each start.
  Result<Value> finish() {
    auto result = runtime.block_on(join(std::move(handle)));
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }
  // Moves time on one step at a time until the operation ends; `timers` is
  // how many timers the operation holds while it waits.
  Result<Value> finish_stepping(std::size_t timers, async::Duration step) {
    // The step limit bounds how far time can move: 1000 steps of 100 ms make 100 s on the manual
    // clock.
    for (int i = 0; i < 1000 && !handle.is_finished(); ++i) {
      // Waiting for the timers first keeps time from running ahead of the operation, which would
      // otherwise set its next timer from a later moment than the test assumes. The wait is
      // limited because an operation that has just ended sets no more timers; in that case the
      // loop stops without another step.
      if (!clock->wait_for_timers(timers, milliseconds(200)) && handle.is_finished()) break;
      clock->advance(step);
    }
    return finish();
  }
};

// Gives a null pointer both for a value that is not a native map and for a missing key, so a test
// can tell an absent field from one that holds null. The pointer refers into value and is valid
// only while that lives.
const Value* field(const Value& value, std::string_view key) {
  const Map* map = value.if_native_map();
  if (map == nullptr) return nullptr;
  const auto found = map->find(key);
  return found == map->end() ? nullptr : &found->second;
}

// ---- cancellation and deadlines on the manual clock ----

TEST(AthenaQueryControl, CancelDuringSubmissionStopsTheQueryWhenItsAnswerComesWithinTheGrace) {
  struct Case {
    const char* name;
    async::Duration answer_after;
    bool token;
    std::size_t stops;
    const char* details;
  };
  // The 0.5 s answer falls within the grace, so the id becomes known and the query is stopped. The
  // 2 s answer comes too late, so there is no id to stop or report. With a token supplied by the
  // caller the handler does not wait for the answer at all.
  const Case cases[] = {
      {"answer in 0.5 s", milliseconds(500), false, 1, R"({"queryExecutionId":"q-1"})"},
      {"answer in 2 s", seconds(2), false, 0, "none"},
      {"own token", milliseconds(500), true, 0, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.api.submit_after = c.answer_after;
    Map fields;
    if (c.token) fields.insert_or_assign("clientRequestToken", Value::string("tok-1"));
    h.start(athena_query(std::move(fields)));
    // Makes sure the submission has really begun; a cancel before that point would test an
    // operation that submits nothing.
    ASSERT_TRUE(h.clock->wait_for_timers(1));  // the submission is pending
    const async::TimePoint cancelled_at = h.clock->now();
    h.run.cancel_request();
    // The owned cases hold two timers, the pending submission and the grace. The token case must
    // end while the clock stands still, so finish is used and would hang if the handler waited.
    Result<Value> outcome = c.token ? h.finish() : h.finish_stepping(2, milliseconds(100));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "WEXL_CANCELLED");
    EXPECT_EQ(outcome.error().message, "Execution was cancelled.");
    // The error carries the moment of the cancel, even though the clock has moved on during the
    // grace.
    EXPECT_EQ(outcome.error().occurred_at, cancelled_at);
    EXPECT_EQ(details_text(outcome.error()), c.details);
    EXPECT_EQ(h.api.count("stop q-1"), c.stops);
    EXPECT_EQ(h.api.count("poll"), 0u);
  }
}

TEST(AthenaQueryControl, RunningUntilTheDeadlineStopsOnceAndTimesOut) {
  for (const bool token : {false, true}) {
    SCOPED_TRACE(token ? "own token" : "owned");
    Harness h;
    h.api.states = {"RUNNING"};
    Map fields;
    if (token) fields.insert_or_assign("clientRequestToken", Value::string("tok-1"));
    const async::TimePoint started = h.clock->now();
    h.start(athena_query(std::move(fields)), seconds(5));
    // The deadline's timer and the poll pause.
    Result<Value> outcome = h.finish_stepping(2, milliseconds(500));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "WEXL_TIMEOUT");
    EXPECT_EQ(outcome.error().message, "The deadline expired.");
    // Exactly the deadline, not the time at which the handler got round to noticing it.
    EXPECT_EQ(outcome.error().occurred_at, started + seconds(5));
    EXPECT_EQ(details_text(outcome.error()), R"({"queryExecutionId":"q-1"})");
    // A query under the caller's own token is left running, yet its id is still reported in the
    // details.
    EXPECT_EQ(h.api.count("stop"), token ? 0u : 1u);
    // The default pause is 1 s, so polls fall at 0, 1, 2, 3 and 4 s. Whether one more happens at 5
    // s depends on which timer is served first, hence a lower bound.
    EXPECT_GE(h.api.count("poll"), 5u);
  }
}

TEST(AthenaQueryControl, TerminationRightAfterAPageDiscardsItAndStops) {
  Harness h;
  // The next token matters: without the cancel the handler would go on to ask for a second page,
  // and the count of result calls below would show it.
  h.api.pages = {page_of({{"1", "a"}}, "t-2")};
  h.api.on_results = [&] { h.control->cancel(); };
  h.start(athena_query());
  Result<Value> outcome = h.finish();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "WEXL_CANCELLED");
  EXPECT_EQ(details_text(outcome.error()), R"({"queryExecutionId":"q-1"})");
  EXPECT_EQ(h.api.count("results"), 1u);
  EXPECT_EQ(h.api.count("stop q-1"), 1u);
}

TEST(AthenaQueryControl, AnEndedOperationSubmitsNothing) {
  Harness h;
  // Cancels before start, which opens the request and the operation afterwards. The cancel has to
  // carry over into both for the log to stay empty.
  h.run.cancel_request();
  h.start(athena_query());
  Result<Value> outcome = h.finish();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "WEXL_CANCELLED");
  EXPECT_TRUE(h.api.calls().empty());
}

// ---- the query's course ----

TEST(AthenaQuery, PageSizeFollowsTheCap) {
  struct Case {
    std::uint64_t max_rows;
    std::size_t collected;
    std::int32_t size;
  };
  // The size is the rows still needed plus two, one for a possible header and one to notice that
  // more rows exist, limited to 1000. With a cap of 5 and 3 collected it is 2 + 1 + 1 = 4. Having
  // collected more than the cap counts as needing none, giving 2. A cap of 0 means no cap, and the
  // largest cap must not wrap round when two is added.
  const Case cases[] = {{5, 3, 4}, {5, 0, 7}, {5, 5, 2}, {5, 9, 2}, {2000, 0, 1000}, {998, 0, 1000},
                        {0, 0, 1000}, {0, 5000, 1000}, {UINT64_MAX, 0, 1000}};
  for (const Case& c : cases) EXPECT_EQ(page_size(c.max_rows, c.collected), c.size) << c.max_rows << "/" << c.collected;
}

TEST(AthenaQuery, PollsWithoutPauseAtZeroAndReadsStatesInAnyCase) {
  Harness h;
  h.api.states = {"QUEUED", "Running", "running", "Succeeded"};
  // The first row repeats the column names and is dropped as a header, which leaves the two rows
  // counted below.
  h.api.pages = {page_of({{"id", "name"}, {"1", "a"}, {"2", std::nullopt}})};
  Map fields;
  fields.insert_or_assign("pollIntervalMs", Value::integer(0));
  h.start(athena_query(std::move(fields)));
  // The clock never moves here, so the test would hang if an interval of zero still set a timer.
  Result<Value> outcome = h.finish();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(h.api.count("poll"), 4u);
  EXPECT_EQ(*field(*outcome, "state"), Value::string("succeeded"));
  EXPECT_EQ(*field(*outcome, "statementType"), Value::string("dml"));
  EXPECT_EQ(*field(*outcome, "rowCount"), Value::integer(2));
  EXPECT_EQ(*field(*outcome, "requestId"), Value::string("r-page"));
  const Value expected_rows = Value::list(
      {Value::native_map({{"id", Value::string("1")}, {"name", Value::string("a")}}),
       Value::native_map({{"id", Value::string("2")}, {"name", Value::null()}})});
  EXPECT_EQ(*field(*outcome, "rows"), expected_rows);
}

TEST(AthenaQuery, FailedStatesAndRepeatedTokensFailWithoutAStop) {
  struct Case {
    const char* name;
    std::deque<std::string> states;
    std::optional<std::string> reason;
    std::deque<model::ResultPage> pages;
    const char* message;
  };
  // In the repeated case the tokens are t-1, t-2, t-1, so comparing with only the previous token
  // would miss it. The other cases have no pages because they must fail before results are
  // requested.
  const Case cases[] = {
      {"failed with reason", {"FAILED"}, "boom", {}, "boom"},
      {"failed without reason", {"FAILED"}, std::nullopt, {}, "Athena query did not complete successfully."},
      {"cancelled", {"CANCELLED"}, std::nullopt, {}, "Athena query did not complete successfully."},
      {"unknown state", {"PAUSED"}, std::nullopt, {}, "Athena returned an unknown query state."},
      {"repeated token",
       {"SUCCEEDED"},
       std::nullopt,
       {page_of({{"1", "a"}}, "t-1"), page_of({{"2", "b"}}, "t-2"), page_of({{"3", "c"}}, "t-1")},
       "Athena returned a repeated pagination token."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.api.states = c.states;
    h.api.state_reason = c.reason;
    h.api.pages = c.pages;
    h.start(athena_query());
    Result<Value> outcome = h.finish();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "WEXL_AWS");
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(details_text(outcome.error()), R"({"queryExecutionId":"q-1"})");
    // The query has already ended or is in a state the handler does not know, and failing on
    // either must not send a stop.
    EXPECT_EQ(h.api.count("stop"), 0u);
  }
}

TEST(AthenaQuery, CapsRowsAndAsksOnlyForWhatIsStillNeeded) {
  Harness h;
  // The first request asks for 5 + 2 = 7 rows and gets three. Two are still needed, so the second
  // asks for 2 + 2 = 4. The sixth row exceeds the cap and sets truncated, and t-2 is not followed.
  h.api.pages = {page_of({{"1", "a"}, {"2", "b"}, {"3", "c"}}, "t-1"), page_of({{"4", "d"}, {"5", "e"}, {"6", "f"}}, "t-2")};
  Map fields;
  fields.insert_or_assign("maxRows", Value::integer(5));
  h.start(athena_query(std::move(fields)));
  Result<Value> outcome = h.finish();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(h.api.calls(), (std::vector<std::string>{"start SELECT * FROM t", "poll q-1", "results q-1 - 7",
                                                     "results q-1 t-1 4"}));
  EXPECT_EQ(*field(*outcome, "rowCount"), Value::integer(5));
  EXPECT_EQ(*field(*outcome, "truncated"), Value::boolean(true));
}

TEST(AthenaQuery, WithoutWaitingAnswersQueuedAfterTheSubmission) {
  Harness h;
  Map fields;
  fields.insert_or_assign("waitForCompletion", Value::boolean(false));
  h.start(athena_query(std::move(fields)));
  Result<Value> outcome = h.finish();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(h.api.calls(), std::vector<std::string>{"start SELECT * FROM t"});
  EXPECT_EQ(*field(*outcome, "state"), Value::string("queued"));
  // No result page was read, so the request id is the one from the submission.
  EXPECT_EQ(*field(*outcome, "requestId"), Value::string("r-start"));
  EXPECT_EQ(*field(*outcome, "rowCount"), Value::integer(0));
  EXPECT_EQ(*field(*outcome, "columns"), Value::list({}));
  EXPECT_EQ(*field(*outcome, "statementType"), Value::null());
  // The rows field is left out entirely, unlike statementType, which is present and null.
  EXPECT_EQ(field(*outcome, "rows"), nullptr);
}

TEST(AthenaListing, FollowsPagesAndRefusesARepeatedTokenWithoutDetails) {
  {
    Harness h;
    // The second page has no request id. The result then says "unknown" and does not fall back to
    // r-1 from the first page.
    h.api.database_pages = {{{{"a", std::nullopt}}, "t-1", "r-1"}, {{{"b", "B"}}, std::nullopt, std::nullopt}};
    h.start(operation(OperationKind::athena_list_databases, {}));
    Result<Value> outcome = h.finish();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(h.api.calls(), (std::vector<std::string>{"databases AwsDataCatalog -", "databases AwsDataCatalog t-1"}));
    const Value expected = Value::native_map(
        {{"count", Value::integer(2)},
         {"databases", Value::list({Value::native_map({{"name", Value::string("a")}, {"description", Value::null()}}),
                                    Value::native_map({{"name", Value::string("b")}, {"description", Value::string("B")}})})},
         {"requestId", Value::string("unknown")}});
    EXPECT_EQ(*outcome, expected);
  }
  {
    Harness h;
    // The first request, without a token, receives t-1. The second sends t-1 and receives it
    // again, which ends the listing with an error after two calls.
    h.api.database_pages = {{{}, "t-1", "r-1"}};
    h.start(operation(OperationKind::athena_list_databases, {}));
    Result<Value> outcome = h.finish();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Athena returned a repeated pagination token.");
    EXPECT_EQ(details_text(outcome.error()), "none");
    EXPECT_EQ(h.api.count("databases"), 2u);
  }
  {
    Harness h;
    h.api.database_pages = {{{}, std::nullopt, "r-1"}};
    h.start(operation(OperationKind::athena_list_databases, {}));
    Result<Value> outcome = h.finish();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*field(*outcome, "count"), Value::integer(0));
    EXPECT_EQ(h.api.count("databases"), 1u);
  }
}

TEST(AthenaOperation, RefusesFieldFaultsAndOtherKindsBeforeAnyCall) {
  struct Case {
    const char* name;
    Operation op;
    const char* code;
    const char* message;
  };
  // Takes the operation by value, so each case changes its own copy.
  const auto with = [](Operation op, std::string key, Value value) {
    op.fields.insert_or_assign(std::move(key), std::move(value));
    return op;
  };
  // Some cases also fix the order of the checks. "parameters mixed" has no SQL either, yet the
  // error names executionParameters, and a describe with no fields at all reports database before
  // tableName.
  const Case cases[] = {
      {"no sql", operation(OperationKind::athena_query, {}), "WEXL_TYPE_MISMATCH",
       "Invalid resolved Athena field: sql."},
      {"null sql", operation(OperationKind::athena_query, {{"sql", Value::null()}}), "WEXL_TYPE_MISMATCH",
       "Invalid resolved Athena field: sql."},
      {"maxRows -1", with(athena_query(), "maxRows", Value::integer(-1)), "WEXL_TYPE_MISMATCH",
       "Invalid resolved Athena field: maxRows."},
      {"maxRows 10.5", with(athena_query(), "maxRows", Value::floating(10.5)), "WEXL_TYPE_MISMATCH",
       "Invalid resolved Athena field: maxRows."},
      {"maxRows letters", with(athena_query(), "maxRows", Value::string("ten")), "WEXL_TYPE_MISMATCH",
       "Invalid resolved Athena field: maxRows."},
      {"pollIntervalMs -1", with(athena_query(), "pollIntervalMs", Value::integer(-1)), "WEXL_TYPE_MISMATCH",
       "Invalid resolved Athena field: pollIntervalMs."},
      {"waitForCompletion text", with(athena_query(), "waitForCompletion", Value::string("true")),
       "WEXL_TYPE_MISMATCH", "Invalid resolved Athena field: waitForCompletion."},
      {"parameters mixed",
       with(operation(OperationKind::athena_query, {}), "executionParameters",
            Value::list({Value::string("a"), Value::integer(1)})),
       "WEXL_TYPE_MISMATCH", "Invalid resolved Athena field: executionParameters."},
      {"parameters a string", with(athena_query(), "executionParameters", Value::string("a")), "WEXL_TYPE_MISMATCH",
       "Invalid resolved Athena field: executionParameters."},
      {"catalog a number", with(athena_query(), "catalog", Value::integer(1)), "WEXL_TYPE_MISMATCH",
       "Invalid resolved Athena field: catalog."},
      {"listTables without database", operation(OperationKind::athena_list_tables, {}), "WEXL_TYPE_MISMATCH",
       "Invalid resolved Athena field: database."},
      {"describeTable without anything", operation(OperationKind::athena_describe_table, {}), "WEXL_TYPE_MISMATCH",
       "Invalid resolved Athena field: database."},
      {"describeTable without tableName",
       operation(OperationKind::athena_describe_table, {{"database", Value::string("db")}}), "WEXL_TYPE_MISMATCH",
       "Invalid resolved Athena field: tableName."},
      {"listDatabases expression a list",
       with(operation(OperationKind::athena_list_databases, {}), "expression", Value::list({})),
       "WEXL_TYPE_MISMATCH", "Invalid resolved Athena field: expression."},
      {"not athena", operation(OperationKind::dynamodb_get, {}), "WEXL_UNSUPPORTED_OPERATION",
       "The Athena handler received a non-Athena operation."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.start(c.op);
    Result<Value> outcome = h.finish();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_FALSE(outcome.error().details);
    EXPECT_FALSE(outcome.error().aws_error);
    EXPECT_TRUE(h.api.calls().empty());
  }
}

TEST(AthenaFields, ReadDefaultsAndExactNumbers) {
  Result<QueryRequest> plain = query_request(athena_query());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->catalog, "AwsDataCatalog");
  EXPECT_EQ(plain->max_rows, 1000u);
  EXPECT_EQ(plain->poll_interval_ms, 1000u);
  EXPECT_TRUE(plain->wait_for_completion);
  EXPECT_FALSE(plain->client_token_supplied);
  // Absent parameters leave the optional empty, which is different from the empty list given
  // further down.
  EXPECT_FALSE(plain->execution_parameters);

  // A floating 10.0 is accepted because it is a whole number, where 10.5 is refused. Empty SQL is
  // also accepted; only a missing, null or otherwise unfit value is a fault.
  Map fields{{"maxRows", Value::floating(10.0)},
             {"executionParameters", Value::list({})},
             {"clientRequestToken", Value::string("tok")},
             {"sql", Value::string("")}};
  Result<QueryRequest> given = query_request(operation(OperationKind::athena_query, std::move(fields)));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->max_rows, 10u);
  EXPECT_EQ(given->execution_parameters, std::vector<std::string>{});
  EXPECT_TRUE(given->client_token_supplied);
  EXPECT_EQ(given->sql, "");

  Result<MetadataRequest> tables =
      metadata_request(operation(OperationKind::athena_list_tables, {{"database", Value::string("db")}}));
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->catalog, "AwsDataCatalog");
}

// ---- rows and values ----

TEST(AthenaCollectedRows, DropsAHeaderOnlyOnTheFirstPageAndOnlyWhenComplete) {
  struct Case {
    const char* name;
    model::ResultPage first;
    std::size_t rows;
  };
  model::ResultPage raw_names = page_of({{"ID", "NAME"}, {"1", "a"}});
  // Only the raw names change, so the row ID, NAME differs from the column list and can be
  // recognised solely through column_names.
  raw_names.column_names = {"ID", "NAME"};
  // With no columns an empty row equals the empty list of names, yet it must not be taken for a
  // header.
  model::ResultPage no_columns = page_of({{}, {}}, std::nullopt, {});
  const Case cases[] = {
      {"header of column names", page_of({{"id", "name"}, {"1", "a"}, {"2", "b"}, {"3", "c"}}), 3},
      {"header of raw names", raw_names, 1},
      {"one entry absent", page_of({{"id", std::nullopt}, {"1", "a"}}), 2},
      {"shorter first row", page_of({{"id"}, {"1", "a"}}), 2},
      {"no columns", no_columns, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    results::CollectedRows rows;
    // The return value tells whether another page is wanted. These pages carry no next token, so
    // the answer is no.
    EXPECT_FALSE(rows.append(c.first, 0));
    EXPECT_EQ(rows.rows.size(), c.rows);
  }

  results::CollectedRows rows;
  EXPECT_TRUE(rows.append(page_of({{"1", "a"}}, "t"), 0));
  // The same names on a second page are data: one row from each page makes two.
  EXPECT_FALSE(rows.append(page_of({{"id", "name"}}), 0));
  EXPECT_EQ(rows.rows.size(), 2u);
}

TEST(AthenaCollectedRows, MakesNamesUniqueFitsRowsToColumnsAndTruncates) {
  {
    std::vector<model::Column> columns{{"id", "x", {}}, {"id", "x", {}}, {"id", "x", {}}};
    results::make_names_unique(columns);
    EXPECT_EQ(columns[1].name, "id_2");
    EXPECT_EQ(columns[2].name, "id_3");
    // A new name must avoid the names already present as well as those just made. The second a_2
    // becomes a_2_2, and the last a skips the taken a_2 and becomes a_3.
    std::vector<model::Column> others{{"a", "x", {}}, {"a_2", "x", {}}, {"a_2", "x", {}}, {"a", "x", {}}};
    results::make_names_unique(others);
    EXPECT_EQ(others[2].name, "a_2_2");
    EXPECT_EQ(others[3].name, "a_3");
  }
  {
    results::CollectedRows rows;
    // A short row is filled up with null, and an entry beyond the last column is dropped.
    rows.append(page_of({{"1"}, {"2", "b", "extra"}}), 0);
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(rows.rows[0], Value::native_map({{"id", Value::string("1")}, {"name", Value::null()}}));
    EXPECT_EQ(rows.rows[1], Value::native_map({{"id", Value::string("2")}, {"name", Value::string("b")}}));
  }
  // Five rows against a cap of two are cut and marked truncated. Exactly two rows fill the cap
  // without being marked, since nothing was left out.
  for (const std::size_t data : {5u, 2u}) {
    std::vector<model::Row> page;
    for (std::size_t i = 0; i < data; ++i) page.push_back({std::to_string(i), "x"});
    results::CollectedRows rows;
    EXPECT_FALSE(rows.append(page_of(page), 2));
    EXPECT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(rows.truncated, data > 2) << data;
  }
  {
    results::CollectedRows rows;
    model::ResultPage first = page_of({{"1", "a"}}, "t");
    first.update_count = 7;
    rows.append(first, 0);
    model::ResultPage last = page_of({{"2", "b"}});
    // The update count from the first page survives a last page without one, while the request id
    // follows the last page even when that has none.
    last.request_id.reset();
    rows.append(last, 0);
    EXPECT_EQ(rows.update_count, 7);
    EXPECT_EQ(rows.request_id, std::nullopt);
    // The elapsed time is 1500.9 ms and is cut to 1500, not rounded up.
    const Value value = query_value({"q", "r"}, {.state = "SUCCEEDED", .statement_type = "UTILITY"}, rows,
                                    milliseconds(1500) + std::chrono::microseconds(900));
    EXPECT_EQ(*field(value, "requestId"), Value::string("unknown"));
    EXPECT_EQ(*field(value, "updateCount"), Value::integer(7));
    EXPECT_EQ(*field(value, "statementType"), Value::string("utility"));
    EXPECT_EQ(*field(value, "elapsedMs"), Value::integer(1500));
    EXPECT_EQ(*field(value, "columns"),
              Value::list({Value::native_map({{"name", Value::string("id")}, {"type", Value::string("varchar")}}),
                           Value::native_map({{"name", Value::string("name")}, {"type", Value::string("varchar")}})}));
  }
  // An unrecognised statement type becomes null and is not passed through in lower case. The
  // temporary value lives until the comparison is done, so the pointer from field stays valid.
  EXPECT_EQ(*field(query_value({"q", "r"}, {.state = "x", .statement_type = "MERGE"}, std::nullopt, {}), "statementType"),
            Value::null());
}

TEST(AthenaValues, TablesWithAndWithoutDetail) {
  model::Table table;
  table.name = "orders";
  table.columns = {{"id", "bigint", "key"}, {"note", "string", std::nullopt}};
  table.partition_keys = {{"dt", "string", "day"}};
  table.create_time = "2024-05-01T10:00:00Z";
  table.parameters = {{"classification", "parquet"}};
  const Value columns_with_comments =
      Value::list({Value::native_map({{"name", Value::string("id")}, {"type", Value::string("bigint")},
                                      {"comment", Value::string("key")}}),
                   Value::native_map({{"name", Value::string("note")}, {"type", Value::string("string")},
                                      {"comment", Value::null()}})});
  // Partition keys lose their comment ("day" is not in the result), while ordinary columns keep
  // theirs and show null when there is none.
  const Value partitions =
      Value::list({Value::native_map({{"name", Value::string("dt")}, {"type", Value::string("string")}})});
  EXPECT_EQ(table_value(table, false), Value::native_map({{"name", Value::string("orders")},
                                                          {"tableType", Value::null()},
                                                          {"columns", columns_with_comments},
                                                          {"partitionKeys", partitions}}));
  // The detailed form adds three fields. An unknown lastAccessTime is still listed, as null, so
  // the set of keys does not depend on the data.
  EXPECT_EQ(table_value(table, true),
            Value::native_map({{"name", Value::string("orders")},
                               {"tableType", Value::null()},
                               {"columns", columns_with_comments},
                               {"partitionKeys", partitions},
                               {"parameters", Value::native_map({{"classification", Value::string("parquet")}})},
                               {"createTime", Value::string("2024-05-01T10:00:00Z")},
                               {"lastAccessTime", Value::null()}}));

  Harness h;
  h.start(operation(OperationKind::athena_describe_table,
                    {{"database", Value::string("db")}, {"tableName", Value::string("t")}}));
  Result<Value> described = h.finish();
  ASSERT_TRUE(described);
  EXPECT_EQ(*field(*described, "requestId"), Value::string("unknown"));
  // Describing a table uses the detailed form, and a table without parameters yields an empty map
  // there, not null.
  EXPECT_EQ(*field(*field(*described, "table"), "parameters"), Value::native_map({}));
  EXPECT_EQ(h.api.calls(), std::vector<std::string>{"describe"});
}

// ---- redaction ----

TEST(AthenaRedaction, HidesTheSqlAndTheMiddleOfS3Paths) {
  struct Case {
    const char* sql;
    const char* text;
    const char* expected;
  };
  // The exact SQL is matched before its trimmed form, otherwise the blanks and the line break
  // around it would be left in the text. Blank SQL is not searched for, as it would match ordinary
  // spaces. In a path the bucket and the last segment stay, so a/b/ keeps just its closing slash,
  // and a path with nothing between the two is unchanged. One literal is split in two because a
  // hex escape would otherwise take in the digit 3.
  const Case cases[] = {
      {"SELECT * FROM t", "Column x cannot be resolved in SELECT * FROM t",
       "Column x cannot be resolved in [SQL redacted]"},
      {"  SELECT 1\n", "bad: SELECT 1 here", "bad: [SQL redacted] here"},
      {"  SELECT 1\n", "bad:   SELECT 1\n here", "bad: [SQL redacted] here"},
      {"   ", "   a   ", "   a   "},
      {"", "s3://data-bucket/warehouse/2024/part-0001.parquet", "s3://data-bucket/[redacted]/part-0001.parquet"},
      {"", "at S3://data-bucket/a/b/ now", "at s3://data-bucket/[redacted]/ now"},
      {"", "s3://data-bucket/file.csv and s3://data-bucket stay", "s3://data-bucket/file.csv and s3://data-bucket stay"},
      {"", "in 's3://b/k/x.csv' ok", "in 's3://b/[redacted]/x.csv' ok"},
      {"", "see s3://b/k/x.csv.", "see s3://b/[redacted]/x.csv."},
      {"", "<s3://b/k/l/m>\"s3://c/d/e\"", "<s3://b/[redacted]/m>\"s3://c/[redacted]/e\""},
      {"", "s3://b/k/x\xC2\xA0next s3:// s3://", "s3://b/[redacted]/x\xC2\xA0next s3:// s3://"},
      {"", "\xC5\xBF" "3://b/k/x.csv", "s3://b/[redacted]/x.csv"},
      {"", "s3://b/\xC3\xA9t\xC3\xA9/caf\xC3\xA9.csv", "s3://b/[redacted]/caf\xC3\xA9.csv"},
      {"SELECT 's3://x/y/z'", "failed: SELECT 's3://x/y/z' at s3://x/y/z",
       "failed: [SQL redacted] at s3://x/[redacted]/z"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    // Order matters for the last case: the SQL contains a path itself, so rewriting paths first
    // would change that text and the SQL would no longer be found.
    redact(text, c.sql);
    EXPECT_EQ(text, c.expected) << c.text;
  }
}

TEST(AthenaRedaction, RewritesTheMessagesAndDropsTheRawBody) {
  AthenaError error = AthenaError::make("InvalidRequestException", "in SELECT 1 at s3://b/k/f");
  aws_tracing::AwsError aws;
  aws.message = "SELECT 1";
  aws.user_message = "Athena failed: SELECT 1";
  aws.error_chain = std::vector<std::string>{"s3://b/k/l/f", "fine"};
  aws.aws_error_code = "InvalidRequestException";
  aws.aws_request_id = "rid";
  // Set so that the check at the end proves the body is removed, even though it contains neither
  // the SQL nor a path.
  aws.raw = "{}";
  error.aws_error = aws;
  error = AthenaError::with_query_execution_id(std::move(error), "q-1");
  QueryRequest request;
  request.sql = "SELECT 1";
  // Changes the error in place. The texts are rewritten, including each entry of the chain, while
  // the codes, the request id and the query id in the details stay for tracing the failure.
  redact_query_error(error, request);
  EXPECT_EQ(error.code, "InvalidRequestException");
  EXPECT_EQ(error.message, "in [SQL redacted] at s3://b/[redacted]/f");
  EXPECT_EQ(error.aws_error->message, "[SQL redacted]");
  EXPECT_EQ(error.aws_error->user_message, "Athena failed: [SQL redacted]");
  EXPECT_EQ(error.aws_error->error_chain, (std::vector<std::string>{"s3://b/[redacted]/f", "fine"}));
  EXPECT_EQ(error.aws_error->aws_error_code, "InvalidRequestException");
  EXPECT_EQ(error.aws_error->aws_request_id, "rid");
  EXPECT_FALSE(error.aws_error->raw);
  EXPECT_EQ(details_text(error), R"({"queryExecutionId":"q-1"})");
}

}  // namespace
}  // namespace corvabel::athena::execute
