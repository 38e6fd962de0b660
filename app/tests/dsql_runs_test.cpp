// Script runs in the session manager over scripted connections, a manual
// clock and a scratch result store: the first and final statuses, refusals,
// cancellation, capture into the store, job memos, update pacing and the
// SQL log; and the pure helpers (log entries, cells, export names, index
// recognition).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <corvabel/dsql/script/statement.hpp>
#include <corvabel/dsql/session/clock.hpp>
#include <platform/arrow/array_builder.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/writer.hpp>

#include "corvabel_lib/service/dsql_session_manager/catalog.hpp"
#include "corvabel_lib/service/dsql_session_manager/logs.hpp"
#include "corvabel_lib/service/dsql_session_manager/manager.hpp"
#include "corvabel_lib/service/dsql_session_manager/observer.hpp"
#include "corvabel_lib/service/dsql_session_manager/results.hpp"
#include "support/killed_save.hpp"
#include "tab_session_fake.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::service::dsql_session_manager {
namespace runs_test {

using namespace std::chrono_literals;
namespace dsql = corvabel::dsql;
namespace proto = corvabel::protocol::dsql;
namespace plog = corvabel::protocol::logs;
using dsql::session::testing::FakeConnector;
using SS = proto::DsqlStatementState;

// Polls a condition that runtime threads bring about in real time: up to 20,000 tries with 1 ms
// sleeps between them, so it gives up after at least 20 seconds. It does not move the manual
// clock, so a condition that depends on that clock needs an advance from the test first.
template <class Done>
bool soon(Done done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Stands in for the window and the connection list. Emitted updates are recorded in order of
// arrival, and `held` is kept beside them as the run that a receiver merging the updates would
// have. Callbacks can come from runtime threads while the test thread reads, hence the mutex.
class RunsEnvironment final : public DsqlEnvironment {
 public:
  // Guards the vectors and `held`. It is not recursive, so code that holds it must not call copy()
  // or window(), which lock it themselves.
  std::mutex mutex;
  std::vector<DsqlSessionStatus> sessions;
  std::vector<DsqlRunStatus> runs;
  std::vector<DsqlRunStatus> partial;  // the paced updates, also in `runs`
  std::vector<plog::BackendLogEntry> logs;
  std::vector<std::shared_ptr<FakeConnector>> connectors;
  std::function<void(const DsqlSessionStatus&)> before_session;  // set before the manager sends any

  // An unknown id is a successful answer with nothing in it, not an error. The manager has to turn
  // that into its own "connection was not found" message, which RefusalsStartNothing checks.
  std::expected<std::optional<DsqlConnection>, std::string> connection(std::string_view id) override {
    if (id != "a") return std::optional<DsqlConnection>();
    DsqlConnection out;
    out.id = "a";
    out.profile_name = "p";
    // The last part of this ARN, "abc", is what the first run test expects as the database of the
    // log entry's group.
    out.cluster_arn = "arn:aws:dsql:us-east-1:123456789012:cluster/abc";
    out.role = "admin";
    return std::optional(out);
  }
  // A new fake is made on each call and a shared pointer to it is kept, so the connector lives at
  // least as long as the environment.
  dsql::ConnectorPtr connector(const DsqlConnection&, std::optional<std::string>) override {
    auto made = std::make_shared<FakeConnector>();
    std::lock_guard guard(mutex);
    connectors.push_back(made);
    return made;
  }
  void touch_connection(std::string_view, std::string_view) override {}
  void forget_catalog(std::string_view) override {}
  void credentials_changed(const credentials::ProfileCredentialsChanged&) override {}
  void emit_session_updated(const DsqlSessionStatus& status) override {
    // The hook runs before the lock is taken. A hook that sleeps therefore delays its own update
    // alone, and another thread could record a later update first.
    // SessionUpdatesLeaveInTheOrderTheyWereRead depends on this: the order has to come from the
    // manager, not from this mutex.
    if (before_session) before_session(status);
    std::lock_guard guard(mutex);
    sessions.push_back(status);
  }
  void emit_run_updated(const DsqlRunStatus& status) override {
    std::lock_guard guard(mutex);
    runs.push_back(status);
    // A full status replaces whatever was held, so a new run starts the merge afresh.
    held = status;
  }
  void emit_run_changes(const DsqlRunStatus& changes) override {
    std::lock_guard guard(mutex);
    runs.push_back(changes);
    partial.push_back(changes);
    // Merged as the window merges it.
    std::vector<proto::DsqlStatementResult> statements = std::move(held.statements);
    // The statement is taken by value because its notices are rebuilt below, while the recorded
    // copies in `runs` and `partial` must stay as they were sent.
    for (proto::DsqlStatementResult statement : changes.statements) {
      // A changed statement is placed by its index in the script, not by its position in the
      // update. An update with the single statement 1 grows an empty list to two entries and
      // leaves slot 0 at its default.
      const std::size_t index = statement.span.index;
      if (statements.size() <= index) statements.resize(index + 1);
      // `notices_from` says how many of the notices already held stay in front of the ones sent.
      // With [a, b] held, a value of 2 and [c] in the update give [a, b, c]. Without it the
      // update's list is the whole list and replaces the old one. The exchange clears the field,
      // so that the merged statement can compare equal to one from a full status.
      if (const auto from = std::exchange(statement.notices_from, std::nullopt)) {
        std::vector<proto::DsqlNotice> notices(statements[index].notices.begin(),
                                               statements[index].notices.begin() + static_cast<std::ptrdiff_t>(*from));
        notices.insert(notices.end(), statement.notices.begin(), statement.notices.end());
        statement.notices = std::move(notices);
      }
      statements[index] = std::move(statement);
    }
    // Apart from the statements, everything in an update is complete and is taken over as it
    // stands. The merged list was moved out of `held` beforehand, because this assignment
    // overwrites the statements with the partial ones.
    held = changes;
    held.statements = std::move(statements);
  }
  // The run as the window holds it after the updates so far.
  DsqlRunStatus window() {
    std::lock_guard guard(mutex);
    return held;
  }
  // The merge result so far, guarded by `mutex` like the vectors; read it through window().
  DsqlRunStatus held;
  void emit_log(const plog::BackendLogEntry& entry) override {
    std::lock_guard guard(mutex);
    logs.push_back(entry);
  }
  // Takes one of the vectors above by reference but reads its contents under the lock, so the
  // caller gets a snapshot that later updates do not change.
  template <class T>
  std::vector<T> copy(const std::vector<T>& of) {
    std::lock_guard guard(mutex);
    return of;
  }
};

// Lets block_on run a plain callable on the runtime. The callable is taken by value and so lives
// in the coroutine's frame. A gtest ASSERT inside such a body returns from the body alone; the
// test function carries on after block_on.
platform::async::Task<void> on_runtime(std::function<void()> body) {
  body();
  co_return;
}

// Builds a request for connection "a", the one id the environment knows. Without a limit the
// request carries none, which is different from a limit of 0: that one is refused.
proto::DsqlRunRequest request(std::string script, std::optional<std::uint32_t> limit = std::nullopt,
                              std::string tab = "t1") {
  return proto::DsqlRunRequest{std::move(tab), "a",
                               proto::DsqlRunTargetRequest{std::move(script), 0, std::nullopt, true, limit}};
}

// A whole manager over the fake environment, with a real runtime and a real result store in a
// scratch folder. Time for pacing and timestamps comes from the manual clock, while the runtime's
// threads and timers run in real time, so the tests mix clock advances with short sleeps.
class RunsTest : public ::testing::Test {
 protected:
  // The wall clock starts at 1767225600 seconds after the Unix epoch, which is 2026-01-01 00:00:00
  // UTC. The job test expects exactly this time as text, so changing the start means changing that
  // expectation too.
  RunsTest()
      : environment_(std::make_shared<RunsEnvironment>()),
        clock_(std::make_shared<dsql::session::ManualClock>(std::chrono::system_clock::time_point(1767225600s))),
        manager_(environment_, clock_,
                 corvabel::sql_results::store::ResultStore::with_writer_options(dir_.path() / "sql-results", 5000,
                                                                                8'388'608),
                 SessionManagerSettings::desktop()) {}
  ~RunsTest() override {
    (void)runtime_.block_on(on_runtime([&] { manager_.shutdown(); }));
  }

  // Returns the first status, the one run_script answers with while the run may still go on. The
  // call is made from inside the runtime, as a body for on_runtime.
  std::expected<DsqlRunStatus, std::string> start(const proto::DsqlRunRequest& req) {
    // The placeholder error shows up in the test's message if the body did not get to run, instead
    // of being taken for an answer of the manager.
    std::expected<DsqlRunStatus, std::string> out = std::unexpected(std::string("not run"));
    EXPECT_TRUE(runtime_.block_on(on_runtime([&] { out = manager_.run_script(req); })));
    return out;
  }
  // The run's final status, once its SQL log entry went out.
  DsqlRunStatus finished(const std::string& run_id) {
    // A final state alone is not enough to wait for: the tab must also have let go of the run,
    // since a start during a run is refused. The check looks at tab "t1", so this helper fits runs
    // made with the default tab.
    EXPECT_TRUE(soon([&] {
      auto status = manager_.run_status(run_id);
      return status && status->state != proto::DsqlRunState::running && !active("t1");
    }));
    return *manager_.run_status(run_id);
  }
  // Reads the manager's own state under its mutex, as the runtime's threads change it. A tab
  // without an entry counts as having no active run.
  bool active(const std::string& tab) {
    auto guard = lock(manager_.inner()->state_mutex);
    auto found = manager_.inner()->state.tabs.find(tab);
    return found != manager_.inner()->state.tabs.end() && found->second.active_run;
  }
  std::vector<SS> states(const DsqlRunStatus& status) {
    std::vector<SS> out;
    for (const auto& s : status.statements) out.push_back(s.state);
    return out;
  }

  // The order of these members matters, because they are destroyed from the last to the first. The
  // manager goes before the clock, the runtime and the scratch folder it works with, and `dir_`
  // must exist before the constructor uses its path for the store.
  TestDir dir_;
  platform::async::Runtime runtime_{{.worker_threads = 2}};
  std::shared_ptr<RunsEnvironment> environment_;
  std::shared_ptr<dsql::session::ManualClock> clock_;
  DsqlSessionManager manager_;
};

TEST_F(RunsTest, ARunGoesThroughItsStatementsIntoTheStoreAndTheLog) {
  // The middle statement fails on purpose. The third one still runs and the run ends as completed
  // without an error of its own: a failed statement is reported on the statement, not on the run.
  auto first = start(request("SELECT 1;\nFAIL;\nROWS 3"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->state, proto::DsqlRunState::running);
  EXPECT_EQ(first->finished_at, std::nullopt);
  // The answer shows the run before its first statement began, so the caller has the whole list of
  // statements to display from the start.
  EXPECT_EQ(states(*first), (std::vector<SS>{SS::pending, SS::pending, SS::pending}));
  ASSERT_TRUE(soon([&] { return environment_->copy(environment_->logs).size() == 1; }));

  const DsqlRunStatus last = finished(first->run_id);
  EXPECT_EQ(last.state, proto::DsqlRunState::completed);
  EXPECT_EQ(last.error, std::nullopt);
  EXPECT_EQ(states(last), (std::vector<SS>{SS::succeeded, SS::failed, SS::succeeded}));
  ASSERT_TRUE(last.statements[1].error);
  // 42601 is PostgreSQL's code for a syntax error; it has to arrive unchanged from the connection.
  EXPECT_EQ(last.statements[1].error->sql_state, "42601");
  const auto& summary = last.statements[2].result;
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->row_count, 3u);
  EXPECT_TRUE(summary->complete);
  EXPECT_TRUE(summary->sortable);
  EXPECT_EQ(summary->columns, (std::vector<proto::DsqlResultColumn>{{"n", "int4", std::nullopt}}));
  {
    auto guard = lock(manager_.inner()->state_mutex);
    // `result_tabs` maps a result id to the tab that owns it. Closing the tab uses this ownership
    // to release results, as the sort test below shows.
    EXPECT_EQ(manager_.inner()->state.result_tabs.at(summary->result_id), "t1");
  }
  auto window = manager_.inner()->results.read_window(summary->result_id, 0, 10);
  ASSERT_TRUE(window);

  // The final status went out last, as a partial update the window merges
  // into the run it holds; the session's runId came and went.
  const auto runs = environment_->copy(environment_->runs);
  // Just the lower bound is fixed, the first status and the final one. How many updates go out in
  // between depends on timing.
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs.front(), *first);
  EXPECT_EQ(runs.back().state, proto::DsqlRunState::completed);
  // Merging the partial updates into the first status must give exactly the status the manager
  // holds. A change that was not marked, or a notice sent twice, would show up here.
  EXPECT_EQ(environment_->window(), last);
  const auto sessions = environment_->copy(environment_->sessions);
  EXPECT_TRUE(std::ranges::any_of(sessions, [&](const auto& s) { return s.run_id == first->run_id; }));
  EXPECT_EQ(manager_.session_status("t1")->run_id, std::nullopt);

  const plog::BackendLogEntry entry = environment_->copy(environment_->logs).front();
  // One failed statement is enough to make the whole entry an error, although the run's state is
  // completed.
  EXPECT_EQ(entry.level, plog::LogLevel::error);
  EXPECT_EQ(entry.request_id, first->run_id);
  const auto& details = std::get<plog::SqlOperation>(entry.details);
  // The logged SQL is put together again from the split statements, each ended with a semicolon
  // and set on its own line. That is why the last one has a semicolon here and none in the script.
  EXPECT_EQ(details.sql, "SELECT 1;\nFAIL;\nROWS 3;");
  // The sum over the statements with a result: the three rows of the last statement.
  EXPECT_EQ(details.row_count, 3u);
  ASSERT_TRUE(details.error);
  EXPECT_EQ(details.error->error_type, "database");
  ASSERT_TRUE(details.statements);
  EXPECT_EQ(details.statements->size(), 3u);
  const auto& group = std::get<plog::SqlGroup>(entry.group);
  EXPECT_EQ(group.source_id, "a");
  EXPECT_EQ(group.database, "abc");
}

TEST_F(RunsTest, RefusalsStartNothing) {
  // The two values just outside the accepted range of 1 to 500,000.
  for (std::uint32_t limit : {0u, 500'001u}) {
    auto refused = start(request("SELECT 1", limit));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The row limit must be between 1 and 500,000.");
  }
  // The limit is checked before the tab gets a session, so a refused start leaves no trace of the
  // tab.
  EXPECT_EQ(manager_.session_status("t1"), std::nullopt);  // no session was made
  auto unknown = start(proto::DsqlRunRequest{"t1", "missing", {"SELECT 1", 0, std::nullopt, true, std::nullopt}});
  EXPECT_EQ(unknown.error(), "The connection was not found. It may have been deleted.");
  EXPECT_TRUE(environment_->copy(environment_->runs).empty());
}

TEST_F(RunsTest, AnEmptyScriptCompletesAtOnceWithOneUpdate) {
  // A script with nothing but a comment has no statements. The run is then finished within the
  // call: the answer is already the final status, and start and finish share one time. No session
  // is reported and no log entry is written, but the run is still kept for run_status.
  auto status = start(request("  -- nothing\n"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, proto::DsqlRunState::completed);
  EXPECT_EQ(status->finished_at, status->started_at);
  EXPECT_TRUE(status->statements.empty());
  EXPECT_EQ(environment_->copy(environment_->runs), std::vector<DsqlRunStatus>{*status});
  EXPECT_TRUE(environment_->copy(environment_->sessions).empty());
  EXPECT_FALSE(active("t1"));
  EXPECT_EQ(manager_.run_status(status->run_id), *status);
  EXPECT_TRUE(environment_->copy(environment_->logs).empty());
}

TEST_F(RunsTest, ATabKeepsItsTwoNewestRuns) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto status = start(request("SELECT 1"));
    ASSERT_TRUE(status) << status.error();
    // Waiting for the end is needed here, as the next start in the same tab would be refused while
    // this run is on.
    finished(status->run_id);
    ids.push_back(status->run_id);
  }
  // The third run pushed the first one out, and its id is now as unknown as one that was never
  // given out.
  EXPECT_EQ(manager_.run_status(ids[0]), std::nullopt);
  EXPECT_TRUE(manager_.run_status(ids[1]));
  EXPECT_TRUE(manager_.run_status(ids[2]));
}

TEST_F(RunsTest, CancelEndsTheRunAndASecondRunIsRefusedMeanwhile) {
  // HANG keeps its statement running until something ends it, which holds the run in a known place
  // for the refusal and the cancellation below.
  auto first = start(request("HANG; SELECT 2"));
  ASSERT_TRUE(first) << first.error();
  // Cancelling has to hit a statement that is really running. Before this point statement 0 could
  // still be pending, and its final state might then not be cancelled.
  ASSERT_TRUE(soon([&] {
    auto status = manager_.run_status(first->run_id);
    return status && status->statements[0].state == SS::running;
  }));
  auto second = start(request("SELECT 3"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "A run is already in progress in this tab. Cancel it or wait for it to finish.");
  // The refused start must not have replaced the run the session shows.
  EXPECT_EQ(manager_.session_status("t1")->run_id, first->run_id);

  // The answer has two layers: the outer one tells whether the call worked, the inner one whether
  // the tab is known. A tab with a session gets its status back.
  auto answered = runtime_.block_on(manager_.cancel_run("t1"));
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ((*answered)->run_id, std::nullopt);  // the run ended within the wait
  const DsqlRunStatus last = *manager_.run_status(first->run_id);
  EXPECT_EQ(last.state, proto::DsqlRunState::cancelled);
  // The statement that was cut off is cancelled, and the one after it, which had not begun, is
  // marked as not run.
  EXPECT_EQ(states(last), (std::vector<SS>{SS::cancelled, SS::not_run}));
  EXPECT_TRUE(last.finished_at);
  EXPECT_EQ(environment_->copy(environment_->logs).back().level, plog::LogLevel::warning);

  // A tab nobody has used is no error, just an empty answer.
  EXPECT_EQ(runtime_.block_on(manager_.cancel_run("nobody")).value(), std::nullopt);
  // With no run left to cancel, the call still answers with the session, and the tab stays usable:
  // the next start below succeeds.
  auto idle = runtime_.block_on(manager_.cancel_run("t1"));
  ASSERT_TRUE(idle && *idle);
  auto again = start(request("SELECT 3"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(finished(again->run_id).state, proto::DsqlRunState::completed);
}

TEST_F(RunsTest, CaptureFailuresAndJobsReachTheStatement) {
  // Four statements with four different ends: a value that cannot be decoded, a job, a COPY that
  // is blocked, and a plain query. The last one shows that none of the others stops the run.
  auto status = start(request("ROWS 20 10; JOB j-1; COPY t FROM STDIN; SELECT 1"));
  ASSERT_TRUE(status) << status.error();
  const DsqlRunStatus last = finished(status->run_id);
  EXPECT_EQ(states(last), (std::vector<SS>{SS::failed, SS::succeeded, SS::not_run, SS::succeeded}));
  // A value that does not decode fails the statement; its rows are dropped.
  const auto& decode = last.statements[0];
  ASSERT_TRUE(decode.error);
  // The server delivered the value without complaint and decoding it failed on this side, so the
  // kind is internal rather than database.
  EXPECT_EQ(decode.error->kind, proto::DsqlErrorKind::internal);
  EXPECT_TRUE(decode.error->message.find("invalid int4 text \"x\"") != std::string::npos) << decode.error->message;
  EXPECT_EQ(decode.result, std::nullopt);
  // The first non-empty value of a "job_id" result is the job.
  const auto& job = last.statements[1].job;
  ASSERT_TRUE(job);
  EXPECT_EQ(job->job_id, "j-1");
  EXPECT_EQ(job->state, proto::DsqlJobState::submitted);
  EXPECT_EQ(job->object_name, std::nullopt);
  // The manual clock's start time, as no wall time passes in this test.
  EXPECT_EQ(job->updated_at, "2026-01-01T00:00:00+00:00");
  {
    auto guard = lock(manager_.inner()->state_mutex);
    // The memo is kept under the connection and the job id together. The statement was not an
    // index creation, so the memo holds nothing but defaults, which matches the job's missing
    // object name.
    EXPECT_EQ(manager_.inner()->state.job_memos.at({"a", "j-1"}), catalog::JobMemo{});
    EXPECT_EQ(manager_.inner()->state.result_tabs.size(), 1u);  // the job result only
  }
  ASSERT_TRUE(last.statements[2].error);
  // The COPY statement carries an error although its state is not_run, unlike a statement that was
  // merely never reached.
  EXPECT_EQ(last.statements[2].error->kind, proto::DsqlErrorKind::copy_from_stdin_blocked);
  EXPECT_EQ(last.state, proto::DsqlRunState::completed);
}

TEST_F(RunsTest, AHeldBackUpdateIsSentByTheTimerButNeverAfterTheFinalOne) {
  // The record is built by hand, without a run behind it, so that the test alone decides when
  // something changes and when an update is asked for.
  auto record = std::make_shared<RunRecord>();
  record->status.run_id = "r";
  record->status.statements.resize(2);
  {
    // The `_locked` methods expect the caller to hold `status_mutex`; the block lets go of it
    // before the pacer needs the record.
    auto guard = lock(record->status_mutex);
    record->mark_changed_locked(1);
  }
  // A new pacer counts its interval from its creation, so the very first emit comes too early and
  // is held back.
  auto pacer = std::make_shared<observer::Pacer>(*manager_.inner(), record);
  (void)runtime_.block_on(on_runtime([&] { pacer->emit(); }));  // within the interval: held back
  EXPECT_TRUE(environment_->copy(environment_->runs).empty());
  // The second argument is the step that pacing looks at; the wall time stays as it is. The timer
  // sleeps in real time and then asks this clock whether the interval is over, so both have to
  // pass before the update goes out.
  clock_->advance(0ms, SessionManagerSettings::desktop().run_update_interval);
  ASSERT_TRUE(soon([&] { return environment_->copy(environment_->runs).size() == 1; }));
  // A paced update carries only the statement that changed.
  EXPECT_EQ(environment_->copy(environment_->partial).at(0).statements.size(), 1u);
  {
    auto guard = lock(record->status_mutex);
    record->status.state = proto::DsqlRunState::completed;
    record->mark_changed_locked(0);
  }
  (void)runtime_.block_on(on_runtime([&] { pacer->emit(); }));  // held back again, a timer pending
  DsqlRunStatus final_status = record->status_copy();
  // The final update has to take the place of the one held back. If the pending timer still fired
  // afterwards, a third update would follow the final status.
  pacer->emit_final(final_status);
  std::this_thread::sleep_for(400ms);  // past the pending timer's due time
  const auto runs = environment_->copy(environment_->runs);
  // Two updates: the one the timer sent and the final one.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs.back(), final_status);
}

// The held-back timer comes due just after an update went out (rows or
// notices that came as the slot opened): it sends nothing then, but waits
// for the interval after that update, so the run never sends two updates
// within one interval.
TEST_F(RunsTest, AHeldBackUpdateWaitsForTheIntervalAfterAnUpdateSentMeanwhile) {
  // The real interval is used, because the timer sleeps in real time while the manual clock
  // decides whether an update may leave. The test plays the two against each other.
  const auto interval = SessionManagerSettings::desktop().run_update_interval;
  auto record = std::make_shared<RunRecord>();
  record->status.run_id = "r";
  record->status.statements.resize(1);
  auto pacer = std::make_shared<observer::Pacer>(*manager_.inner(), record);
  const auto change = [&] {
    auto guard = lock(record->status_mutex);
    record->mark_changed_locked(0);
  };
  change();
  (void)runtime_.block_on(on_runtime([&] { pacer->emit(); }));  // within the interval: the timer is set
  clock_->advance(0ms, interval);
  change();
  (void)runtime_.block_on(on_runtime([&] { pacer->emit(); }));  // the slot is open: sent at once
  ASSERT_EQ(environment_->copy(environment_->partial).size(), 1u);
  // Marked without another emit, so the timer that is already set is the only thing that can send
  // this change.
  change();
  // When the timer wakes, the manual clock has not moved since the last update. For the pacer no
  // time has passed, so it has to wait again instead of sending.
  std::this_thread::sleep_for(2 * interval);  // past the timer's first due time
  EXPECT_EQ(environment_->copy(environment_->partial).size(), 1u);
  // Now the interval counted from the last update is over as well, and the timer sends the change
  // on a later wake-up.
  clock_->advance(0ms, interval);
  EXPECT_TRUE(soon([&] { return environment_->copy(environment_->partial).size() == 2; }));
  // No manager ends this hand-made record, so the test closes the pacer itself.
  pacer->close();
}

// A wall clock that, once armed, takes longer to read than the pacing
// interval: the run's end reads it while it settles the final status.
class SlowWallClock final : public dsql::session::Clock {
 public:
  // The sleep happens outside any lock of this class. `slow` is atomic because the test thread
  // sets it while threads of the runtime may be reading the clock.
  [[nodiscard]] dsql::session::WallTime now() const override {
    if (slow.load()) std::this_thread::sleep_for(400ms);
    return inner.now();
  }
  // Left without the delay, so that the pacer's own look at the time stays quick.
  [[nodiscard]] std::chrono::nanoseconds monotonic() const override { return inner.monotonic(); }

  dsql::session::ManualClock inner{std::chrono::system_clock::time_point(1767225600s)};
  std::atomic<bool> slow{false};
};

// The held-back timer comes due while the run ends. Had it sent the last
// changes then, they would carry the final state with only part of the
// statements, and the window would take that for the whole run.
TEST_F(RunsTest, NoPacedUpdateCarriesTheFinalStateAheadOfTheFinalUpdate) {
  // This test needs its own manager, since the fixture's one is tied to the plain manual clock. It
  // reports to the same environment but stores its results in a folder of its own, apart from the
  // fixture's store.
  auto clock = std::make_shared<SlowWallClock>();
  DsqlSessionManager manager(
      environment_, clock,
      corvabel::sql_results::store::ResultStore::with_writer_options(dir_.path() / "slow-results", 5000, 8'388'608),
      SessionManagerSettings::desktop());
  auto record = std::make_shared<RunRecord>();
  record->run_id = record->status.run_id = "r";
  record->tab_id = record->status.tab_id = "t1";
  record->status.statements.resize(2);
  // finish_run works through the pacer in the record, so the pending timer and the final update
  // must belong to the same pacer.
  record->pacer = std::make_shared<observer::Pacer>(*manager.inner(), record);
  {
    auto guard = lock(record->status_mutex);
    record->mark_changed_locked(1);
  }
  (void)runtime_.block_on(on_runtime([&] { record->pacer->emit(); }));  // within the interval: a timer pending
  // Armed after the setup, so the delay falls on the end of the run and not on the first emit.
  clock->slow = true;
  manager.inner()->finish_run(*record, dsql::session::RunReport{});
  clock->slow = false;
  std::this_thread::sleep_for(100ms);  // any update still on its way
  const auto runs = environment_->copy(environment_->runs);
  ASSERT_FALSE(runs.empty());
  // Checks every update but the last. Writing the bound as i + 1 < size also keeps it from
  // wrapping around, as size - 1 would for an empty list.
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) EXPECT_EQ(runs[i].state, proto::DsqlRunState::running);
  // The final update: the final header, and the statements the window
  // did not hold in their final form yet (here both).
  EXPECT_EQ(runs.back(), record->status_copy());
  // Both statements have to be there: statement 1 was marked but held back, and statement 0 had
  // not been sent at all.
  EXPECT_EQ(runs.back().statements.size(), 2u);
  (void)runtime_.block_on(on_runtime([&] { manager.shutdown(); }));
}

// The status forwarder read the session while the run was on, and its update
// is slow to leave; the run ends meanwhile and sends the settled session. The
// settled one must still be the last the window gets.
TEST_F(RunsTest, SessionUpdatesLeaveInTheOrderTheyWereRead) {
  // Set on the forwarder thread and read by the test thread, so it is atomic.
  std::atomic<bool> slow_one_sending{false};
  environment_->before_session = [&](const DsqlSessionStatus& status) {
    // Slows down just the update that still shows the run. The settled one passes at once and
    // would overtake it if the manager did not keep the order.
    if (!status.run_id) return;
    slow_one_sending = true;
    std::this_thread::sleep_for(300ms);
  };
  Inner& inner = *manager_.inner();
  {
    auto guard = lock(inner.state_mutex);
    // The tab is put into the manager's state by hand, with an active run "r" that no task is
    // working on. The test can so end the run at a chosen moment.
    TabEntry entry{.connection = {},
                   .tasks = {},
                   .recent_runs = {},
                   .active_run = "r",
                   .touched = true,
                   .session = dsql::session::tab::TabSession(std::make_shared<FakeConnector>(), clock_)};
    inner.state.tabs.emplace("t1", std::move(entry));
  }
  std::thread forwarder([&] { inner.on_session_status("t1", dsql::session::tab::SessionStatus{}); });
  // Once the flag is set, the forwarder has read the session with its run and is stuck in the
  // hook. Clearing the run any earlier could let it read the settled state, and there would be no
  // race to test.
  ASSERT_TRUE(soon([&] { return slow_one_sending.load(); }));
  {
    auto guard = lock(inner.state_mutex);
    inner.state.tabs.at("t1").active_run.reset();
  }
  // Called while the slow update is still on its way. It must wait for that one and then send what
  // it reads, now without a run.
  inner.emit_session("t1");
  // After the join both updates have been recorded, so the list can be read without polling.
  forwarder.join();
  const auto sessions = environment_->copy(environment_->sessions);
  ASSERT_EQ(sessions.size(), 2u);
  // Had the order been lost, "r" would be last, and the window would show a run that is over.
  EXPECT_EQ(sessions.front().run_id, "r");
  EXPECT_EQ(sessions.back().run_id, std::nullopt);
}

// The observer of a one-statement run on the manager's manual clock, with a
// row sink of one int4 column; updates go to the environment.
struct ObservedStatement {
  // The record and the session are made first because the observer refers to both. The watcher is
  // an optional so that it can be built in the body, after the record has got its pacer.
  ObservedStatement(DsqlSessionManager& manager, std::shared_ptr<dsql::session::ManualClock> clock)
      : record(std::make_shared<RunRecord>()),
        session(std::make_shared<FakeConnector>(), std::move(clock), SessionManagerSettings::desktop().tab) {
    record->run_id = record->status.run_id = "r";
    record->tab_id = "t1";
    record->status.statements.resize(1);
    record->pacer = std::make_shared<observer::Pacer>(*manager.inner(), record);
    watcher.emplace(manager.inner(), record, session, "SELECT g", std::nullopt, dsql::decode::DomainMap{});
    statement.index = 0;
  }
  ~ObservedStatement() { session.close(); }
  void start() {
    // The order is that of a real statement: it starts, then its sink is made, then the columns
    // are announced, and rows or notices come after that.
    watcher->statement_started(statement);
    sink = watcher->row_sink(statement);
    // 23 is PostgreSQL's type number for int4, and -1 means that the type has no modifier.
    const dsql::decode::ColumnSpec columns[] = {{"g", 23, -1}};
    sink->columns(columns);
  }
  bool push(int value) {
    // The row holds views into this string, so it has to live until the sink has taken the row.
    const std::string text = std::to_string(value);
    const std::optional<std::string_view> values[] = {text};
    return sink->row(values);
  }

  std::shared_ptr<RunRecord> record;
  dsql::session::tab::TabSession session;
  std::optional<observer::ConsoleObserver> watcher;
  dsql::script::Statement statement;
  std::unique_ptr<corvabel::dsql::RowSink> sink;
};

// A result's first window of rows goes out as soon as it is stored, though
// the interval since the run's last update is not over; later rows are paced.
TEST_F(RunsTest, AStatementsFirstWindowGoesOutAsSoonAsItIsStored) {
  // With N for kFirstWindowRows, the updates are: the start, then row N at once although just 10
  // ms have passed, then nothing until a full interval after that. Row N + 2 opens the next
  // update, which carries N + 1 as well.
  const auto interval = SessionManagerSettings::desktop().run_update_interval;
  (void)runtime_.block_on(on_runtime([&] {
    ObservedStatement observed(manager_, clock_);
    clock_->advance(0ms, interval);
    observed.start();  // the run's interval is over: sent at once
    ASSERT_EQ(environment_->copy(environment_->partial).size(), 1u);
    clock_->advance(0ms, 10ms);
    // The rows up to N - 1 stay back: the window is not full and the interval is not over.
    for (int i = 1; i < static_cast<int>(observer::kFirstWindowRows); ++i) EXPECT_FALSE(observed.push(i));
    EXPECT_EQ(environment_->copy(environment_->partial).size(), 1u);
    EXPECT_FALSE(observed.push(static_cast<int>(observer::kFirstWindowRows)));
    auto partial = environment_->copy(environment_->partial);
    ASSERT_EQ(partial.size(), 2u);
    const auto& sent = partial[1].statements.at(0);
    // The statement goes on, so the summary has a row count but is not marked complete yet.
    EXPECT_EQ(sent.state, SS::running);
    ASSERT_TRUE(sent.result);
    EXPECT_EQ(sent.result->row_count, observer::kFirstWindowRows);
    EXPECT_FALSE(sent.result->complete);
    // The rows sent are readable.
    auto window = manager_.inner()->results.read_window(sent.result->result_id, 0, 1000);
    // The update tells the window that it can fetch these rows. They must therefore be in the
    // store before the update leaves, not just counted.
    ASSERT_TRUE(window);
    EXPECT_EQ(window->total_rows, observer::kFirstWindowRows);

    // From here on an update per interval, counted from the one just sent.
    clock_->advance(0ms, interval - 1ms);
    EXPECT_FALSE(observed.push(0));
    EXPECT_EQ(environment_->copy(environment_->partial).size(), 2u);
    clock_->advance(0ms, 1ms);
    EXPECT_FALSE(observed.push(0));
    partial = environment_->copy(environment_->partial);
    ASSERT_EQ(partial.size(), 3u);
    // Both rows pushed since the first window are counted, including the one that was held back.
    EXPECT_EQ(partial[2].statements.at(0).result->row_count, observer::kFirstWindowRows + 2);
    observed.sink->statement_end();
    observed.record->pacer->close();
  }));
}

// A long statement's notices reach the window while it runs, paced like
// rows, each update carrying only the notices since the one before; the
// window puts them together into the list the statement ends with.
TEST_F(RunsTest, NoticesGoOutWhileTheirStatementRunsEachOnce) {
  const auto interval = SessionManagerSettings::desktop().run_update_interval;
  // A notice with a severity and a text and the other fields empty, so that two notices are equal
  // when their texts are.
  const auto notice = [](std::string text) { return dsql::DsqlNotice{"NOTICE", std::move(text), {}, {}}; };
  (void)runtime_.block_on(on_runtime([&] {
    ObservedStatement observed(manager_, clock_);
    clock_->advance(0ms, interval);
    observed.start();  // the run's interval is over: sent at once
    clock_->advance(0ms, interval);
    observed.sink->notice(notice("1 of 3"));  // sent at once
    clock_->advance(0ms, interval);
    observed.sink->notice(notice("2 of 3"));  // sent at once, alone
    clock_->advance(0ms, interval);
    observed.sink->notice(notice("3 of 3"));
    const auto partial = environment_->copy(environment_->partial);
    // One update for the start of the statement and one for each of the three notices, as the
    // clock moves a whole interval before each of them.
    ASSERT_EQ(partial.size(), 4u);
    EXPECT_TRUE(partial[0].statements.at(0).notices.empty());
    for (const auto& update : partial) {
      EXPECT_EQ(update.statements.at(0).state, SS::running);
      EXPECT_LE(update.statements.at(0).notices.size(), 1u);
    }
    // The last update carries "3 of 3" alone and says that two notices come before it.
    EXPECT_EQ(partial[3].statements.at(0).notices_from, 2u);
    EXPECT_EQ(environment_->window().statements.at(0).notices,
              (std::vector{notice("1 of 3"), notice("2 of 3"), notice("3 of 3")}));
    observed.sink->statement_end();
    observed.record->pacer->close();
  }));

  // The statement's final notices: a list that goes on from what was sent
  // goes on with the later ones; another is sent whole.
  RunRecord record;
  // This part needs neither a pacer nor a clock: it asks the record directly what the next update
  // would carry.
  record.status.statements.resize(1);
  const auto sent_after = [&](std::vector<dsql::DsqlNotice> final_list) {
    auto guard = lock(record.status_mutex);
    record.settle_notices_locked(0, std::move(final_list), std::nullopt);
    record.mark_changed_locked(0);
    // Released before take_changes, which unlike the two calls above does not carry the `_locked`
    // suffix.
    guard.unlock();
    return record.take_changes().statements.at(0);
  };
  // Nothing has been sent for this statement yet, so the list goes out whole and without a
  // starting point.
  auto first = sent_after({notice("a"), notice("b")});
  EXPECT_EQ(first.notices_from, std::nullopt);
  // [a, b, c] begins with the [a, b] already sent, so c is enough, starting from 2.
  auto more = sent_after({notice("a"), notice("b"), notice("c")});
  EXPECT_EQ(more.notices_from, 2u);
  EXPECT_EQ(more.notices, std::vector{notice("c")});
  // [x] does not continue [a, b, c]. A starting point would leave old notices in the window, so
  // the list is sent whole and replaces them.
  auto other = sent_after({notice("x")});
  EXPECT_EQ(other.notices_from, std::nullopt);
  EXPECT_EQ(other.notices, std::vector{notice("x")});
}

// However many notices a running statement raises, the run keeps its first
// and its last ones and counts the rest: every update, the window's merge of
// them, the status command and the final list say the same, and no update
// carries more than the kept ones.
TEST_F(RunsTest, ARunningStatementsNoticesStayBounded) {
  const auto interval = SessionManagerSettings::desktop().run_update_interval;
  const auto notice = [](int i) { return dsql::DsqlNotice{"NOTICE", std::to_string(i), {}, {}}; };
  const auto numbers = [](const std::vector<dsql::DsqlNotice>& notices) {
    std::vector<int> out;
    for (const auto& n : notices) out.push_back(std::stoi(n.message));
    return out;
  };
  // The notices that remain of 3,000: the first 500 and the last 500, which are 1 to 500 and 2501
  // to 3000.
  std::vector<int> ends;
  for (int i = 1; i <= 500; ++i) ends.push_back(i);
  for (int i = 2501; i <= 3000; ++i) ends.push_back(i);
  (void)runtime_.block_on(on_runtime([&] {
    ObservedStatement observed(manager_, clock_);
    clock_->advance(0ms, interval);
    observed.start();
    for (int i = 1; i <= 3000; ++i) {
      // The interval opens seven times, at 400, 800 and so on up to 2800. The window thus merges
      // updates from before the limit is reached as well as from the time when old notices are
      // already being dropped.
      if (i % 400 == 0) clock_->advance(0ms, interval);  // an update goes out now and then
      observed.sink->notice(notice(i));
    }
    clock_->advance(0ms, interval);
    // Sends what is left now, so the comparison below does not have to wait for a timer.
    observed.record->pacer->emit_now();
    for (const auto& update : environment_->copy(environment_->partial))
      EXPECT_LE(update.statements.at(0).notices.size(), 1000u);
    const auto window = environment_->window().statements.at(0);
    EXPECT_EQ(numbers(window.notices), ends);
    // The gap lies after the first 500 notices and stands for 2,000 of them: 3,000 raised less the
    // 1,000 kept.
    EXPECT_EQ(window.notices_omitted, (proto::DsqlOmittedNotices{500, 2000}));
    const auto status = observed.record->status_copy().statements.at(0);
    EXPECT_EQ(status.notices, window.notices);
    EXPECT_EQ(status.notices_omitted, window.notices_omitted);
    // The total counts the dropped notices too, though their texts are gone.
    EXPECT_EQ(observed.record->live_notices.at(0).total(), 3000u);
    observed.sink->statement_end();
    observed.record->pacer->close();
  }));
}

// Adds shortcuts for working with a stored result: making one through a real run, reading its
// first column and looking up its owner.
class ResultOpsTest : public RunsTest {
 protected:
  // Returns the id of the first statement's result, or an empty string if there is none. The
  // checks are EXPECTs with explicit returns because a gtest ASSERT cannot be used in a function
  // that returns a value.
  std::string result_of(std::string script) {
    auto first = start(request(std::move(script)));
    EXPECT_TRUE(first);
    if (!first) return {};
    const DsqlRunStatus last = finished(first->run_id);
    EXPECT_TRUE(last.statements.at(0).result);
    return last.statements.at(0).result ? last.statements.at(0).result->result_id : std::string();
  }
  // Reads the first 100 rows at most, enough for the small results here. A window that cannot be
  // read is reported as a failure and gives an empty list.
  std::vector<std::optional<std::string>> column(const std::string& id) {
    std::vector<std::optional<std::string>> out;
    auto window = manager_.read_result_window({id, 0, 100});
    EXPECT_TRUE(window) << (window ? "" : window.error());
    if (window)
      for (const auto& row : window->rows) out.push_back(row.at(0));
    return out;
  }
  // No value means that no tab owns the result; the result itself may still be in the store.
  std::optional<std::string> owner(const std::string& id) {
    auto guard = lock(manager_.inner()->state_mutex);
    auto found = manager_.inner()->state.result_tabs.find(id);
    if (found == manager_.inner()->state.result_tabs.end()) return std::nullopt;
    return found->second;
  }
};

TEST_F(ResultOpsTest, WindowsAreSlicesOfWhatIsStoredEvenPastTheEnd) {
  const std::string id = result_of("ROWS 5");
  struct Case {
    std::uint64_t offset;
    std::uint32_t limit;
    std::vector<std::optional<std::string>> cells;
  };
  // Past the end, or with a limit of 0, a window is empty but not an error. In the last case
  // offset plus limit does not fit in 64 bits: the sum would wrap around to 4,294,966,679, so an
  // end worked out by plain addition would be wrong.
  const Case cases[] = {
      {0, 2, {"1", "2"}}, {3, 100, {"4", "5"}}, {5, 1, {}}, {2, 0, {}}, {18446744073709551000ULL, 4294967295U, {}},
  };
  for (const Case& c : cases) {
    auto window = manager_.read_result_window({id, c.offset, c.limit});
    ASSERT_TRUE(window) << window.error();
    std::vector<std::optional<std::string>> cells;
    for (const auto& row : window->rows) cells.push_back(row.at(0));
    EXPECT_EQ(cells, c.cells) << c.offset;
    // The offset comes back as it was asked for, not cut down to the number of rows, so an answer
    // can be matched to its request.
    EXPECT_EQ(window->offset, c.offset);
    EXPECT_EQ(window->total_rows, 5u);
    EXPECT_EQ(window->result_id, id);
  }
  // A well-formed id that does not exist and a text that is no id at all give two different
  // errors.
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(manager_.read_result_window({unknown, 0, 1}).error(), "SQL result " + unknown + " was not found");
  EXPECT_EQ(manager_.read_result_window({"nope", 0, 1}).error(), "Invalid SQL result id");
}

TEST_F(ResultOpsTest, SortedCopiesBelongToTheSourcesTabAndOutliveTheSource) {
  const std::string id = result_of("ROWS 3");
  // Column 0 in descending order, as the rows 3, 2, 1 below confirm.
  const corvabel::sql_results::sort::SortKey down[] = {{0, true, false}};
  auto sorted = manager_.sort_result(id, down);
  ASSERT_TRUE(sorted) << sorted.error();
  // Sorting the same result by the same key again makes another copy with its own id; a copy is
  // not shared between callers.
  auto again = manager_.sort_result(id, down);
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(sorted->result_id, id);
  EXPECT_NE(sorted->result_id, again->result_id);
  EXPECT_EQ(sorted->columns, (std::vector<proto::DsqlResultColumn>{{"n", "int4", std::nullopt}}));
  EXPECT_EQ(sorted->row_count, 3u);
  EXPECT_TRUE(sorted->complete);
  EXPECT_TRUE(sorted->sortable);
  EXPECT_EQ(owner(sorted->result_id), "t1");

  EXPECT_EQ(manager_.sort_result(id, {}).error(), "Invalid sort: at least one sort key is required");
  // Columns are counted from 0, and this result has one, so 1 is the first index that does not
  // exist.
  const corvabel::sql_results::sort::SortKey missing[] = {{1, false, false}};
  EXPECT_EQ(manager_.sort_result(id, missing).error(), "Invalid sort: column 1 does not exist");

  // Deletes the source. The sorted copies have rows of their own and must stay readable.
  ASSERT_TRUE(manager_.ack_result(id));
  EXPECT_EQ(owner(id), std::nullopt);
  EXPECT_EQ(column(sorted->result_id), (std::vector<std::optional<std::string>>{"3", "2", "1"}));
  EXPECT_EQ(column(again->result_id).size(), 3u);
  // A sort of a result with no owner has none either.
  auto orphan = manager_.sort_result(again->result_id, down);
  ASSERT_TRUE(orphan);
  {
    auto guard = lock(manager_.inner()->state_mutex);
    // The owner is removed by hand here, while the result itself stays in the store.
    manager_.inner()->state.result_tabs.erase(orphan->result_id);
  }
  auto no_owner = manager_.sort_result(orphan->result_id, down);
  ASSERT_TRUE(no_owner);
  EXPECT_EQ(owner(no_owner->result_id), std::nullopt);

  // Closing the tab releases every result it owns, sorted copies included.
  (void)runtime_.block_on(on_runtime([&] { manager_.close_session("t1"); }));
  EXPECT_EQ(manager_.read_result_window({again->result_id, 0, 1}).error(),
            "SQL result " + again->result_id + " was not found");
  // No tab was recorded for this copy, so closing "t1" does not reach it, while the copy sorted
  // from the source is gone.
  EXPECT_TRUE(manager_.read_result_window({no_owner->result_id, 0, 1}));
}

TEST_F(ResultOpsTest, ExportsNeverOverwriteAndAFailedOneLeavesNothing) {
  const std::string id = result_of("ROWS 3");
  // The folder does not exist yet; the first export has to create it.
  const auto folder = dir_.path() / "Downloads";
  using corvabel::sql_results::export_::ExportFormat;
  auto csv = manager_.export_result(id, ExportFormat::Csv, "report", folder);
  ASSERT_TRUE(csv) << csv.error();
  EXPECT_EQ(*csv, (folder / "report.csv").string());
  auto second = manager_.export_result(id, ExportFormat::Csv, "report", folder);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, (folder / "report_1.csv").string());
  std::ifstream written(*csv);
  // The file starts with the header line, whose single column is "n".
  const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("n")) << text;

  // A link planted under the next name is passed over, never followed.
  std::filesystem::create_symlink(dir_.path() / "elsewhere.json", folder / "report.json");
  // The dot at the end is dropped, so the wanted name is report.json, which the link occupies. Its
  // target does not exist, and a check that follows links would call the name free and then write
  // through it to elsewhere.json.
  auto json = manager_.export_result(id, ExportFormat::Json, "report.", folder);
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(*json, (folder / "report_1.json").string());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere.json"));

  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  // The name is fine and the result is missing, so the export fails after the name was accepted.
  // The listing below shows that no gone.csv was left behind.
  EXPECT_EQ(manager_.export_result(unknown, ExportFormat::Csv, "gone", folder).error(),
            "SQL result " + unknown + " was not found");
  // Both the id and the name are wrong here, and the name is the one reported.
  EXPECT_EQ(manager_.export_result("nope", ExportFormat::Csv, "a/b", folder).error(),
            "Export filename cannot contain path separators");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  // The planted link and the three exports, with no partial or temporary file beside them.
  EXPECT_EQ(names, (std::vector<std::string>{"report.csv", "report.json", "report_1.csv", "report_1.json"}));
}

TEST_F(ResultOpsTest, AnExportKilledWhileWritingLeavesNothingUnderAName) {
  const std::string id = result_of("ROWS 3");
  const auto folder = dir_.path() / "Downloads";
  std::filesystem::create_directories(folder);
  // With this name taken, a CSV export heads for report_1.csv while a JSON export heads for
  // report.json. Neither may appear when the export is killed.
  std::ofstream(folder / "report.csv") << "old";
  using corvabel::sql_results::export_::ExportFormat;
  for (const rlim_t limit : {rlim_t{0}, rlim_t{3}}) {
    for (const ExportFormat format : {ExportFormat::Csv, ExportFormat::Json}) {
      ASSERT_TRUE(corvabel_test::killed_while_saving(limit, [&] {
        (void)manager_.export_result(id, format, "report", folder);
      })) << limit;
      // Checked after each of the four kills, so a leftover is blamed on the right limit. The
      // comparison covers the whole folder and would catch a temporary file too.
      EXPECT_EQ(corvabel_test::names_in(folder), std::vector<std::string>{"report.csv"}) << limit;
    }
  }
}

TEST_F(ResultOpsTest, ExportsRacingForOneNameEachGetAFileOfTheirOwn) {
  const std::string id = result_of("ROWS 3");
  const auto folder = dir_.path() / "Downloads";
  constexpr int kExporters = 8;
  // Sized before the threads start. Each thread writes its own element and the vector does not
  // grow, so no lock is needed.
  std::vector<std::expected<std::string, std::string>> answers(kExporters, std::unexpected(std::string("not run")));
  {
    // The inner scope is what waits for the threads: a jthread joins when it is destroyed, so all
    // the answers are written before they are read below.
    std::vector<std::jthread> exporters;
    for (int i = 0; i < kExporters; ++i) {
      // `i` is captured by value, because the loop changes it while the threads run.
      exporters.emplace_back([&, i] {
        answers[static_cast<std::size_t>(i)] =
            manager_.export_result(id, corvabel::sql_results::export_::ExportFormat::Csv, "same", folder);
      });
    }
  }
  std::vector<std::string> paths;
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error();
    paths.push_back(*answer);
  }
  // unique compares neighbours only, so equal paths have to be brought together first.
  std::ranges::sort(paths);
  EXPECT_EQ(std::ranges::unique(paths).begin(), paths.end());
  // As many files as exporters: none was overwritten, and no temporary file remained.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()),
            kExporters);
}

TEST_F(ResultOpsTest, AcknowledgingForgetsTheOwnerAndDeletesTheResult) {
  const std::string id = result_of("ROWS 2");
  // A stored result is a folder named after its id below the store's "dsql" folder.
  const auto folder = manager_.inner()->results.root() / "dsql" / id;
  ASSERT_TRUE(std::filesystem::exists(folder));
  ASSERT_TRUE(manager_.ack_result(id));
  EXPECT_EQ(owner(id), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Acknowledging twice is an error, the same one as for a result that never existed.
  EXPECT_EQ(manager_.ack_result(id).error(), "SQL result " + id + " was not found");
  EXPECT_EQ(manager_.read_result_window({id, 0, 1}).error(), "SQL result " + id + " was not found");
  EXPECT_EQ(manager_.ack_result("nope").error(), "Invalid SQL result id");
}

TEST(RunLogTest, LevelErrorRowsAndColumnsFollowTheStatements) {
  // Builds a statement result by hand with just the fields the log entry is derived from.
  auto statement = [](SS state, std::optional<proto::DsqlResultSummary> result = std::nullopt,
                      std::optional<proto::DsqlStatementError> error = std::nullopt) {
    proto::DsqlStatementResult out;
    out.span.kind = "select";
    out.state = state;
    out.result = std::move(result);
    out.error = std::move(error);
    return out;
  };
  auto summary = [](std::uint64_t rows, std::string column) {
    return proto::DsqlResultSummary{"id", {{std::move(column), "int4", std::nullopt}}, rows, true, true};
  };
  proto::DsqlStatementError failure;
  failure.kind = proto::DsqlErrorKind::database;
  failure.message = "boom";
  // PostgreSQL's code for a division by zero. The entry carries it in `aws_error_type`, beside the
  // error type "database".
  failure.sql_state = "22012";
  struct Case {
    proto::DsqlRunState run;
    std::vector<proto::DsqlStatementResult> statements;
    plog::LogLevel level;
    std::optional<std::uint64_t> rows;
    std::optional<std::vector<std::string>> columns;
    bool error;
  };
  // The level is info for a clean run, warning for a cancelled one, and error as soon as a
  // statement failed, even if the run was cancelled too. Row counts are added up over the results,
  // 3 + 4 = 7, while the columns come from the last result, "b". Without a result both are absent
  // rather than 0 or empty.
  const Case cases[] = {
      {proto::DsqlRunState::completed,
       {statement(SS::succeeded, summary(3, "a")), statement(SS::succeeded, summary(4, "b"))},
       plog::LogLevel::info,
       7,
       std::vector<std::string>{"b"},
       false},
      {proto::DsqlRunState::completed,
       {statement(SS::succeeded), statement(SS::failed, std::nullopt, failure)},
       plog::LogLevel::error,
       std::nullopt,
       std::nullopt,
       true},
      {proto::DsqlRunState::cancelled,
       {statement(SS::succeeded), statement(SS::not_run)},
       plog::LogLevel::warning,
       std::nullopt,
       std::nullopt,
       false},
      {proto::DsqlRunState::cancelled,
       {statement(SS::failed, std::nullopt, failure), statement(SS::not_run)},
       plog::LogLevel::error,
       std::nullopt,
       std::nullopt,
       true},
  };
  const LogTarget target{"conn", "cluster", std::nullopt, std::nullopt};
  for (const Case& c : cases) {
    DsqlRunStatus status;
    status.run_id = "run";
    status.state = c.run;
    status.statements = c.statements;
    auto entry = logs::run_log(target, status, {"SELECT 1", "SELECT 2"}, 12);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->level, c.level);
    EXPECT_EQ(entry->duration_ms, 12u);
    const auto& details = std::get<plog::SqlOperation>(entry->details);
    EXPECT_EQ(details.sql, "SELECT 1;\nSELECT 2;");
    EXPECT_EQ(details.row_count, c.rows);
    EXPECT_EQ(details.columns, c.columns);
    ASSERT_EQ(details.error.has_value(), c.error);
    if (c.error) {
      EXPECT_EQ(details.error->error_type, "database");
      EXPECT_EQ(details.error->aws_error_type, "22012");
      EXPECT_EQ(details.error->status_code, std::nullopt);
      EXPECT_TRUE(details.error->metadata.empty());
    }
  }
  // A run without statements gets no entry, in line with the empty script above.
  EXPECT_EQ(logs::run_log(target, DsqlRunStatus{}, {}, 0), std::nullopt);
}

TEST(ResultCellsTest, CellsShowTheServerSpelling) {
  namespace arrow = platform::arrow;
  // Builds an array of one type from whatever the given function appends.
  auto one = [](arrow::TypeId type, auto append) {
    arrow::ArrayBuilder builder(type);
    append(builder);
    return builder.finish();
  };
  struct Case {
    arrow::Array array;
    std::vector<std::optional<std::string>> cells;
  };
  // Numbers are written with their shortest exact digits and without an exponent, at any size.
  // Null stays apart from text: it gives no value rather than a word or an empty string.
  const Case cases[] = {
      {one(arrow::TypeId::Float64,
           [](auto& b) {
             // 1e-7 has to come out as 0.0000001, and negative zero keeps its sign.
             for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL, 0.30000000000000004, 1e-7, 1.5, -0.0})
               b.append_float(v);
             b.append_null();
           }),
       {"NaN", "Infinity", "-Infinity", "0.30000000000000004", "0.0000001", "1.5", "-0", std::nullopt}},
      // Large, tiny and subnormal values: their shortest digits, as an export writes them.
      {one(arrow::TypeId::Float64,
           [](auto& b) {
             // 3.4e38 is 34 followed by 37 zeros, and 5e-324 is the smallest double above zero.
             for (double v : {3.4e38, 1e-300, 5e-324}) b.append_float(v);
           }),
       {"34" + std::string(37, '0'), "0." + std::string(299, '0') + "1", "0." + std::string(323, '0') + "5"}},
      {one(arrow::TypeId::Float32,
           [](auto& b) {
             // Floats are written from their own precision: 0.1F gives "0.1", where widening it to
             // a double first would bring out further digits.
             for (float v : {1e22F, 3.4e38F, 1e-45F, -0.0F, 0.1F, std::nanf(""), HUGE_VALF, -HUGE_VALF})
               b.append_float(v);
           }),
       {"1" + std::string(22, '0'), "34" + std::string(37, '0'), "0." + std::string(44, '0') + "1", "-0", "0.1", "NaN",
        "Infinity", "-Infinity"}},
      {one(arrow::TypeId::Boolean,
           [](auto& b) {
             b.append_bool(true);
             b.append_bool(false);
           }),
       {"t", "f"}},
      {one(arrow::TypeId::Binary,
           [](auto& b) {
             // The bytes appear as PostgreSQL writes bytea in hex, and an empty value still shows
             // the "\x" in front.
             b.append_bytes(std::string_view("\x01\xab", 2));
             b.append_bytes(std::string_view());
           }),
       {"\\x01ab", "\\x"}},
      {one(arrow::TypeId::Int64, [](auto& b) { b.append_int(-42); }), {"-42"}},
  };
  for (const Case& c : cases) {
    std::vector<std::optional<std::string>> cells;
    for (std::int64_t i = 0; i < c.array.length(); ++i) cells.push_back(results::cell_text(c.array, i));
    EXPECT_EQ(cells, c.cells);
  }
  // The shown type comes from the field's "dsql.type" metadata, not from the Arrow type, which is
  // text for all three. A field without that entry is shown as "unknown".
  const platform::arrow::Schema schema{{{"a", arrow::TypeId::Utf8, true, {{"dsql.type", "timestamptz"}}},
                                        {"b", arrow::TypeId::Utf8, true, {{"dsql.type", "int4[]"}}},
                                        {"c", arrow::TypeId::Utf8, true, {}}},
                                       {}};
  EXPECT_EQ(results::result_columns(schema),
            (std::vector<proto::DsqlResultColumn>{
                {"a", "timestamptz", "timestamptz"}, {"b", "int4[]", std::nullopt}, {"c", "unknown", std::nullopt}}));
}

TEST(ResultExportPathTest, NamesAreCheckedCompletedAndMadeUnique) {
  TestDir dir;
  const auto folder = dir.path() / "exports";
  // 300 characters and ".csv" make the 304 bytes named in the message, above the limit of 255.
  const std::string long_name(300, 'x');
  struct Case {
    std::string_view name;
    bool json;
    std::string_view file_or_error;
  };
  // Spaces around the name and dots at its end are dropped first, and an extension that is already
  // there is kept in whatever case it is written. The NUL case needs an explicit length, as the
  // text would otherwise end at "a".
  const Case cases[] = {
      {"  report  ", false, "report.csv"},
      {"report...", false, "report.csv"},
      {"Data.JSON", true, "Data.JSON"},
      {"...", false, ".csv"},
      {"   ", false, "Export filename cannot be empty"},
      {"/etc/passwd", false, "Export filename must not be an absolute path"},
      {"a/b", false, "Export filename cannot contain path separators"},
      {"..", false, "Export filename cannot contain path separators"},
      {std::string_view("a\0b", 3), false, "Export filename cannot contain path separators"},
      {long_name, false,
       "Export filename is too long: a file name can have at most 255 bytes with its extension, and this one has 304. "
       "Choose a shorter name."},
  };
  for (const Case& c : cases) {
    // export_path chooses a name but does not create the file: the first two cases both get
    // report.csv.
    auto path = results::export_path(folder, c.name, c.json);
    if (path)
      EXPECT_EQ(path->filename().string(), c.file_or_error) << c.name;
    else
      EXPECT_EQ(path.error(), c.file_or_error) << c.name;
  }
  // This write relies on the folder that the calls above have created, since the test does not
  // make it itself.
  std::ofstream(folder / "report.csv") << "x";
  EXPECT_EQ(results::export_path(folder, "report", false)->filename(), "report_1.csv");
  // A taken name at the limit still gets a free one within it.
  const std::string longest = std::string(251, 'y') + ".csv";
  // This name has 251 + 4 = 255 bytes, the most a file name may have, so there is no room to add
  // "_1".
  std::ofstream(folder / longest) << "x";
  // The stem gives up two characters for the suffix: 249 + 6 is again 255.
  EXPECT_EQ(results::export_path(folder, longest, false)->filename(), std::string(249, 'y') + "_1.csv");
}

TEST(JobMemoTextTest, IndexCreationIsRecognised) {
  using catalog::created_index;
  using catalog::leading_identifier;
  // A doubled quote inside a quoted name stands for one quote, and spaces in front are skipped.
  EXPECT_EQ(leading_identifier(R"(  "a""b" rest)")->first, "a\"b");
  EXPECT_EQ(leading_identifier("123abc x")->first, "123abc");
  // A quote that is not closed yields no name, rather than the rest of the text.
  EXPECT_EQ(leading_identifier("\"open"), std::nullopt);
  EXPECT_EQ(leading_identifier("  ("), std::nullopt);
  using Index = std::pair<std::string, std::optional<std::string>>;
  struct Case {
    std::string_view text;
    std::optional<Index> index;
  };
  // An index counts when the statement says ASYNC and names it. Keywords match in any case, a
  // quoted name keeps its case and spaces, and the schema is taken from the table's name, "app" in
  // app.t, even with ONLY before it. Without a schema there, that part is empty.
  const Case cases[] = {
      {"CREATE UNIQUE INDEX ASYNC IF NOT EXISTS idx ON ONLY app.t (a)", Index{"idx", "app"}},
      {"create index async \"My Idx\" on t(a)", Index{"My Idx", std::nullopt}},
      {"CREATE INDEX idx ON t (a)", std::nullopt},
      {"CREATE INDEX ASYNC ON t (a)", std::nullopt},
      {"SELECT 'j-1' AS job_id", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(created_index(c.text), c.index) << c.text;
}

}  // namespace runs_test
}  // namespace corvabel_lib::service::dsql_session_manager
