// Following an Athena editor query to its end with a scripted query client on
// the manual clock: the polls, the ten-minute limit, cancelling and the wait
// for Athena to settle, the reading of a succeeded query's rows into its
// result file, the result files themselves (paths, acknowledgement, pruning)
// and their CSV and JSON exports.

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include <platform/arrow/io.hpp>
#include <platform/arrow/ipc/stream_reader.hpp>
#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>

#include "corvabel_lib/service/athena_query_service.hpp"
#include "support/killed_save.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::service::athena_query_service {
namespace {

namespace async = platform::async;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

AthenaQueryExecutionSnapshot snapshot_in(std::optional<std::string> state, std::optional<std::string> reason = {}) {
  AthenaQueryExecutionSnapshot s;
  s.query_execution_id = "q-1";
  s.athena_state = std::move(state);
  s.state_change_reason = std::move(reason);
  s.output_location = "s3://bucket/results/q-1.csv";
  return s;
}

// Labels and rows are taken as given, with no check that widths agree: a test that wants a header
// row must repeat the labels as the first row, and ragged rows are allowed on purpose.
AthenaQueryResultPage page_of(std::vector<std::string> labels, Rows rows, std::optional<std::string> next = {},
                              std::optional<std::int64_t> update_count = {}) {
  AthenaQueryResultPage p;
  p.column_labels = std::move(labels);
  p.rows = std::move(rows);
  p.next_token = std::move(next);
  p.update_count = update_count;
  return p;
}

// Answers GetQueryExecution with `states` in turn (the last one repeated;
// after a stop with `after_stop` when set), StopQueryExecution with success
// or `stop_failure`, and GetQueryResults with the page stored under the
// token asked for ("" for the first page).
class ScriptedClient final : public AthenaQueryClient {
 public:
  // Must hold at least one snapshot, since the last one is what gets repeated. Tests swap the
  // whole list between polls to move the query on.
  std::vector<AthenaQueryExecutionSnapshot> states = {snapshot_in("RUNNING")};
  // Used only once a stop has succeeded. Left unset, the client goes on answering from the states
  // list after the stop, which is how a query that does not settle is played.
  std::optional<AthenaQueryExecutionSnapshot> after_stop;
  std::optional<std::string> stop_failure;
  std::map<std::string, AthenaQueryResultPage> pages;

  // Mutable, like the counters, because the client interface is const. The runtime has two
  // workers, so calls may overlap.
  mutable std::mutex mutex;
  mutable std::size_t executions = 0;
  mutable std::size_t stops = 0;
  // Token and page size of each results call in order, including calls that found no page.
  mutable std::vector<std::pair<std::optional<std::string>, std::int32_t>> page_calls;

  // These tests register their runs directly instead of starting them, so a start is answered with
  // an error.
  QueryCall<std::string> start_query(AthenaValidatedStart) const override { return fail<std::string>(); }
  // The query id is ignored here and in the other calls: whatever id is asked for gets the same
  // script.
  QueryCall<AthenaQueryExecutionSnapshot> get_query_execution(std::string) const override { return execution(); }
  QueryCall<std::monostate> stop_query(std::string) const override { return stop(); }
  ResultPageCall get_query_results_page(std::string, std::optional<std::string> token,
                                        std::int32_t size) const override {
    return page(std::move(token), size);
  }

 private:
  mutable bool stopped_ = false;
  async::Task<std::expected<AthenaQueryExecutionSnapshot, std::string>> execution() const {
    // Holding a lock in a coroutine is sound here because the body has no co_await: it is taken
    // and released within one resumption, on one thread. The same goes for stop and page below.
    const std::lock_guard lock(mutex);
    const std::size_t n = executions++;
    // The call has already been counted at this point, so executions covers the checks made after
    // a stop as well.
    if (stopped_ && after_stop) co_return *after_stop;
    co_return states.at(std::min(n, states.size() - 1));
  }
  async::Task<std::expected<std::monostate, std::string>> stop() const {
    const std::lock_guard lock(mutex);
    ++stops;
    // A refused stop is counted but leaves stopped_ false, so later checks still answer from the
    // states list and not from after_stop.
    if (stop_failure) co_return std::unexpected(*stop_failure);
    stopped_ = true;
    co_return std::monostate{};
  }
  ResultPageCall page(std::optional<std::string> token, std::int32_t size) const {
    const std::lock_guard lock(mutex);
    page_calls.emplace_back(token, size);
    // An absent token and an empty one both find the first page. A token with no page gives an
    // error, so a test notices when the collector asks for a page it should not need.
    auto found = pages.find(token.value_or(""));
    if (found == pages.end()) co_return std::unexpected(std::string("no such page"));
    co_return found->second;
  }
  template <class T>
  async::Task<std::expected<T, std::string>> fail() const {
    co_return std::unexpected(std::string("not used"));
  }
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ArrowContents {
  std::vector<std::string> fields;
  Rows rows;
  std::size_t batches = 0;
};

// Reads a result file back through the Arrow stream reader. It uses EXPECT and not ASSERT because
// ASSERT needs a function returning void; on a failure it returns what has been read so far.
ArrowContents read_arrow(const fs::path& path) {
  const std::string bytes = read_text(path);
  // The input only views the bytes, so the string must stay alive until the last batch has been
  // read.
  platform::arrow::BufferInputFile input(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  auto reader = platform::arrow::ipc::StreamReader::open(input);
  EXPECT_TRUE(reader);
  ArrowContents contents;
  if (!reader) return contents;
  for (const auto& field : reader->schema()->fields) {
    EXPECT_EQ(field.type.id(), platform::arrow::TypeId::Utf8);
    EXPECT_TRUE(field.nullable);
    contents.fields.push_back(field.name);
  }
  while (true) {
    auto batch = reader->next();
    EXPECT_TRUE(batch);
    // Two cases end the loop: an error, which the EXPECT above has already reported, and a good
    // answer holding no batch, which is the end of the stream.
    if (!batch || !*batch) break;
    ++contents.batches;
    for (std::int64_t r = 0; r < (*batch)->num_rows(); ++r) {
      std::vector<std::optional<std::string>> row;
      for (std::size_t c = 0; c < (*batch)->num_columns(); ++c) {
        const auto& column = (*batch)->column(c);
        // Null is asked first so that an absent cell and an empty string stay distinct in the
        // comparison.
        row.push_back(column.is_null(r) ? std::nullopt : std::optional<std::string>(column.bytes_value(r)));
      }
      contents.rows.push_back(std::move(row));
    }
  }
  return contents;
}

// Copies the held rows into the nested form the tests compare with. Each row comes out with the
// full width, so cells missing from a short row show up as nullopt.
Rows rows_of(const AthenaResultRows& held) {
  Rows rows(held.size());
  for (std::size_t r = 0; r < held.size(); ++r) {
    for (std::size_t c = 0; c < held.width(); ++c) {
      const auto cell = held.cell(r, c);
      rows[r].push_back(cell ? std::optional<std::string>(*cell) : std::nullopt);
    }
  }
  return rows;
}

// Counts direct entries only. A folder that cannot be opened counts as 0, so a result of 0 means
// empty or not there at all.
std::size_t files_in(const fs::path& dir) {
  std::error_code error;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; ++it) ++n;
  return n;
}

// One manager, one scripted client and a clock that moves only when a test advances it. Tests
// register a run, script the client's answers, then poll or cancel and look at the status, the
// recorded calls and the logs.
class AthenaPollingTest : public ::testing::Test {
 protected:
  template <class T>
  T await(async::Task<T> task) {
    // The outer result says whether the task ran to its end; the task's own error, if it has one,
    // stays inside the returned value. For a void task nothing is returned.
    auto ran = runtime_.block_on(std::move(task));
    EXPECT_TRUE(ran.has_value());
    if constexpr (!std::is_void_v<T>) return std::move(*ran);
  }

  // The start time is the clock's current time, so what a test advances afterwards is the query's
  // elapsed time. Registering a second id with the same tab moves the tab to the new query.
  void register_run(std::optional<std::string> tab = "tab-1", std::string id = "q-1") {
    AthenaQueryRun run;
    run.sql = "select 1";
    run.query_execution_id = std::move(id);
    run.tab_id = std::move(tab);
    run.table_id = "table-1";
    run.started = clock_->now();
    run.row_limit = 100;
    await(manager_.register_run(std::move(run)));
  }

  // Leaves the tab unset, which skips the check that the query is still the tab's active one.
  GetAthenaQueryStatusRequest poll_request(std::uint64_t max_rows = 100) const {
    GetAthenaQueryStatusRequest r;
    r.profile_name = "dev";
    r.region = "us-east-1";
    r.query_execution_id = "q-1";
    r.max_rows = max_rows;
    return r;
  }

  AthenaLogSink sink() {
    return [this](logging::OperationLog log) {
      // The sink may be called from a worker thread. Tests read the list without the lock, after
      // the polls that write to it have finished.
      const std::lock_guard lock(logs_mutex_);
      logs_.push_back(std::move(log));
    };
  }

  // Blocks until the poll has its answer, so it suits only scripts that answer without waiting on
  // the clock. A test that needs the settle wait spawns the call and advances the clock itself.
  std::expected<AthenaQueryStatus, std::string> poll(GetAthenaQueryStatusRequest r) {
    return await(manager_.get_status_with_client_and_log_sink(client_, std::move(r), dir_.path(), sink()));
  }
  std::expected<AthenaQueryStatus, std::string> poll() { return poll(poll_request()); }

  std::expected<void, std::string> cancel(std::string id = "q-1") {
    CancelAthenaQueryRequest r;
    r.profile_name = "dev";
    r.region = "us-east-1";
    r.query_execution_id = std::move(id);
    return await(manager_.cancel_query_with_client_and_log_sink(client_, std::move(r), sink()));
  }

  // Reads the flag the manager keeps on the run. A run that is no longer tracked fails the test
  // and reads as false.
  bool cancel_requested() {
    auto run = await(manager_.run("q-1"));
    EXPECT_TRUE(run);
    return run && run->cancel_requested;
  }

  // Three data rows under a header row, in one page that ignores the page size.
  void seed_rows() {
    client_.states = {snapshot_in("SUCCEEDED")};
    // The token t1 has no page behind it, so a collector that went on after reaching its row limit
    // would get an error instead of a result.
    client_.pages[""] = page_of({"id", "name"}, {{"id", "name"}, {"1", "a"}, {"2", std::nullopt}, {"3", "c"}}, "t1");
  }

  TestDir dir_;
  // Declared before the runtime because the runtime's initializer takes the clock, and members are
  // initialized in order of declaration.
  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  async::Runtime runtime_{{.worker_threads = 2, .clock = clock_}};
  AthenaQueryManager manager_;
  ScriptedClient client_;
  std::mutex logs_mutex_;
  std::vector<logging::OperationLog> logs_;
};

// ---- Polls and the time limit ----

TEST_F(AthenaPollingTest, TheTimeLimitStopsAtTenMinutesNotBefore) {
  register_run();
  // The first check after the stop finds a final state, so this poll ends without any wait on the
  // clock.
  client_.after_stop = snapshot_in("CANCELLED");
  // One millisecond below the limit of 600,000 ms. The single millisecond added later lands
  // exactly on it, which shows that the limit itself already counts as exceeded.
  clock_->advance(599'999ms);
  auto running = poll();
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(running->state, "running");
  EXPECT_EQ(running->elapsed_ms, 599'999u);
  EXPECT_EQ(client_.stops, 0u);

  clock_->advance(1ms);
  auto stopped = poll();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->state, "cancelled");
  EXPECT_EQ(stopped->elapsed_ms, 600'000u);
  EXPECT_EQ(client_.stops, 1u);
  // A final state also frees the tab.
  EXPECT_EQ(await(manager_.tab_binding("tab-1")), std::nullopt);
  // The earlier poll that found the query running has logged nothing; the one entry comes from the
  // final state.
  ASSERT_EQ(logs_.size(), 1u);

  // Cached: no further call, no second log entry.
  const std::size_t executions = client_.executions;
  auto again = poll();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *stopped);
  EXPECT_EQ(client_.executions, executions);
  EXPECT_EQ(logs_.size(), 1u);
}

// A state the service does not know is shown as queued with Athena's own word passed along, and
// the time limit leaves it alone. An answer without a state does fall under the limit and is
// stopped.
TEST_F(AthenaPollingTest, AnUnknownStatePastTheLimitIsNeverStoppedAMissingOneIs) {
  register_run();
  client_.states = {snapshot_in("PAUSED")};
  clock_->advance(700s);
  auto unknown = poll();
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->state, "queued");
  EXPECT_EQ(unknown->athena_state, "PAUSED");
  EXPECT_EQ(client_.stops, 0u);

  client_.states = {snapshot_in(std::nullopt)};
  client_.executions = 0;
  // The reason names a bucket and a key; the error shown to the user keeps the bucket and drops
  // the key.
  client_.after_stop = snapshot_in("FAILED", "stopped at s3://secret-bucket/key");
  auto missing = poll();
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(client_.stops, 1u);
  EXPECT_EQ(missing->state, "failed");
  EXPECT_EQ(missing->error, "stopped at s3://secret-bucket/...");
}

TEST_F(AthenaPollingTest, AFailedStopClearsTheFlagAndTheNextPollTriesAgain) {
  register_run();
  client_.stop_failure = "denied";
  clock_->advance(kQueryTimeLimit);
  auto first = poll();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Athena query timed out after 10 minutes and cancellation failed: denied");
  // A flag left set would make later polls report the query as cancelling although Athena had
  // turned the stop down.
  EXPECT_FALSE(cancel_requested());
  auto second = poll();
  ASSERT_FALSE(second);
  EXPECT_EQ(client_.stops, 2u);
}

TEST_F(AthenaPollingTest, TheSettleWaitEndsAfterThirtySeconds) {
  register_run();
  // Calls the settle wait directly, without a stop. The client keeps answering RUNNING, so only
  // the limit can end the wait.
  auto waiting = runtime_.spawn(poll_terminal_after_stop(client_, "q-1", kDefaultSettleLimit));
  for (int second = 0; second < 30; ++second) {
    // Waits until the polling task has armed its timer. If the clock moved first, the timer would
    // be set from the later time and that second would be lost to it.
    ASSERT_TRUE(clock_->wait_for_timers(1));
    clock_->advance(1s);
  }
  // The handle is passed as a parameter and not captured, so it lives in the coroutine's own
  // frame. The result is nested: block_on, then the join, then the call's own error, then the
  // optional snapshot.
  auto joined = runtime_.block_on(
      [](auto handle)
          -> async::Task<
              std::expected<std::expected<std::optional<AthenaQueryExecutionSnapshot>, std::string>, async::Error>> {
        co_return co_await handle;
      }(std::move(waiting)));
  ASSERT_TRUE(joined && *joined);
  ASSERT_TRUE(**joined);
  // Running out of time is not an error here: the call succeeds with an empty optional.
  EXPECT_FALSE(***joined);
  // One check at once and one after each of the 30 seconds: 1 + 30 = 31.
  EXPECT_EQ(client_.executions, 31u);

  // Through the poll: the stop succeeded, Athena did not settle.
  clock_->advance(kQueryTimeLimit);
  // Spawned for the same reason as above: the stop is accepted, but the state stays RUNNING, so
  // the poll itself waits out the 30 seconds.
  auto polling =
      runtime_.spawn(manager_.get_status_with_client_and_log_sink(client_, poll_request(), dir_.path(), sink()));
  for (int second = 0; second < 30; ++second) {
    ASSERT_TRUE(clock_->wait_for_timers(1));
    clock_->advance(1s);
  }
  auto polled = runtime_.block_on(
      [](auto handle) -> async::Task<std::expected<std::expected<AthenaQueryStatus, std::string>, async::Error>> {
        co_return co_await handle;
      }(std::move(polling)));
  ASSERT_TRUE(polled && *polled);
  ASSERT_FALSE(**polled);
  EXPECT_EQ((*polled)->error(),
            "Athena query timed out after 10 minutes; cancellation was requested but Athena has not reached a "
            "terminal state");
  // Unlike after a refused stop, the flag stays set: Athena accepted the request and may still
  // finish cancelling.
  EXPECT_TRUE(cancel_requested());
}

TEST_F(AthenaPollingTest, PhasesTabCheckAndUntrackedIds) {
  register_run();
  // Only the id is filled in, since an untracked id is refused whatever the rest of the request
  // says.
  auto unknown = poll([] {
    GetAthenaQueryStatusRequest r;
    r.query_execution_id = "q-9";
    return r;
  }());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Athena query is not tracked in this session");

  client_.states = {snapshot_in(std::nullopt)};
  auto queued = poll();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->state, "queued");
  EXPECT_EQ(queued->athena_state, std::nullopt);

  // Sets the flag without calling the client, to see its effect on the reported state alone: both
  // RUNNING and QUEUED then read as cancelling.
  await(manager_.set_cancel_requested("q-1", true));
  for (const char* state : {"RUNNING", "QUEUED"}) {
    client_.states = {snapshot_in(state)};
    client_.executions = 0;
    auto cancelling = poll();
    ASSERT_TRUE(cancelling);
    EXPECT_EQ(cancelling->state, "cancelling") << state;
  }

  // Another query started from the tab: the old one cannot be read there.
  register_run("tab-1", "q-2");
  auto from_tab = poll_request();
  from_tab.tab_id = "tab-1";
  auto refused = poll(from_tab);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Athena query is no longer active for this tab");
  EXPECT_TRUE(poll());  // without a tab, no check
}

TEST_F(AthenaPollingTest, AFailedQuerysPositionsPointIntoTheTextAsWritten) {
  register_run();  // "select 1", sent wrapped in its row limit
  client_.states = {snapshot_in("FAILED", "SYNTAX_ERROR: line 3:8: Column 'qtyy' cannot be resolved")};
  auto failed = poll();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, "failed");
  EXPECT_EQ(failed->error, "SYNTAX_ERROR: line 1:8: Column 'qtyy' cannot be resolved");
  EXPECT_EQ(failed->state_change_reason, failed->error);
}

// ---- Materialization ----

TEST_F(AthenaPollingTest, ASucceededQueryIsReadOnceIntoOneFile) {
  register_run();
  seed_rows();
  client_.states.front().bytes_scanned = 42;
  // Two polls are started together on two workers. One must do the reading and the other must get
  // the same answer, without a second fetch, file or log entry.
  auto first =
      runtime_.spawn(manager_.get_status_with_client_and_log_sink(client_, poll_request(2), dir_.path(), sink()));
  auto second =
      runtime_.spawn(manager_.get_status_with_client_and_log_sink(client_, poll_request(2), dir_.path(), sink()));
  std::vector<AthenaQueryStatus> answers;
  // The handles are taken by value, so the coroutine owns them; the output list may be a reference
  // because block_on returns only after the loop is done. A failed poll adds nothing, and the size
  // check below catches it.
  runtime_.block_on([](auto a, auto b, std::vector<AthenaQueryStatus>& out) -> async::Task<void> {
    for (auto* handle : {&a, &b}) {
      auto joined = co_await *handle;
      if (joined && *joined) out.push_back(**joined);
    }
  }(std::move(first), std::move(second), answers));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], answers[1]);
  const AthenaQueryStatus& status = answers[0];
  EXPECT_EQ(status.state, "succeeded");
  ASSERT_TRUE(status.result);
  EXPECT_EQ(status.result->columns, (std::vector<std::string>{"id", "name"}));
  // The page holds a header and three rows. The header is dropped, two rows fill the limit of 2,
  // and the third is the proof that the result is truncated.
  EXPECT_EQ(status.result->row_count, 2u);
  EXPECT_TRUE(status.result->truncated);
  EXPECT_EQ(status.result->bytes_scanned, 42);
  EXPECT_EQ(status.result->output_location_redacted, "s3://bucket/...");
  EXPECT_EQ(client_.page_calls.size(), 1u);  // one page of size 2 held header, two rows and one more
  EXPECT_EQ(client_.page_calls[0].second, 2);

  const fs::path query_dir = athena_query_base_dir(dir_.path(), "q-1");
  // A count of one rules out both a second result file and a leftover temporary one.
  EXPECT_EQ(files_in(query_dir), 1u);
  const fs::path file = status.result->arrow_ipc_path;
  EXPECT_EQ(file.parent_path(), query_dir);
  EXPECT_TRUE(file.filename().native().starts_with("query-"));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask keeps only the permission bits: the file is readable and writable by its owner alone,
  // and the folder below can be opened by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(query_dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const ArrowContents contents = read_arrow(file);
  EXPECT_EQ(contents.fields, (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(contents.rows, (Rows{{"1", "a"}, {"2", std::nullopt}}));
  EXPECT_EQ(contents.batches, 1u);
  ASSERT_EQ(logs_.size(), 1u);
}

TEST_F(AthenaPollingTest, CollectionPagesHeaderRowsAndCellCounts) {
  // With a limit of 5, the header row is dropped, the third cell of the first row is cut off and
  // the short second row is filled with an absent cell, leaving two rows.
  client_.pages[""] = page_of({"a", "b"}, {{"a", "b"}, {"1", "2", "extra"}, {"3"}}, "t1", 7);
  client_.pages["t1"] = page_of({"a", "b"}, {{"a", "b"}, {"4", "5"}}, std::nullopt, 9);
  auto collected = await(collect_athena_query_result(client_, "q-1", 5));
  ASSERT_TRUE(collected) << collected.error().message;
  // The row equal to the labels on the second page is kept as data: a header is looked for on the
  // first page only.
  EXPECT_EQ(rows_of(collected->rows), (Rows{{"1", "2"}, {"3", std::nullopt}, {"a", "b"}, {"4", "5"}}));
  // The first update count wins; the 9 on the second page does not replace it.
  EXPECT_EQ(collected->update_count, 7);
  EXPECT_FALSE(collected->truncated);
  ASSERT_EQ(client_.page_calls.size(), 2u);
  // Two of the five rows were already held, so the second call asks for 5 - 2 = 3.
  EXPECT_EQ(client_.page_calls[1], (std::pair<std::optional<std::string>, std::int32_t>{"t1", 3}));

  // A first row with an absent cell is data.
  client_.pages[""] = page_of({"a"}, {{std::nullopt}, {"x"}});
  auto kept = await(collect_athena_query_result(client_, "q-1", 5));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->rows.size(), 2u);

  // Rows read before any page named the columns have no cells in them.
  client_.pages[""] = page_of({}, {{"x", "y"}}, "t1");
  client_.pages["t1"] = page_of({"a", "b"}, {{"1"}});
  auto late = await(collect_athena_query_result(client_, "q-1", 5));
  ASSERT_TRUE(late);
  EXPECT_EQ(rows_of(late->rows), (Rows{{std::nullopt, std::nullopt}, {"1", std::nullopt}}));
}

TEST_F(AthenaPollingTest, ARepeatedNextTokenEndsTheCollectionAsFailed) {
  register_run();
  client_.states = {snapshot_in("SUCCEEDED")};
  client_.pages[""] = page_of({"a"}, {{"1"}}, "again");
  // This page names itself as the next and brings no rows, so neither an ending token nor the row
  // limit would stop the loop. The collector must notice the repeated token.
  client_.pages["again"] = page_of({"a"}, {}, "again");
  auto status = poll();
  ASSERT_TRUE(status) << status.error();
  // The poll itself succeeds: the collection error becomes the query's final state, with its own
  // log entry and no result file.
  EXPECT_EQ(status->state, "failed");
  EXPECT_EQ(status->error, "Athena returned a repeated pagination token.");
  EXPECT_EQ(client_.page_calls.size(), 2u);
  ASSERT_EQ(logs_.size(), 1u);
  const auto& details = std::get<corvabel::protocol::logs::SqlOperation>(logs_[0].details);
  ASSERT_TRUE(details.error);
  EXPECT_EQ(details.error->error_type, "AthenaResultCollectionError");
  EXPECT_EQ(files_in(athena_query_base_dir(dir_.path(), "q-1")), 0u);
}

TEST_F(AthenaPollingTest, AStatementWithoutColumnsSucceedsWithNoRows) {
  register_run();
  client_.states = {snapshot_in("SUCCEEDED")};
  client_.pages[""] = page_of({}, {{}});
  auto status = poll(poll_request(0));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, "succeeded");
  ASSERT_TRUE(status->result);
  EXPECT_TRUE(status->result->columns.empty());
  EXPECT_EQ(status->result->row_count, 0u);
  EXPECT_EQ(client_.page_calls.at(0).second, 1);  // maxRows 0 reads at most one row
  const ArrowContents contents = read_arrow(status->result->arrow_ipc_path);
  EXPECT_TRUE(contents.fields.empty());
  EXPECT_TRUE(contents.rows.empty());
  // Even a result with no columns and no rows is written as a readable stream with one empty
  // batch.
  EXPECT_EQ(contents.batches, 1u);
  const auto& details = std::get<corvabel::protocol::logs::SqlOperation>(logs_.at(0).details);
  // The log carries the limit as requested, 0, and not the page size of 1 that was sent to Athena.
  EXPECT_EQ(details.limit, 0u);
}

// ---- Cancelling ----

TEST_F(AthenaPollingTest, CancelStopsWaitsAndCachesTheOutcome) {
  ASSERT_FALSE(cancel("q-9"));
  EXPECT_EQ(cancel("q-9").error(), "Athena query is not tracked in this session");

  register_run();
  client_.stop_failure = "denied";
  clock_->advance(5s);
  auto refused = cancel();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "denied");
  EXPECT_FALSE(cancel_requested());
  // Athena refused the stop, so the query is shown as running again and not as cancelling.
  EXPECT_EQ(poll()->state, "running");

  client_.stop_failure.reset();
  client_.after_stop = snapshot_in("CANCELLED");
  ASSERT_TRUE(cancel());
  EXPECT_EQ(await(manager_.tab_binding("tab-1")), std::nullopt);
  // Time passing after the cancel must not count: the elapsed time stays at the 5 seconds reached
  // when it was accepted.
  clock_->advance(20s);
  auto status = poll();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "cancelled");
  EXPECT_EQ(status->elapsed_ms, 5000u);  // when the cancel was accepted
  // The cancel and the poll after it share one log entry.
  EXPECT_EQ(logs_.size(), 1u);

  const std::size_t stops = client_.stops;
  ASSERT_TRUE(cancel());  // cached: nothing asked
  EXPECT_EQ(client_.stops, stops);
}

// ---- Result files ----

TEST(AthenaResultFiles, SanitizedFoldersAndLexicalPathChecks) {
  // Letters, digits, the hyphen and the underscore stay. Each other character becomes one
  // underscore, and é counts as one character although it takes two bytes in UTF-8.
  EXPECT_EQ(sanitize_path_component("ab-C9._/é"), "ab-C9____");
  EXPECT_EQ(sanitize_path_component(""), "");
  // An empty id adds no folder, so the path is the common root itself. For ../x the two dots and
  // the slash each become an underscore, which leaves no way up out of the root.
  EXPECT_EQ(athena_query_base_dir("/data", ""), fs::path("/data/athena-queries"));
  EXPECT_EQ(athena_query_base_dir("/data", "../x"), fs::path("/data/athena-queries/___x"));

  const fs::path dir = "/data/athena-queries/q";
  // These are checks on the text alone; none of the paths need exist. Doubled slashes and single
  // dots pass, but a parent step is refused even where it leads back inside. The qq case shows
  // that whole components are compared, not a string prefix. The last path is given its length,
  // 39, so that the string does not end at the zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/data/athena-queries/q/query-1.arrow", ""},
      {"/data/athena-queries/q//./query-1.arrow", ""},
      {"data/athena-queries/q/query-1.arrow", "Athena query result path must be absolute"},
      {"/data/athena-queries/q/../q/query-1.arrow", "Athena query result path cannot contain traversal components"},
      {"/data/athena-queries/qq/query-1.arrow", "Athena query result path is outside the allowed directory"},
      {"/data/athena-queries/query-1.arrow", "Athena query result path is outside the allowed directory"},
      {std::string("/data/athena-queries/q/query-1.arrow\0.x", 39), "Athena query result path is invalid"},
  };
  for (const auto& [path, message] : cases) {
    auto checked = validate_athena_result_path_lexical(dir, path);
    EXPECT_EQ(checked ? std::string() : checked.error(), message) << path;
  }
}

TEST(AthenaResultFiles, HeldRowsAreWrittenCellForCell) {
  // Absent cells first, after present ones and across bitmap bytes; a label
  // past the held columns reads as absent cells.
  Rows rows;
  // The first column is absent in rows 0, 9 and 18, which fall into three different bytes of the
  // validity bitmap. The second is absent everywhere but in row 17, whose empty string must come
  // back as present.
  for (int r = 0; r < 20; ++r) {
    rows.push_back({r % 9 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(r)),
                    r == 17 ? std::optional<std::string>("") : std::nullopt});
  }
  TestDir dir;
  auto written = write_athena_arrow_ipc(dir.path(), "q-1", {"a", "b", "c"}, AthenaResultRows(2, rows));
  ASSERT_TRUE(written) << written.error();
  // The held rows have two columns for three labels, so the expected rows gain an absent cell at
  // the end.
  for (auto& row : rows) row.push_back(std::nullopt);
  const ArrowContents contents = read_arrow(*written);
  EXPECT_EQ(contents.fields, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(contents.rows, rows);
  EXPECT_EQ(contents.batches, 1u);
}

TEST(AthenaResultFiles, AcknowledgingDeletesOnlyInsideTheQueryFolder) {
  TestDir dir;
  auto written = write_athena_arrow_ipc(dir.path(), "q-1", {"a"}, AthenaResultRows(1, {{"1"}}));
  ASSERT_TRUE(written) << written.error();
  ASSERT_TRUE(ack_query_result_path(dir.path(), "q-1", *written));
  EXPECT_FALSE(fs::exists(*written));
  EXPECT_TRUE(ack_query_result_path(dir.path(), "q-1", *written));  // already gone

  // A link inside the folder that leads out is refused; its target stays.
  const fs::path outside = dir.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  const fs::path link = athena_query_base_dir(dir.path(), "q-1") / "query-link.arrow";
  fs::create_symlink(outside, link);
  // By its text alone the path lies inside the query folder, so the refusal depends on following
  // the link to where it really points.
  auto refused = ack_query_result_path(dir.path(), "q-1", link);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Athena query result path is outside the allowed directory");
  EXPECT_TRUE(fs::exists(outside));
}

TEST(AthenaResultFiles, PruningRemovesFoldersOlderThanADay) {
  TestDir dir;
  const fs::path root = dir.path() / "athena-queries";
  fs::create_directories(root / "old");
  fs::create_directories(root / "young");
  std::ofstream(root / "old" / "query-1.arrow") << "x";
  std::ofstream(root / "plain-file") << "x";
  // One fixed time serves both for setting the ages and for the pruning, so the one-second margins
  // do not depend on how fast the test runs.
  const auto now = fs::file_time_type::clock::now();
  // Set after the file inside was created, since adding an entry renews the folder's own time. A
  // day is 86,400 seconds, so the two folders lie one second to either side of it.
  fs::last_write_time(root / "old", now - 86'401s);
  fs::last_write_time(root / "young", now - 86'399s);
  // Older than a day as well, but only folders are removed.
  fs::last_write_time(root / "plain-file", now - 100'000s);
  prune_old_query_results(dir.path(), now);
  EXPECT_FALSE(fs::exists(root / "old"));
  EXPECT_TRUE(fs::exists(root / "young"));
  EXPECT_TRUE(fs::exists(root / "plain-file"));
  prune_old_query_results(dir.path() / "missing", now);  // nothing to list: no failure
}

// ---- Export ----

TEST(AthenaExport, LabelsAndFormats) {
  // A repeated label gets a number, and the empty one is named after its position counted from 0,
  // here 2.
  EXPECT_EQ(athena_export_labels({"id", "id", ""}), (std::vector<std::string>{"id", "id_2", "col_2"}));
  // The second a would become a_2, but that name is taken, so the number goes up to 3.
  EXPECT_EQ(athena_export_labels({"a_2", "a", "a"}), (std::vector<std::string>{"a_2", "a", "a_3"}));
  EXPECT_EQ(AthenaQueryExportFormat::from_str("CSV"), AthenaQueryExportFormat{AthenaQueryExportFormat::Kind::csv});
  EXPECT_EQ(AthenaQueryExportFormat::from_str("Json"), AthenaQueryExportFormat{AthenaQueryExportFormat::Kind::json});
  EXPECT_FALSE(AthenaQueryExportFormat::from_str(" csv"));
  EXPECT_FALSE(AthenaQueryExportFormat::from_str(""));
}

// Starts each test with a finished three-row result on disk, made through the normal poll and so
// recorded by the manager, which export and acknowledgement check the path against.
class AthenaExportTest : public AthenaPollingTest {
 protected:
  void SetUp() override {
    register_run();
    client_.states = {snapshot_in("SUCCEEDED")};
    // The first row differs from the labels, so it is not taken for a header. The repeated label,
    // the cell with comma, quotes and line break, and the absent cell are there for the export
    // formats.
    client_.pages[""] =
        page_of({"id", "id", "note"}, {{"1", "x", "plain"}, {"2", "y", "a,\"b\"\nc"}, {"3", "z", std::nullopt}});
    auto status = poll();
    ASSERT_TRUE(status && status->result) << (status ? "no result" : status.error());
    path_ = status->result->arrow_ipc_path;
    // Only the path is set. The folder does not exist yet, so the first export has to create it.
    out_ = dir_.path() / "Downloads";
  }

  // Rows left out mean all rows, whereas an empty list is refused. The format must be a known
  // name, as the parsed value is used without a check.
  std::expected<std::string, std::string> export_as(std::string format, std::string filename,
                                                    std::optional<std::vector<std::uint64_t>> rows = {},
                                                    bool pretty = true, std::optional<std::string> path = {}) {
    return await(manager_.export_query_result_to_dir(dir_.path(), "q-1", path.value_or(path_),
                                                     *AthenaQueryExportFormat::from_str(format), std::move(filename),
                                                     std::move(rows), pretty, out_));
  }

  std::string path_;
  fs::path out_;
};

TEST_F(AthenaExportTest, CsvAndJsonByteForByte) {
  auto csv = export_as("csv", "report");
  ASSERT_TRUE(csv) << csv.error();
  EXPECT_EQ(fs::path(*csv), out_ / "report.csv");
  // Only the cell that needs it is quoted, with its inner quotes doubled; the absent cell is an
  // empty field.
  EXPECT_EQ(read_text(*csv), "id,id_2,note\n1,x,plain\n2,y,\"a,\"\"b\"\"\nc\"\n3,z,\n");
  auto second = export_as("CSV", "report");
  ASSERT_TRUE(second);
  EXPECT_EQ(fs::path(*second), out_ / "report_1.csv");

  // The selection is a set, not an order: 2, 0, 2 gives rows 0 and 2 once each, in file order.
  auto pretty = export_as("json", "rows", std::vector<std::uint64_t>{2, 0, 2});
  ASSERT_TRUE(pretty) << pretty.error();
  EXPECT_EQ(read_text(*pretty),
            "[\n  {\n    \"id\": \"1\",\n    \"id_2\": \"x\",\n    \"note\": \"plain\"\n  },\n"
            "  {\n    \"id\": \"3\",\n    \"id_2\": \"z\",\n    \"note\": null\n  }\n]");
  // Row 7 is past the end of the three rows and is passed over, and the repeated 1 counts once.
  // The name already has its extension and does not get another.
  auto compact = export_as("json", "compact.json", std::vector<std::uint64_t>{1, 1, 7}, false);
  ASSERT_TRUE(compact);
  EXPECT_EQ(fs::path(*compact).filename(), "compact.json");
  EXPECT_EQ(read_text(*compact), R"([{"id":"2","id_2":"y","note":"a,\"b\"\nc"}])");
  // A selection that matches no row still writes a file, unlike an empty selection, which is an
  // error.
  auto none = export_as("json", "none", std::vector<std::uint64_t>{9}, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(read_text(*none), "[]");
}

TEST_F(AthenaExportTest, ASaveKilledWhileWritingLeavesNothingUnderAName) {
  fs::create_directories(out_);
  // The plain name is taken beforehand, so the test also shows that a broken save leaves an
  // earlier file as it was.
  std::ofstream(out_ / "report.csv") << "old";
  for (const rlim_t limit : {rlim_t{0}, rlim_t{8}}) {
    for (const char* format : {"csv", "json"}) {
      ASSERT_TRUE(corvabel_test::killed_while_saving(limit, [&] {
        (void)export_query_result_path(dir_.path(), "q-1", path_, *AthenaQueryExportFormat::from_str(format), "report",
                                       std::nullopt, true, out_);
      })) << limit;
      // The older file must be the only entry: no partly written report under a numbered name or
      // as JSON, and no temporary file either.
      EXPECT_EQ(corvabel_test::names_in(out_), std::vector<std::string>{"report.csv"}) << limit << format;
    }
  }
  EXPECT_EQ(read_text((out_ / "report.csv").string()), "old");
}

TEST_F(AthenaExportTest, RefusalsAndNames) {
  // Each name is refused with its own message. The absolute path is recognised before its
  // separator is, and the name with a zero byte needs its length given to keep all three
  // characters.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"", "Export filename cannot be empty"},
      {"  ", "Export filename cannot be empty"},
      {"/abs", "Export filename must not be an absolute path"},
      {"a/b", "Export filename cannot contain path separators"},
      {"a/", "Export filename cannot contain path separators"},
      {"..", "Export filename cannot contain path separators"},
      {std::string("a\0b", 3), "Export filename cannot contain path separators"},
  };
  for (const auto& [name, message] : names) {
    auto refused = export_as("csv", name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), message) << name;
  }
  auto empty = export_as("csv", "r", std::vector<std::uint64_t>{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "No rows selected for export");
  // The path is compared with the one recorded for the query, so the caller cannot choose another
  // file to export.
  auto wrong = export_as("csv", "r", std::nullopt, true, path_ + "x");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Athena query result path does not match recorded metadata");

  // An extension that matches in any case is kept, trailing dots are dropped before one is added,
  // and the extension of another format counts as part of the name.
  for (const auto& [name, written] : std::vector<std::pair<std::string, std::string>>{
           {"report.CSV", "report.CSV"}, {"report..", "report.csv"}, {"report.json", "report.json.csv"}}) {
    auto exported = export_as("csv", name);
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(fs::path(*exported).filename(), written);
  }
  // A link planted under the free name is never written through.
  fs::create_symlink(dir_.path() / "elsewhere", out_ / "planted.csv");
  // The link's target does not exist, so a test that follows links would call the name free. It
  // must count as taken, and the export moves on to planted_1.csv.
  auto planted = export_as("csv", "planted");
  ASSERT_TRUE(planted);
  EXPECT_EQ(fs::path(*planted).filename(), "planted_1.csv");
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));
}

TEST_F(AthenaExportTest, AResultFileCutShortFailsTheExport) {
  // Cut inside the batch's body, and at its last bytes: a batch that cannot
  // be read fails the export, and no rows of it are saved.
  const auto size = fs::file_size(path_);
  for (const std::uintmax_t cut : {size - 100, size - 20}) {
    fs::resize_file(path_, cut);
    auto exported = export_as("csv", "cut");
    ASSERT_FALSE(exported) << cut;
    EXPECT_TRUE(exported.error().starts_with("Failed to read Arrow batch: ")) << exported.error();
    EXPECT_FALSE(fs::exists(out_ / "cut.csv"));
  }
}

TEST_F(AthenaExportTest, AcknowledgingDeletesTheFileAndForgetsTheQuery) {
  // A path other than the recorded one is refused before anything is deleted.
  auto wrong = await(manager_.ack_query_result(dir_.path(), "q-1", path_ + "x"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Athena query result path does not match recorded metadata");
  EXPECT_TRUE(fs::exists(path_));
  ASSERT_TRUE(await(manager_.ack_query_result(dir_.path(), "q-1", path_)));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(await(manager_.run("q-1")));
  EXPECT_EQ(await(manager_.tab_binding("tab-1")), std::nullopt);
  // The free function accepts a file that is already gone, but the manager has forgotten the query
  // after the first acknowledgement and so refuses a second one.
  auto again = await(manager_.ack_query_result(dir_.path(), "q-1", path_));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Athena query is not tracked in this session");
}

}  // namespace
}  // namespace corvabel_lib::service::athena_query_service
