// The engine's statement loop over the scripted connection: which statements
// are sent, how each ends, how the run ends, and what the observer hears.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <platform/async/runtime.hpp>

#include "corvabel/dsql/script/split.hpp"
#include "corvabel/dsql/session/run.hpp"
#include "corvabel/dsql/session/tab.hpp"
#include "tab_session_fake.hpp"

namespace corvabel::dsql::session {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnector;
using SS = DsqlStatementState;

// Records the calls in order ("started 1", "finished 1 failed").
class RecordingObserver final : public RunObserver {
 public:
  // Guards `calls`, which a runtime thread fills while the test's thread reads or clears it.
  std::mutex mutex;
  std::vector<std::string> calls;

  void statement_started(const script::Statement& statement) override { note("started", statement.index); }
  std::unique_ptr<RowSink> row_sink(const script::Statement&) override { return std::make_unique<DiscardRows>(); }
  void statement_finished(const script::Statement& statement, const StatementReport& report) override {
    // The state's number is the index into the table of names, giving for example "finished 0
    // notRun".
    note("finished", statement.index,
         std::string(protocol::dsql::kDsqlStatementStateNames[static_cast<std::size_t>(report.state)]));
  }
  // Returns a copy and leaves the list as it is, so calls of an earlier run stay until a test
  // clears them.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return calls;
  }

 private:
  void note(std::string_view what, std::size_t index, std::string state = {}) {
    std::lock_guard lock(mutex);
    calls.push_back(std::string(what) + " " + std::to_string(index) + (state.empty() ? "" : " " + state));
  }
};

std::vector<SS> states(const RunReport& report) {
  std::vector<SS> out;
  for (const auto& s : report.statements) out.push_back(s.state);
  return out;
}

class RunScriptTest : public ::testing::Test {
 protected:
  tab::TabSession make() {
    tab::TabTimings timings;
    // Leaves the standby time unset. The tests look at the connector's last connection and count
    // its connects, so an extra connection opened on the side would mislead them.
    timings.standby_after.reset();
    return tab::TabSession(connector_, clock_, timings);
  }
  // Runs a script to its end on the calling thread. Tests that have to act during a run spawn
  // run_script themselves.
  RunReport run(const tab::TabSession& tab, std::string_view script, tab::RunControl control = {}) {
    auto report = runtime_.block_on(run_script(tab, script::split_script(script), observer_, std::move(control)));
    EXPECT_TRUE(report.has_value());
    return std::move(*report);
  }

  std::shared_ptr<FakeConnector> connector_ = std::make_shared<FakeConnector>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(WallTime{} + std::chrono::hours(24 * 365 * 56));
  platform::async::Runtime runtime_{{.worker_threads = 2}};
  RecordingObserver observer_;
};

TEST_F(RunScriptTest, StatementsEndByTheirOwnRules) {
  struct Case {
    std::string_view script;
    DsqlRunState run_state;
    std::vector<SS> statements;
    bool run_error;
  };
  const Case cases[] = {
      // An ordinary server error fails only its statement.
      {"SELECT 1; FAIL; SELECT 2", DsqlRunState::completed, {SS::succeeded, SS::failed, SS::succeeded}, false},
      // A lost connection ends the run with that error.
      {"SELECT 1; LOSE; SELECT 2", DsqlRunState::failed, {SS::succeeded, SS::failed, SS::not_run}, true},
      // COPY ... FROM STDIN is never sent; the run goes on.
      {"COPY t FROM STDIN; SELECT 2", DsqlRunState::completed, {SS::not_run, SS::succeeded}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // A new tab per case, since the lost connection of one must not affect the next.
    tab::TabSession tab = make();
    const RunReport report = run(tab, c.script);
    EXPECT_EQ(report.state, c.run_state);
    EXPECT_EQ(states(report), c.statements);
    EXPECT_EQ(report.error.has_value(), c.run_error);
    tab.close();
  }
}

// A blocked statement is reported as finished without ever being started, and the one after it
// keeps its own index, 1.
TEST_F(RunScriptTest, CopyFromStdinIsReportedWithoutBeingStarted) {
  tab::TabSession tab = make();
  const RunReport report = run(tab, "COPY t FROM STDIN;\nSELECT 2");
  ASSERT_EQ(report.statements.size(), 2u);
  ASSERT_TRUE(report.statements[0].error);
  EXPECT_EQ(report.statements[0].error->kind(), DsqlError::Kind::CopyFromStdinBlocked);
  EXPECT_EQ(observer_.taken(), (std::vector<std::string>{"finished 0 notRun", "started 1", "finished 1 succeeded"}));
  for (const std::string& sent : connector_->last()->sent_texts()) EXPECT_EQ(sent.find("COPY"), std::string::npos);
  tab.close();
}

// The COMMIT itself succeeds, but after the failure inside the transaction the server answers it
// with a rollback, and that is what its commit status says. The UPDATE comes after the transaction
// and commits by itself.
TEST_F(RunScriptTest, CommitAnsweredWithRollbackReadsRolledBack) {
  tab::TabSession tab = make();
  const RunReport report = run(tab, "BEGIN; FAIL; COMMIT; UPDATE t SET a = 1");
  EXPECT_EQ(states(report), (std::vector<SS>{SS::succeeded, SS::failed, SS::succeeded, SS::succeeded}));
  EXPECT_EQ(report.statements[1].commit_status, std::nullopt);  // inside the transaction
  EXPECT_EQ(report.statements[2].commit_status, DsqlCommitStatus::rolled_back);
  EXPECT_EQ(report.statements[3].commit_status, DsqlCommitStatus::committed);
  ASSERT_TRUE(report.statements[3].outcome);
  EXPECT_EQ(report.statements[3].outcome->rows_affected, 3u);
  EXPECT_EQ(report.state, DsqlRunState::completed);
  tab.close();
}

TEST_F(RunScriptTest, CancelStopsTheStatementAndLeavesTheRestNotRun) {
  tab::TabSession tab = make();
  tab::RunControl control;
  // Spawned, so that this thread is free to cancel. The test keeps `control`, whose cancel() has
  // to reach the running script.
  auto running = runtime_.spawn(run_script(tab, script::split_script("SELECT 1; HANG; SELECT 2"), observer_, control));
  // Waits up to about ten seconds until HANG is the last text sent. A cancel before that would hit
  // SELECT 1 or the opening and test something else. There may be no connection yet, hence the
  // check of the pointer.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 10000; ++i) {
      auto connection = connector_->last();
      if (connection) {
        auto sent = connection->sent_texts();
        if (!sent.empty() && sent.back() == "HANG") return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }());
  control.cancel();
  // The wait is bounded, so a run that ignores the cancel fails the test instead of blocking it.
  for (int i = 0; i < 10000 && !running.is_finished(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(running.is_finished());
  std::expected<RunReport, platform::async::Error> taken = running.take_result();
  ASSERT_TRUE(taken);
  const std::optional<RunReport> report(std::move(*taken));
  EXPECT_EQ(report->state, DsqlRunState::cancelled);
  EXPECT_EQ(states(*report), (std::vector<SS>{SS::succeeded, SS::cancelled, SS::not_run}));
  ASSERT_TRUE(report->statements[1].error);
  // The fake's HANG is an unclassified statement, a write: its outcome is unknown.
  EXPECT_EQ(report->statements[1].error->kind(), DsqlError::Kind::UnknownOutcome);
  EXPECT_EQ(report->statements[1].commit_status, DsqlCommitStatus::unknown);
  // The error belongs to the cancelled statement; a cancel is not an error of the run.
  EXPECT_FALSE(report->error);
  EXPECT_TRUE(connector_->last()->aborted());
  tab.close();
}

// A cancel while the settings of the SET before are read: the read ends,
// the SELECT after it is never sent, and the session stays.
TEST_F(RunScriptTest, CancelDuringTheSettingsReadSendsNothingMoreAndKeepsTheSession) {
  tab::TabSession tab = make();
  // Opens the connection and gets its baseline read done before reads are made to hang, so the
  // read that hangs is the one after the SET.
  ASSERT_EQ(run(tab, "SELECT 1").state, DsqlRunState::completed);
  auto connection = connector_->last();
  connection->settings_read_hangs = true;
  tab::RunControl control;
  auto running =
      runtime_.spawn(run_script(tab, script::split_script("SET search_path TO app; SELECT 2"), observer_, control));
  ASSERT_TRUE([&] {
    for (int i = 0; i < 10000; ++i) {
      // The texts are not empty after the first run, whose last one was SELECT 1, so this start
      // can only be the read that follows the SET.
      if (connection->sent_texts().back().starts_with("SELECT s.name")) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }());
  control.cancel();
  // Released only after the cancel, so the cancel arrives while the read is pending. The read can
  // then still end, which is why the session survives.
  connection->release->add_permits(1);
  for (int i = 0; i < 10000 && !running.is_finished(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(running.is_finished());
  std::expected<RunReport, platform::async::Error> taken = running.take_result();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->state, DsqlRunState::cancelled);
  // The SET was answered before the cancel and keeps its success.
  EXPECT_EQ(states(*taken), (std::vector<SS>{SS::succeeded, SS::not_run}));
  const auto sent = connection->sent_texts();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "SELECT 2"), 0);
  EXPECT_FALSE(connection->aborted());
  EXPECT_EQ(connector_->count(), 1u);
  // The value from the read is kept even though the run was cancelled.
  EXPECT_EQ(tab.status().settings, (std::map<std::string, std::string>{{"search_path", "app"}}));
  tab.close();
}

// A statement that goes on after its cancel is abandoned with its
// connection, and keeps the notices it raised, as a cancelled one does.
TEST_F(RunScriptTest, AnAbandonedStatementKeepsTheNoticesItRaised) {
  const std::vector<DsqlNotice> raised = {{"NOTICE", "started", std::nullopt, std::nullopt},
                                          {"NOTICE", "swallowed a cancel", std::nullopt, std::nullopt}};
  connector_->prepare = [&raised](testing::FakeConnection& connection) {
    // HANG goes on after the cancel, so the run can end only by giving up the statement.
    connection.cancel_mode = testing::FakeConnection::CancelMode::Ignored;
    connection.hang_notices = raised;
  };
  tab::TabTimings timings;
  timings.standby_after.reset();
  // How long the tab waits for a cancelled statement before it abandons it, kept short because
  // this test always waits it out.
  timings.cancel_wait = 20ms;
  tab::TabSession tab(connector_, clock_, timings);
  tab::RunControl control;
  auto running = runtime_.spawn(run_script(tab, script::split_script("HANG"), observer_, control));
  ASSERT_TRUE([&] {
    for (int i = 0; i < 10000; ++i) {
      auto connection = connector_->last();
      if (connection && !connection->sent_texts().empty() && connection->sent_texts().back() == "HANG") return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }());
  control.cancel();
  for (int i = 0; i < 10000 && !running.is_finished(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(running.is_finished());
  std::expected<RunReport, platform::async::Error> taken = running.take_result();
  ASSERT_TRUE(taken);
  EXPECT_EQ(states(*taken), std::vector<SS>{SS::cancelled});
  // Both notices arrive although the statement never gave a result.
  EXPECT_EQ(taken->statements[0].notices, raised);
  EXPECT_TRUE(connector_->last()->aborted());
  tab.close();
}

// A setting changed by code of the user's (a DO block, a procedure, a
// function calling set_config) is read once, when the run ends, and so
// carried over like a SET's; a statement that runs no such code costs no
// read. Lost before that read, the replacement says so.
TEST_F(RunScriptTest, SettingsChangedByCodeOfTheUsersAreReadAtTheRunsEnd) {
  // The semicolons inside the dollar quotes must not split the statement: the fake connection
  // looks up its effect by this exact text.
  const std::string kDo = "DO $$ BEGIN SET TIME ZONE 'Asia/Kolkata'; END $$";
  connector_->prepare = [&kDo](testing::FakeConnection& connection) {
    // Pairs a statement's text with the setting it changes on the server, without a SET that could
    // be seen in the script.
    connection.setting_effects = {{kDo, {"timezone", "Asia/Kolkata"}},
                                  {"SELECT setup_session()", {"search_path", "app"}},
                                  {"CALL setup_app()", {"application_name", "app"}}};
  };
  struct Case {
    std::string script;
    std::map<std::string, std::string> captured;
    long reads;  // after the connection's own baseline read
    std::vector<tab::DsqlSessionNoticeKind> notices;
  };
  const Case cases[] = {
      {kDo + "; SELECT 1", {{"timezone", "Asia/Kolkata"}}, 1, {}},
      {"SELECT setup_session(); SELECT 2", {{"search_path", "app"}}, 1, {}},
      {"CALL setup_app()", {{"application_name", "app"}}, 1, {}},
      {"SELECT 1; SELECT * FROM t WHERE id = 5", {}, 0, {}},
      // The fake's LOSE is an unclassified statement, a write: its outcome is unknown too.
      {kDo + "; LOSE",
       {},
       0,
       {tab::DsqlSessionNoticeKind::unknown_outcome, tab::DsqlSessionNoticeKind::settings_not_restored}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    tab::TabSession tab = make();
    run(tab, c.script);
    // The first connection of this case, as the list is emptied after each one. A replacement
    // opened after LOSE would come later in the list.
    const auto sent = connector_->opened.front()->sent_texts();
    const long reads = std::count_if(sent.begin(), sent.end(),
                                     [](const std::string& text) { return text.starts_with("SELECT s.name"); });
    // One read is the connection's baseline. The DO case sends two reads, 2 - 1 = 1; with LOSE the
    // read at the end never happens, so 1 - 1 = 0.
    EXPECT_EQ(reads - 1, c.reads);
    const tab::SessionStatus status = tab.status();
    EXPECT_EQ(status.settings, c.captured);
    std::vector<tab::DsqlSessionNoticeKind> kinds;
    for (const auto& notice : status.notices) kinds.push_back(notice.kind);
    // The order counts too: the unknown outcome comes before the settings that were not restored.
    EXPECT_EQ(kinds, c.notices);
    tab.close();
    std::lock_guard lock(connector_->mutex);
    // Emptied under the connector's lock, so that front() is the next case's own connection.
    connector_->opened.clear();
  }
}

// A settings read that fails and costs the session sent nothing of the
// statement after it: that statement is not run (not failed or cancelled
// with the guidance of a statement that was sent), and the read's failure is
// the run's. With a cancel the run ends cancelled.
TEST_F(RunScriptTest, AStatementAfterASettingsReadThatCostTheSessionIsNotRun) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "timed out");
    tab::TabTimings timings;
    timings.standby_after.reset();
    // With 50 ms the read times out by itself. The cancelled case gets 10 s, so that the cancel
    // comes first and not the timeout.
    timings.settings_timeout = cancelled ? 10s : 50ms;
    // Nothing releases the hanging read in this test, so it outlasts this short wait and costs the
    // session. In the test above that keeps its session, the read is released.
    timings.cancel_wait = 20ms;
    tab::TabSession tab(connector_, clock_, timings);
    ASSERT_EQ(run(tab, "SELECT 1").state, DsqlRunState::completed);
    auto connection = connector_->last();
    connection->settings_read_hangs = true;
    {
      std::lock_guard lock(observer_.mutex);
      // Drops the calls of the first SELECT 1, so the comparison below sees this run alone.
      observer_.calls.clear();
    }
    tab::RunControl control;
    auto running =
        runtime_.spawn(run_script(tab, script::split_script("SET search_path TO app; SELECT 2"), observer_, control));
    // Only the cancel needs the read to be under way; the timeout needs no help from the test.
    if (cancelled) {
      ASSERT_TRUE([&] {
        for (int i = 0; i < 10000; ++i) {
          if (connection->sent_texts().back().starts_with("SELECT s.name")) return true;
          std::this_thread::sleep_for(1ms);
        }
        return false;
      }());
      control.cancel();
    }
    for (int i = 0; i < 10000 && !running.is_finished(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(running.is_finished());
    std::expected<RunReport, platform::async::Error> taken = running.take_result();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->state, cancelled ? DsqlRunState::cancelled : DsqlRunState::failed);
    EXPECT_EQ(states(*taken), (std::vector<SS>{SS::succeeded, SS::not_run}));
    // The statement that was not run carries no error of its own; after a timeout the run carries
    // it instead.
    EXPECT_FALSE(taken->statements[1].error);
    EXPECT_EQ(observer_.taken(), (std::vector<std::string>{"started 0", "finished 0 succeeded", "finished 1 notRun"}));
    if (cancelled) {
      EXPECT_FALSE(taken->error);
    } else {
      ASSERT_TRUE(taken->error);
      EXPECT_TRUE(taken->error->is_no_answer());
      // The text gives whole seconds, so the timeout of 50 ms reads as 0 s.
      EXPECT_EQ(taken->error->text(), "Reading the session settings didn't finish within 0 s.");
    }
    const auto sent = connection->sent_texts();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "SELECT 2"), 0);
    tab.close();
  }
}

// Every statement is still reported as finished, with none started, so an observer gets an end for
// each. The run fails before any connect is tried.
TEST_F(RunScriptTest, ClosedSessionRunsNothing) {
  tab::TabSession tab = make();
  tab.close();
  const RunReport report = run(tab, "SELECT 1; SELECT 2");
  EXPECT_EQ(report.state, DsqlRunState::failed);
  EXPECT_EQ(states(report), (std::vector<SS>{SS::not_run, SS::not_run}));
  ASSERT_TRUE(report.error);
  EXPECT_EQ(report.error->kind(), DsqlError::Kind::SessionClosed);
  EXPECT_EQ(observer_.taken(), (std::vector<std::string>{"finished 0 notRun", "finished 1 notRun"}));
  EXPECT_EQ(connector_->connects, 0);
}

}  // namespace
}  // namespace corvabel::dsql::session
