/*
 * Runs the import writer against a scripted write API and a clock that moves by hand, then checks
 * the summary, the error code and the number of calls. A test sets the fake's scripts first, then
 * Fixture::start spawns the run and either finish() drives the clock past the waits or the test
 * moves it step by step. The runtime and the RunControl share that clock, so back-offs, deadlines
 * and grace periods all follow it. The remaining tests call smaller parts of the import directly:
 * permit counts, table identity, preflight shutdown, option checks and S3 locations.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <corvabel/import/wexl_import.hpp>
#include <corvabel/import/wexl_writer.hpp>
#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>

namespace wexl_writer_test {

using namespace std::chrono_literals;
using namespace corvabel::import;
using namespace corvabel::import::wexl::writer;
using corvabel::core::wexl::control::OperationControl;
using corvabel::core::wexl::control::RunControl;
using platform::async::Task;
namespace value = corvabel::core::wexl::value;
namespace ddb = platform::aws::dynamodb;

const DestinationKeySchema kPk{{"pk", DestinationKeyKind::s}, std::nullopt};

// Builds items with the distinct keys k0, k1 and so on. The elements are expected values because
// the writer's source can fail on an item, which lets a test plant a read error among good ones.
std::vector<std::expected<ddb::AttributeMap, std::string>> numbered(int count) {
  std::vector<std::expected<ddb::AttributeMap, std::string>> items;
  for (int i = 0; i < count; ++i) {
    ddb::AttributeMap item;
    item.emplace("pk", ddb::AttributeValue::string("k" + std::to_string(i)));
    items.emplace_back(std::move(item));
  }
  return items;
}

ApiFailure aws_failure(std::optional<std::string> code, corvabel::aws_tracing::AwsFailureKind kind,
                       std::optional<std::uint16_t> status = std::nullopt) {
  corvabel::aws_tracing::AwsError error;
  // Built before the code is moved away on the next line; the other order would read a moved-from
  // string.
  error.message = "call failed: " + code.value_or("none");
  error.aws_error_code = std::move(code);
  error.failure_kind = kind;
  error.http_status = status;
  return ApiFailure::from_aws(std::move(error));
}

using BatchAnswer = std::expected<std::vector<ddb::AttributeMap>, ApiFailure>;
using BatchScript = std::function<BatchAnswer(const std::vector<ddb::AttributeMap>&, int)>;
using PutScript = std::function<std::expected<bool, ApiFailure>(const ddb::AttributeMap&, int)>;

// Answers from its scripts (the second argument counts earlier calls); a
// call with `hang` set waits that long on the runtime's clock first.
class FakeWriteApi final : public WriteApi {
 public:
  Task<std::expected<bool, ApiFailure>> put(std::string, ddb::AttributeMap item, std::string condition,
                                            ddb::NameMap names) const override {
    int call = 0;
    {
      // The API's methods are const and the runtime has two workers, so the counters are mutable
      // and guarded. The lock ends before the script runs, so scripts of parallel calls can
      // overlap and get no protection from it.
      std::lock_guard lock(mutex);
      call = puts++;
      conditions.push_back(condition);
      name_maps.push_back(names);
    }
    co_return put_script(item, call);
  }
  Task<BatchAnswer> batch(std::string, std::vector<ddb::AttributeMap> items) const override {
    int call = 0;
    {
      std::lock_guard lock(mutex);
      // Counted before any hang, so a call still waiting is already included. The script receives
      // the count of earlier calls, 0 for the first.
      call = batches++;
    }
    if (hang) co_await platform::async::sleep(*hang);
    co_return batch_script(items, call);
  }

  // The answer lists the items left unprocessed, so an empty one means that the whole batch was
  // written.
  BatchScript batch_script = [](const std::vector<ddb::AttributeMap>&, int) { return BatchAnswer{}; };
  // True says that the item was written, false that one with its key was already there.
  PutScript put_script = [](const ddb::AttributeMap&, int) { return true; };
  std::optional<platform::async::Duration> hang;
  mutable std::mutex mutex;
  mutable int batches = 0;
  mutable int puts = 0;
  mutable std::vector<std::string> conditions;
  mutable std::vector<ddb::NameMap> name_maps;
};

// The clock must stay the first member: members are initialised in order, and the runtime and the
// run both take it.
struct Fixture {
  std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
  platform::async::Runtime runtime{platform::async::RuntimeOptions{.worker_threads = 2, .clock = clock}};
  RunControl run{clock};
  std::shared_ptr<FakeWriteApi> api = std::make_shared<FakeWriteApi>();

  Fixture() { run.start_request(std::nullopt); }

  // Starts the operation, and with it any deadline, then spawns the writer. A list passed in
  // replaces the numbered items, but count is still what the writer is told as the total, so the
  // two must agree.
  platform::async::JoinHandle<std::expected<WriteSummary, WriteFailure>> start(
      int count, WriteOptions options, std::optional<platform::async::Duration> timeout = std::nullopt,
      std::vector<std::expected<ddb::AttributeMap, std::string>> items = {}) {
    if (items.empty()) items = numbered(count);
    const OperationControl control = run.start_operation(timeout);
    return runtime.spawn(write_with_api(api, "table", kPk, vector_items(std::move(items)),
                                        static_cast<std::uint64_t>(count), options, control));
  }

  // Lets every back-off run out at once until the run ends.
  std::expected<WriteSummary, WriteFailure> finish(
      platform::async::JoinHandle<std::expected<WriteSummary, WriteFailure>> handle) {
    while (!handle.is_finished()) {
      // Jumps only once something is waiting on the clock; if nothing is within 20 ms, the loop
      // looks again whether the run has ended. The jump moves everything on the clock, deadlines
      // and hanging calls too, so tests that depend on exact moments advance it themselves.
      if (clock->wait_for_timers(1, 20ms)) clock->advance(6s);
    }
    return handle.take_result().value();
  }
};

TEST(WexlImportWriter, TwentyFiveItemsLeftUnprocessedTenTimesStopTheRun) {
  Fixture f;
  // Handing back the whole batch means no progress.
  f.api->batch_script = [](const std::vector<ddb::AttributeMap>& items, int) { return BatchAnswer{items}; };
  auto outcome = f.finish(f.start(25, WriteOptions{}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "WEXL_UNPROCESSED_ITEMS");
  EXPECT_EQ(outcome.error().message, "25 items remained unprocessed after 10 attempts without progress.");
  // The summary's numbers are imported, skipped, failed, total and unknown, in that order. Unknown
  // is for items that may or may not have been written.
  EXPECT_EQ(outcome.error().summary, (WriteSummary{0, 0, 25, 25, 0}));
  EXPECT_EQ(f.api->batches, 10);
}

TEST(WexlImportWriter, ProgressResetsTheAttemptsAndContinueOnItemErrorEndsWithoutImports) {
  {
    // Nine answers without progress, one with, nine without, then all written.
    Fixture f;
    // Calls count from 0. Calls 0 to 8 achieve nothing, call 9 writes one item and leaves 24,
    // calls 10 to 18 achieve nothing and call 19 writes the rest. Without the reset the tenth
    // fruitless answer, call 10, would end the run.
    f.api->batch_script = [](const std::vector<ddb::AttributeMap>& items, int call) {
      if (call == 9) return BatchAnswer{std::vector<ddb::AttributeMap>(items.begin() + 1, items.end())};
      if (call == 19) return BatchAnswer{};
      return BatchAnswer{items};
    };
    auto outcome = f.finish(f.start(25, WriteOptions{}));
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, (WriteSummary{25, 0, 0, 25, 0}));
    EXPECT_EQ(f.api->batches, 20);
  }
  {
    Fixture f;
    f.api->batch_script = [](const std::vector<ddb::AttributeMap>& items, int) { return BatchAnswer{items}; };
    // Continuing past failed items doesn't make a run succeed that wrote nothing: both chunks use
    // up their attempts, and with 0 imported the outcome is an error.
    auto outcome = f.finish(f.start(50, WriteOptions{.continue_on_item_error = true}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "WEXL_UNPROCESSED_ITEMS");
    EXPECT_EQ(outcome.error().message, "No items were imported; one or more items remained unprocessed.");
    EXPECT_EQ(outcome.error().summary.failed, 50u);
  }
}

TEST(WexlImportWriter, FailuresByKind) {
  using Kind = corvabel::aws_tracing::AwsFailureKind;
  // The counts are those of a run that goes on to its second chunk. For a case that must fail, the
  // check below sets imported back to 0.
  struct Case {
    const char* name;
    ApiFailure failure;
    bool continue_on_item_error;
    bool succeeds;
    std::string code;
    WriteSummary counts;
  };
  // Three questions are asked of a failure. Is it the items' own fault, as a validation error is,
  // so that continuing may pass over it? Is it a refusal that would meet the other chunks too, as
  // denied access is? Or may the write have happened, as after a status 500 or a time-out, so that
  // its items count as unknown instead of failed? Only the first kind lets the run go on. A
  // failure without an AWS code is reported as WEXL_AWS.
  const std::vector<Case> cases = {
      // The first chunk fails, the second is written.
      {"validation, continuing", aws_failure("ValidationException", Kind::service), true, true, "",
       {25, 0, 25, 50, 0}},
      {"validation, stopping", aws_failure("ValidationException", Kind::service), false, false, "ValidationException",
       {25, 0, 25, 50, 0}},
      {"access is no item error", aws_failure("AccessDeniedException", Kind::service), true, false,
       "AccessDeniedException", {25, 0, 25, 50, 0}},
      {"status 500 is unknown", aws_failure("InternalServerError", Kind::service, 500), true, false,
       "InternalServerError", {25, 0, 0, 50, 25}},
      {"time-out without code", aws_failure(std::nullopt, Kind::timeout), true, false, "WEXL_AWS",
       {25, 0, 0, 50, 25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const ApiFailure failure = c.failure;
    // Chunks run one at a time, so the second call is the second chunk.
    f.api->batch_script = [failure](const std::vector<ddb::AttributeMap>&, int call) {
      return call == 0 ? BatchAnswer{std::unexpected(failure)} : BatchAnswer{};
    };
    auto outcome = f.finish(f.start(50, WriteOptions{.concurrency = 1, .continue_on_item_error = c.continue_on_item_error}));
    if (c.succeeds) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(*outcome, c.counts);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, c.code);
      EXPECT_EQ(outcome.error().message, failure.message);
      // A stopped run starts no further chunk.
      WriteSummary want = c.counts;
      // The total remains 50 although the second chunk was never started, so in these cases 25
      // items appear in no other number.
      want.imported = 0;
      EXPECT_EQ(outcome.error().summary, want);
    }
  }
}

TEST(WexlImportWriter, SkipExistingCountsSkippedAndATimedOutPutAsUnknown) {
  using Kind = corvabel::aws_tracing::AwsFailureKind;
  {
    Fixture f;
    f.api->put_script = [](const ddb::AttributeMap& item, int) {
      // This tests the last character, not a number, but '0' is 48, so a digit's character is even
      // exactly when the digit is. Of k0 to k9, five are written and five skipped.
      return item.at("pk").as_s()->back() % 2 == 0;  // even keys are new
    };
    auto outcome = f.finish(f.start(10, WriteOptions{.skip_existing = true}));
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, (WriteSummary{5, 5, 0, 10, 0}));
    // The key name is passed through a placeholder, and the name map holds that single entry
    // because the table has only the one key attribute.
    EXPECT_EQ(f.api->conditions.front(), "attribute_not_exists(#pk)");
    EXPECT_EQ(f.api->name_maps.front().size(), 1u);
  }
  {
    Fixture f;
    f.api->put_script = [](const ddb::AttributeMap&, int) -> std::expected<bool, ApiFailure> {
      // A put that timed out may have been stored. It is not tried again, as the single call
      // shows: a second conditional put could meet the first one's item and report it as skipped.
      return std::unexpected(aws_failure("RequestTimeout", Kind::timeout));
    };
    auto outcome = f.finish(f.start(1, WriteOptions{.skip_existing = true, .continue_on_item_error = true}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "RequestTimeout");
    EXPECT_EQ(outcome.error().summary, (WriteSummary{0, 0, 0, 1, 1}));
    EXPECT_EQ(f.api->puts, 1);
  }
  {
    // Throttled on every one of its 10 attempts.
    Fixture f;
    f.api->put_script = [](const ddb::AttributeMap&, int) -> std::expected<bool, ApiFailure> {
      // Throttling is known not to have written anything, so it is retried and its item ends as
      // failed, not unknown, under the code AWS gave.
      return std::unexpected(aws_failure("ThrottlingException", Kind::service));
    };
    auto outcome = f.finish(f.start(1, WriteOptions{.skip_existing = true}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "ThrottlingException");
    EXPECT_EQ(outcome.error().summary, (WriteSummary{0, 0, 1, 1, 0}));
    EXPECT_EQ(f.api->puts, 10);
  }
}

// Wraps a handle in a task so that block_on can wait for it without moving the clock, which
// finish() would do. The handle is taken by value and so lives as long as the coroutine.
template <class T>
Task<T> joined(platform::async::JoinHandle<T> handle) {
  auto result = co_await handle;
  co_return std::move(result.value());
}

TEST(WexlImportWriter, ACancelWhileABatchHangsCountsItsItemsAsUnknown) {
  Fixture f;
  // The hang runs on the manual clock, so this batch can't answer unless a test moves the time by
  // an hour.
  f.api->hang = 1h;
  auto handle = f.start(25, WriteOptions{});
  ASSERT_TRUE(f.clock->wait_for_timers(1));  // the batch is in flight
  f.run.cancel_request();
  // The second timer must exist before the clock moves. One set after the jump would count from
  // the later time, nothing would advance the clock again, and block_on would never return.
  ASSERT_TRUE(f.clock->wait_for_timers(2));  // and the grace period runs
  // The grace is 100 ms: the next test is 60 ms in and has 40 left. At 150 it is over, and the
  // batch is given up with its 25 items unknown.
  f.clock->advance(150ms);  // the grace runs out; the batch's hour does not
  auto outcome = f.runtime.block_on(joined(std::move(handle))).value();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "WEXL_CANCELLED");
  EXPECT_EQ(outcome.error().message, "Execution was cancelled.");
  EXPECT_EQ(outcome.error().summary, (WriteSummary{0, 0, 0, 25, 25}));
}

TEST(WexlImportWriter, ABatchAnsweringWithinTheGraceAfterACancelCountsNormally) {
  Fixture f;
  f.api->hang = 50ms;
  auto handle = f.start(25, WriteOptions{});
  ASSERT_TRUE(f.clock->wait_for_timers(1));
  f.run.cancel_request();
  ASSERT_TRUE(f.clock->wait_for_timers(2));
  f.clock->advance(60ms);  // the batch answers, 40 ms of grace left
  auto outcome = f.runtime.block_on(joined(std::move(handle))).value();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "WEXL_CANCELLED");
  // The cancel still decides the outcome, but the answer that came in time is counted, so the
  // items are imported and not unknown.
  EXPECT_EQ(outcome.error().summary, (WriteSummary{25, 0, 0, 25, 0}));
}

TEST(WexlImportWriter, ADeadlinePassingDuringTheLastWriteStillFailsWithEveryItemCounted) {
  Fixture f;
  auto clock = f.clock;
  // The script moves the clock from inside the call, which puts the deadline between the start of
  // the write and its answer. The lambda holds its own share of the clock.
  f.api->batch_script = [clock](const std::vector<ddb::AttributeMap>&, int) {
    clock->advance(2s);  // past the deadline while the write answers
    return BatchAnswer{};
  };
  // Twenty items fit in one chunk, so the first write is also the last and no later step is left
  // at which the deadline could be noticed.
  auto outcome = f.finish(f.start(20, WriteOptions{}, 1s));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "WEXL_TIMEOUT");
  EXPECT_EQ(outcome.error().message, "The deadline expired.");
  // The answer and the deadline arrive together: whether the writer takes the
  // answer (imported) or gives up on it (unknown) depends on which it sees
  // first, but no item goes uncounted.
  const WriteSummary& summary = outcome.error().summary;
  EXPECT_EQ(summary.total, 20u);
  EXPECT_EQ(summary.imported + summary.unknown, 20u);
  EXPECT_EQ(summary.skipped + summary.failed, 0u);
}

TEST(WexlImportWriter, AnUnreadableSpoolLineStopsBeforeItsChunkIsWritten) {
  Fixture f;
  auto items = numbered(30);
  // Index 27 lies in the second chunk, items 25 to 29. The first 25 are written; 25 and 26 were
  // readable but are not, because their chunk never becomes complete.
  items[27] = std::unexpected(std::string("Validated import data could not be read."));
  auto outcome = f.finish(f.start(30, WriteOptions{.concurrency = 1}, std::nullopt, std::move(items)));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "WEXL_IMPORT_PREFLIGHT");
  EXPECT_EQ(outcome.error().message, "Could not read the validated import source: Validated import data could not be read.");
  EXPECT_EQ(outcome.error().summary.imported, 25u);
}

TEST(WexlImportWriter, PutPermits) {
  // The count is chunk size times concurrency, capped at 64: 25 times 8 is 200 and gives 64, while
  // 2 times 3 stays 6. The last product doesn't fit in 64 bits and must still give the cap.
  EXPECT_EQ(put_permit_count(25, 8), 64u);
  EXPECT_EQ(put_permit_count(2, 3), 6u);
  EXPECT_EQ(put_permit_count(25, std::numeric_limits<std::uint64_t>::max()), 64u);
}

// Sets the id and the ARN alone, the two fields these cases vary.
ddb::TableDescription described(std::optional<std::string> id, std::optional<std::string> arn) {
  ddb::TableDescription d;
  d.table_id = std::move(id);
  d.table_arn = std::move(arn);
  return d;
}

TEST(WexlImportOperation, SameTable) {
  const std::string arn = "arn:aws:dynamodb:us-east-1:123456789012:table/t";
  struct Case {
    const char* name;
    ddb::TableDescription destination, source;
    bool same_endpoint, want;
  };
  // Equal ids settle it on any endpoint, as long as they are not empty. Otherwise the endpoints
  // must be the same, and then equal ARNs or equal empty ids are enough. An equal ARN on another
  // endpoint proves nothing, as the second and the last case show.
  const std::vector<Case> cases = {
      {"equal ids on other endpoints", described("id1", arn), described("id1", "other"), false, true},
      {"other ids, other endpoints", described("id1", arn), described("id2", arn), false, false},
      {"same endpoint by arn", described("id1", arn), described("id2", arn), true, true},
      {"same endpoint, other arns", described(std::nullopt, arn), described(std::nullopt, "x"), true, false},
      {"empty ids count as equal", described("", std::nullopt), described("", std::nullopt), true, true},
      {"empty ids on other endpoints", described("", arn), described("", arn), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wexl::same_table(c.destination, c.source, c.same_endpoint), c.want) << c.name;
  }
}

TEST(WexlImportOperation, QuittingDuringThePreflightStopsIt) {
  // A preflight job looks only at its control, as the readers do. Quitting
  // (the runtime's shutdown: every task aborted, then the blocking pool
  // joined) must stop it, not wait for it to read its source to the end.
  platform::async::Runtime runtime(platform::async::RuntimeOptions{.worker_threads = 1});
  RunControl run;
  run.start_request(std::nullopt);
  const OperationControl control = run.start_operation(std::nullopt);
  // Makes sure that the job is running before the shutdown begins; a job that never started would
  // leave stopped false and fail the test.
  std::promise<void> started;
  std::atomic<bool> stopped{false};
  // The job refers to locals of this test. They outlast it because shutdown() joins the blocking
  // pool before the test goes on.
  wexl::PreflightJob job = [&]() -> std::expected<wexl::PreparedImport, std::string> {
    started.set_value();
    // Bounded only so that a failing test ends.
    for (int waits = 0; waits < 10000; ++waits) {
      if (!control.checkpoint()) {
        stopped = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::unexpected(std::string("WEXL_CANCELLED"));
  };
  auto waiting = runtime.spawn(wexl::await_preflight(control, std::move(job)));
  started.get_future().wait();
  runtime.shutdown();
  EXPECT_TRUE(stopped);
  // Nothing in this test cancels the control, so the reason found here was set while the waiting
  // task was being torn down.
  const auto termination = control.termination();
  ASSERT_TRUE(termination);
  EXPECT_EQ(termination->reason, corvabel::core::wexl::control::TerminationReason::cancelled);
}

TEST(WexlImportOperation, PositiveOption) {
  struct Case {
    const char* name;
    std::optional<value::Value> given;
    std::optional<std::uint64_t> want;
  };
  // An empty want means that the option must be refused. A number counts by its value, so the
  // float 25.0 and the decimal "25" pass as 25, while a string of digits does not. Both ends of
  // the range are tried: 0 and 26 are out.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, 25},
      {"integer", value::Value::integer(7), 7},
      {"whole float", value::Value::floating(25.0), 25},
      {"whole decimal", value::Value::decimal("25"), 25},
      {"zero", value::Value::integer(0), std::nullopt},
      {"above", value::Value::integer(26), std::nullopt},
      {"negative", value::Value::integer(-1), std::nullopt},
      {"fraction", value::Value::floating(2.5), std::nullopt},
      {"digits", value::Value::string("5"), std::nullopt},
  };
  for (const Case& c : cases) {
    corvabel::core::wexl::Operation operation;
    if (c.given) operation.fields.emplace("chunkSize", *c.given);
    // The first 25 is the answer when the field is absent, the last one the largest value allowed.
    // The flag between them turns that limit on.
    auto got = wexl::positive_option(operation, "chunkSize", 25, true, 25);
    if (c.want) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().error.message, "Invalid import chunkSize.") << c.name;
    }
  }
  corvabel::core::wexl::Operation unbounded;
  unbounded.fields.emplace("concurrency", value::Value::integer(500));
  // With the flag off the limit is ignored: 500 passes although the limit given is 0.
  EXPECT_EQ(wexl::positive_option(unbounded, "concurrency", 8, false, 0).value(), 500u);
}

TEST(WexlImportOperation, S3Location) {
  const auto source = [](std::vector<std::pair<std::string, std::string>> fields) {
    value::Map map;
    for (auto& [k, v] : fields) map.emplace(k, value::Value::string(v));
    return map;
  };
  using Pair = std::pair<std::string, std::string>;
  // The ARN wins over the separate bucket field, and its resource is split at the first slash, so
  // the key keeps its own slashes.
  EXPECT_EQ(wexl::s3_location(source({{"objectArn", "arn:aws:s3:::bucket/dir/file.json"}, {"bucket", "b"}})).value(),
            (Pair{"bucket", "dir/file.json"}));
  EXPECT_EQ(wexl::s3_location(source({{"bucket", "b"}, {"key", "k"}})).value(), (Pair{"b", "k"}));
  // A colon in the resource or a region in the ARN is refused as not naming an object, while a
  // missing or empty key gets a message of its own. An empty bucket counts as absent, and the
  // bucket is checked before the key: the fifth source lacks both and hears about the bucket.
  const std::vector<std::pair<value::Map, std::string>> refused = {
      {source({{"objectArn", "arn:aws:s3:::bucket/a:b"}}), "S3 source.objectArn must identify an S3 object."},
      {source({{"objectArn", "arn:aws:s3:us-east-1::bucket/key"}}), "S3 source.objectArn must identify an S3 object."},
      {source({{"objectArn", "arn:aws:s3:::bucket"}}), "S3 object ARN must include a bucket and key."},
      {source({{"objectArn", "arn:aws:s3:::bucket/"}}), "S3 object ARN must include a bucket and key."},
      {source({{"bucket", ""}}), "S3 source.bucket is required."},
      {source({{"bucket", "b"}}), "S3 source.key is required."},
  };
  for (const auto& [map, text] : refused) EXPECT_EQ(wexl::s3_location(map).error(), text);
}

}  // namespace wexl_writer_test
