/*
 * Drives AWS calls through their life: starting one emits a running record and hands back a run,
 * and finishing, failing or cancelling takes that run and emits the closing record. The fixture's
 * app writes to a RecordingSink, so the tests read the emitted events back as JSON and compare
 * them with what was passed in. A CancelUnfinishedCall guard covers calls left open, whether its
 * scope ends or the task holding it is aborted. The last tests check the context builders and the
 * rounding of durations without reading events.
 */
#include "corvabel_lib/service/aws_call_ledger.hpp"

#include <gtest/gtest.h>

#include <platform/async/notify.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/writer.hpp>

#include "shell_test_support.hpp"

namespace corvabel_lib::service::aws_call_ledger {
namespace {
namespace json = platform::json;
namespace async = platform::async;

class AwsCallLedgerTest : public ::testing::Test {
 protected:
  // Declared before app, which is built from it. The test keeps its own reference so it can read
  // events and make the sink refuse them.
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  host::AppHandle app{sink};

  // SessionToken is in the summary to be redacted, while ExclusiveStartKey has to come through
  // unchanged although its name also speaks of a key.
  static AwsCallContext scan() {
    return AwsCallContext{"Scan", AwsService::dynamodb}
        .with_profile("dev")
        .with_region("eu-west-1")
        .with_resource("Orders")
        .with_flow_id("flow-1")
        .with_tab_id("tab-1")
        .with_request_summary(
            json::Value(json::Object{{"TableName", "Orders"}, {"ExclusiveStartKey", 1}, {"SessionToken", "s"}}));
  }

  // The single record of each event, in emission order.
  std::vector<std::pair<std::string, json::Value>> records() const {
    std::vector<std::pair<std::string, json::Value>> out;
    for (const auto& e : sink->events()) {
      json::Value payload = parse_json(e.payload);
      // EXPECT and not ASSERT, because a failing ASSERT returns without a value and so does not
      // compile in a function that returns a vector.
      EXPECT_EQ(payload.size(), 1U) << e.payload;
      out.emplace_back(e.name, payload["record"]);
    }
    return out;
  }
};

TEST_F(AwsCallLedgerTest, StartedThenFinishedCarryOneCallWithRedactedSummaries) {
  auto run = start_aws_call(app, scan());
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(
      finish_aws_call(app, std::move(*run), json::Value(json::Object{{"Count", 3}, {"accessToken", "t"}})).has_value());
  auto events = records();
  ASSERT_EQ(events.size(), 2U);
  // These references point into events, which therefore has to outlive them.
  const auto& [started_name, started] = events[0];
  const auto& [finished_name, finished] = events[1];
  EXPECT_EQ(started_name, "aws-call-started");
  EXPECT_EQ(finished_name, "aws-call-finished");

  const std::string& call_id = started["callId"].as_string();
  // The 9 characters of "aws-call-" plus a 36-character id make 45.
  EXPECT_EQ(call_id.size(), 45U);
  EXPECT_TRUE(call_id.starts_with("aws-call-"));
  EXPECT_EQ(finished["callId"], started["callId"]);
  EXPECT_EQ(started["phase"].as_string(), "running");
  // Nothing is known about the outcome while the call runs, so these fields read as null in the
  // first record.
  for (std::string_view key : {"finishedAt", "durationMs", "attemptCount", "error", "resultSummary"}) {
    EXPECT_TRUE(started[key].is_null()) << key;
  }
  // Comparing the written text also pins the order of the keys, and shows that redaction replaces
  // the value but keeps the key.
  EXPECT_EQ(json::write(started["requestSummary"]),
            R"({"TableName":"Orders","ExclusiveStartKey":1,"SessionToken":"[redacted]"})");
  EXPECT_EQ(started["flowId"].as_string(), "flow-1");
  EXPECT_EQ(started["tabId"].as_string(), "tab-1");

  EXPECT_EQ(finished["phase"].as_string(), "succeeded");
  EXPECT_TRUE(finished["finishedAt"].is_string());
  EXPECT_TRUE(finished["durationMs"].is_number());
  EXPECT_TRUE(finished["error"].is_null());
  EXPECT_TRUE(finished["attemptCount"].is_null());
  EXPECT_EQ(json::write(finished["resultSummary"]), R"({"Count":3,"accessToken":"[redacted]"})");
  // The closing record repeats the request summary and start time of the first one, so it can be
  // understood without looking up the earlier event.
  EXPECT_EQ(finished["requestSummary"], started["requestSummary"]);
  EXPECT_EQ(finished["startedAt"], started["startedAt"]);
}

TEST_F(AwsCallLedgerTest, FailedAndCancelledCallsCarryTheErrorAndNoResult) {
  const AwsErrorContext context{"Scan", "dev", "eu-west-1", "Orders", AwsService::dynamodb};
  struct Case {
    AwsCallPhase phase;
    std::string_view phase_name;
  };
  // Both endings share the event name aws-call-failed, so a listener has to read the phase to tell
  // a failure from a cancellation. The phase follows from the function called, not from the error,
  // which is the same in both rounds.
  for (const Case& c : {Case{AwsCallPhase::failed, "failed"}, Case{AwsCallPhase::cancelled, "cancelled"}}) {
    auto run = start_aws_call(app, scan());
    ASSERT_TRUE(run.has_value());
    AwsError error = app_error(context, "Table is gone");
    if (c.phase == AwsCallPhase::failed) {
      ASSERT_TRUE(fail_aws_call(app, std::move(*run), error).has_value());
    } else {
      ASSERT_TRUE(cancel_aws_call(app, std::move(*run), error).has_value());
    }
    const auto events = records();
    // The sink keeps the events of earlier rounds, so after the second round there are four and
    // the last one belongs to this round.
    const auto& [name, record] = events.back();
    EXPECT_EQ(name, "aws-call-failed");
    EXPECT_EQ(record["phase"].as_string(), c.phase_name);
    EXPECT_TRUE(record["resultSummary"].is_null());
    EXPECT_EQ(record["error"]["message"].as_string(), "Table is gone");
    EXPECT_EQ(record["error"]["userMessage"].as_string(), "Table is gone");
    EXPECT_EQ(record["error"]["failureKind"].as_string(), "unknown");
  }
}

TEST_F(AwsCallLedgerTest, GuardClosesAnAbandonedCallOnceAndAnEmptyGuardNothing) {
  {
    auto run = start_aws_call(app, scan());
    ASSERT_TRUE(run.has_value());
    // The guard still holds its run when the block ends, so its destructor closes the call as
    // cancelled.
    CancelUnfinishedCall guard(app, std::move(*run));
  }
  {
    auto run = start_aws_call(app, scan());
    CancelUnfinishedCall guard(app, std::move(*run));
    // Taking the run out leaves the guard empty. The call is then closed by hand, and the guard's
    // destructor must not add a second closing event.
    auto taken = guard.take();
    ASSERT_TRUE(taken.has_value());
    ASSERT_TRUE(finish_aws_call(app, std::move(*taken), std::nullopt).has_value());
  }
  auto failed = sink->named("aws-call-failed");
  ASSERT_EQ(failed.size(), 1U);
  const json::Value record = parse_json(failed[0].payload)["record"];
  EXPECT_EQ(record["phase"].as_string(), "cancelled");
  EXPECT_EQ(record["error"]["message"].as_string(), "The call was stopped before it answered.");
  // The message is a fixed sentence, while the user message is put together from the service,
  // operation, resource, profile and region of the context.
  EXPECT_EQ(record["error"]["userMessage"].as_string(),
            "DynamoDB Scan was cancelled (resource Orders, profile dev, region eu-west-1).");
  EXPECT_EQ(record["error"]["failureKind"].as_string(), "cancelled");
  EXPECT_EQ(sink->named("aws-call-finished").size(), 1U);
}

// A task that starts a call and then waits for an answer that never comes.
async::Task<void> call_that_never_answers(host::AppHandle app, std::shared_ptr<async::Notify> started,
                                          std::shared_ptr<async::Notify> never) {
  auto run = start_aws_call(app, AwsCallContext{"ListTables", AwsService::dynamodb});
  // The guard accepts an empty optional, so a start that failed leaves it with nothing to close.
  CancelUnfinishedCall guard(app, run ? std::optional<AwsCallRun>(std::move(*run)) : std::nullopt);
  // Signalled after the guard exists, so that an abort from here on finds a guard in the coroutine
  // frame to destroy.
  started->notify_one();
  co_await never->notified();
}

async::Task<void> wait_for(std::shared_ptr<async::Notify> notify) { co_await notify->notified(); }

TEST_F(AwsCallLedgerTest, DroppingTheCallersTaskClosesTheCallAsCancelled) {
  async::Runtime runtime({.worker_threads = 2});
  auto started = std::make_shared<async::Notify>();
  auto never = std::make_shared<async::Notify>();
  {
    auto handle = runtime.spawn(call_that_never_answers(app, started, never));
    // Without this wait the task could be aborted before it had started its call, and there would
    // be no event to find.
    ASSERT_TRUE(runtime.block_on(wait_for(started)).has_value());
  }                    // the handle goes: the task is aborted
  runtime.shutdown();  // waits until aborted frames are gone
  auto failed = sink->named("aws-call-failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(parse_json(failed[0].payload)["record"]["phase"].as_string(), "cancelled");
}

TEST_F(AwsCallLedgerTest, AStartThatCannotBeAnnouncedGivesNoRun) {
  // With the sink refusing events, the start itself fails and passes on the sink's error. The
  // caller gets no run, hence nothing it could later close.
  sink->refuse(true);
  auto run = start_aws_call(app, scan());
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "window is gone");
}

TEST_F(AwsCallLedgerTest, ContextBuilders) {
  auto generated = AwsCallContext{"Op", AwsService::sts}.with_flow_id_or_generated(std::nullopt);
  ASSERT_TRUE(generated.flow_id.has_value());
  EXPECT_EQ(generated.flow_id->size(), 9U + 36U);
  EXPECT_TRUE(generated.flow_id->starts_with("aws-flow-"));
  // An empty string counts as a flow id that was given and is kept; an id is generated for
  // nullopt.
  EXPECT_EQ(AwsCallContext{}.with_flow_id_or_generated("").flow_id, std::optional<std::string>(""));

  // The scope overwrites what was set before, even with nothing: flow id "f" is cleared by the
  // nullopt and tab id "t" becomes "s". Builder order therefore matters.
  auto scoped = AwsCallContext{}.with_flow_id("f").with_tab_id("t").with_scope(AwsCallScope{"p", std::nullopt, "s"});
  EXPECT_EQ(scoped.parent_id, std::optional<std::string>("p"));
  EXPECT_FALSE(scoped.flow_id.has_value());
  EXPECT_EQ(scoped.tab_id, std::optional<std::string>("s"));

  EXPECT_EQ(AwsCallContext::sso_oidc("CreateToken").service, AwsService::sso_oidc);
  // Passing nullopt clears an earlier region instead of leaving it alone.
  EXPECT_FALSE(AwsCallContext{}.with_region("r").with_region(std::nullopt).region.has_value());
}

TEST_F(AwsCallLedgerTest, DurationIsWholeMillisecondsRoundedDown) {
  auto run = start_aws_call(app, scan());
  ASSERT_TRUE(run.has_value());
  const auto finished = platform::base::UtcTime(std::chrono::seconds(1714571110));
  const std::vector<std::pair<std::chrono::nanoseconds, std::uint64_t>> cases = {
      {std::chrono::nanoseconds(0), 0},
      {std::chrono::microseconds(999), 0},
      {std::chrono::microseconds(1999), 1},
      {std::chrono::seconds(2) + std::chrono::milliseconds(5), 2005},
  };
  for (const auto& [elapsed, ms] : cases) {
    // The elapsed time is added to the run's own start point and passed in, so no sleeping is
    // needed. The wall-clock time stays the same in all four cases, which shows that the duration
    // does not come from it. For example, 1999 microseconds give 1 and 2 s plus 5 ms give 2005.
    const AwsCallRecord record =
        run->terminal_record_at(AwsCallPhase::succeeded, std::nullopt, std::nullopt, finished, run->started + elapsed);
    EXPECT_EQ(record.duration_ms, std::optional<std::uint64_t>(ms));
    EXPECT_EQ(record.call_id, run->record.call_id);
  }
}

}  // namespace
}  // namespace corvabel_lib::service::aws_call_ledger
