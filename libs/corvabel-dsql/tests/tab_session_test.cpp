// The tab session with a scripted connector, a hand-moved engine clock and a
// hand-moved runtime clock (time limits and the standby timer): the state
// model and notices, run preparation, the statement cycle, renewal and the
// standby, and the carrying over of settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>

#include "corvabel/dsql/script/split.hpp"
#include "corvabel/dsql/session/run.hpp"
#include "corvabel/dsql/session/tab.hpp"
#include "tab_session_fake.hpp"

namespace corvabel::dsql::session::tab {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeConnector;
using Kind = DsqlSessionNoticeKind;
using State = DsqlSessionState;

// Polls in real time: up to 5000 checks with a 1 ms sleep after each, so a condition that never
// holds costs at least five seconds. It moves neither manual clock. Work that waits on a time
// limit therefore needs an explicit advance, and this helper only gives the runtime's workers time
// to catch up. The predicate runs on the test's own thread, so state shared with the workers has
// to be read under its lock or through an atomic.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Keeps the order of the notices, so comparing the result with a vector also checks which notice
// was recorded first.
std::vector<Kind> kinds(const std::vector<DsqlSessionNotice>& notices) {
  std::vector<Kind> out;
  for (const auto& n : notices) out.push_back(n.kind);
  return out;
}

// Standbys are started from a run's task.
platform::async::Task<void> start_standby_twice(std::shared_ptr<Shared> shared) {
  // Both calls are made within one task. WatcherPromotesAUsableStandbyOrLeavesClosed then expects
  // two connects in all, the tab's own and one standby, so a second opening would show there.
  shared->start_standby();
  shared->start_standby();  // one opening at a time
  co_return;
}

// Starts the maintenance loop from inside a task and hands its join handle out through block_on,
// so that the test can see when the loop itself has ended.
platform::async::Task<platform::async::JoinHandle<void>> start_maintenance(TabSession tab) {
  co_return tab.spawn_maintenance(60s);
}

class TabSessionTest : public ::testing::Test {
 protected:
  // Without jitter the renewal falls due at exactly 3300 s, which the tests with 3299 s, 3300 s
  // and 3300 s + 1 ms depend on. The jitter test sets its own values before it calls make().
  TabSessionTest() { timings_.renew_jitter = 0s; }

  // Tabs made in one test share the connector and the engine clock. Connect counts and the list of
  // opened connections therefore add up over the cases of a loop, unless the test resets them or
  // compares with a count taken earlier.
  TabSession make() { return TabSession(connector_, clock_, timings_); }

  // There are two layers of result. The outer one says whether the task itself completed and is
  // checked here. The inner one is the run's own success or error and goes back to the caller, so
  // tests that expect a refused run use this and not begin().
  std::expected<RunGuard, DsqlError> try_begin(const TabSession& tab, RunControl control = {}) {
    auto started = runtime_.block_on(tab.begin_run(std::move(control)));
    EXPECT_TRUE(started.has_value());
    return std::move(*started);
  }
  RunGuard begin(const TabSession& tab, RunControl control = {}) {
    auto guard = try_begin(tab, std::move(control));
    // The streamed message is evaluated only when the check fails, so error() is not read on a
    // guard that was obtained.
    EXPECT_TRUE(guard.has_value()) << guard.error().display();
    return std::move(*guard);
  }
  // Checks only that the task completed; a statement error is left in the result for the caller to
  // judge. The local sink is sufficient because block_on returns after the statement has ended.
  // Tests that spawn a statement instead declare a sink that outlives the task.
  StatementResult run(RunGuard& guard, std::string text, ErrorContext context = ErrorContext::Other) {
    DiscardRows sink;
    auto result = runtime_.block_on(guard.execute_params(std::move(text), {}, context, sink));
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }
  // Takes the guard by value because finishing a run uses it up. Finishing also captures changed
  // settings: several tests run a SET, call this and then find the value in status().settings
  // without having called capture_settings().
  void end(RunGuard guard) { EXPECT_TRUE(runtime_.block_on(finish(std::move(guard))).has_value()); }
  void renew(const TabSession& tab) { EXPECT_TRUE(runtime_.block_on(tab.renew_if_due()).has_value()); }
  // One run that only prepares the connection.
  void touch_run(const TabSession& tab) { end(begin(tab)); }
  // Moves the wall clock and the monotonic clock apart. Wall time without monotonic time stands
  // for a machine that slept: pass(31s, 0s) is a sleep of 31 s. Neither overload moves timers_, so
  // no time limit expires through them.
  void pass(std::chrono::nanoseconds wall, std::chrono::nanoseconds mono) { clock_->advance(wall, mono); }
  void pass(std::chrono::nanoseconds both) { clock_->advance(both, both); }

  TabTimings timings_;
  std::shared_ptr<FakeConnector> connector_ = std::make_shared<FakeConnector>();
  // The start is 56 years of 365 days after the epoch, leap days not counted, plus 250 ms. The
  // timestamp strings expected in the tests derive from this value, and the odd 250 ms shows that
  // milliseconds survive the formatting. Changing it means changing those strings.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(WallTime{} + std::chrono::hours(24 * 365 * 56) + 250ms);
  // The runtime's own clock, separate from clock_: it drives the cancel wait, the limit on the
  // settings read, the standby delay and the maintenance interval. Tests call wait_for_timers(1)
  // before they advance it, because an advance made before the timer exists would not count
  // towards that timer.
  std::shared_ptr<platform::async::ManualClock> timers_ = std::make_shared<platform::async::ManualClock>();
  // Declared last: it is built from timers_, and members are destroyed in reverse order, so the
  // runtime goes before the clock, the connector and the timings that its tasks may still use.
  platform::async::Runtime runtime_{{.worker_threads = 2, .clock = timers_}};
};

// Creating a tab opens nothing. The connect count stays at zero and the session format is the
// default one until a first run asks for a connection.
TEST_F(TabSessionTest, NewSessionIsClosedWithNothingElse) {
  TabSession tab = make();
  const SessionStatus status = tab.status();
  EXPECT_EQ(status.state, State::closed);
  EXPECT_TRUE(status.notices.empty());
  EXPECT_FALSE(status.transaction_started_at);
  EXPECT_FALSE(status.has_connected);
  EXPECT_EQ(tab.session_format(), decode::SessionFormat{});
  EXPECT_EQ(tab.transaction_status(), TransactionStatus::Idle);
  EXPECT_EQ(connector_->connects, 0);
  const auto wire = status.to_protocol("tab", "conn", std::nullopt);
  EXPECT_EQ(wire.state, State::closed);
  EXPECT_FALSE(wire.transaction_started_at);
}

TEST_F(TabSessionTest, FirstRunConnectsThenRunsAndSettles) {
  TabSession tab = make();
  // Holding the connector stops the opening halfway, which makes the short-lived connecting state
  // observable. The run has to be spawned for this, since block_on would wait for a permit that
  // only this thread hands out.
  connector_->held = true;
  auto starting = runtime_.spawn(tab.begin_run(RunControl{}));
  ASSERT_TRUE(eventually([&] { return tab.state() == State::connecting; }));
  connector_->gate->add_permits(1);
  ASSERT_TRUE(eventually([&] { return starting.is_finished(); }));
  auto started = starting.take_result();
  ASSERT_TRUE(started && *started);
  // The first dereference reaches the task's result, the second the guard inside it; the assertion
  // before checks both layers.
  RunGuard guard = std::move(**started);
  EXPECT_EQ(tab.state(), State::idle);
  EXPECT_TRUE(tab.status().connected_at);
  ASSERT_TRUE(run(guard, "SELECT 1"));
  end(std::move(guard));
  EXPECT_EQ(tab.state(), State::idle);
  EXPECT_EQ(connector_->connects, 1);
}

TEST_F(TabSessionTest, CloseEditAndDeleteRecordWhatWasLost) {
  // close: no loss notices even with an open transaction; terminated.
  {
    TabSession tab = make();
    RunGuard guard = begin(tab);
    ASSERT_TRUE(run(guard, "BEGIN"));
    end(std::move(guard));
    // Taken before the close, so that the test can still ask this connection whether it was
    // aborted after the tab has let go of it.
    auto connection = connector_->last();
    tab.close();
    EXPECT_TRUE(connection->aborted());
    EXPECT_EQ(tab.state(), State::closed);
    EXPECT_TRUE(tab.take_notices().empty());
    auto again = try_begin(tab);
    // A closed tab is finished for good: a new run is refused with an error and does not
    // reconnect. After connection_changed, further below, a new run does connect again.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "This tab's session is closed.");
  }
  // deleted with an open transaction: rolled back, then deleted.
  {
    TabSession tab = make();
    RunGuard guard = begin(tab);
    ASSERT_TRUE(run(guard, "BEGIN"));
    end(std::move(guard));
    tab.connection_deleted();
    const auto notices = tab.take_notices();
    // The loss comes before its cause, and the message checks below index into this order. Unlike
    // close(), deleting the connection does tell the user about the open transaction.
    EXPECT_EQ(kinds(notices), (std::vector{Kind::transaction_rolled_back, Kind::connection_deleted}));
    EXPECT_EQ(notices[1].message, "The connection was deleted. This tab will not reconnect.");
    EXPECT_EQ(notices[0].at, "2025-12-18T00:00:00.250+00:00");
  }
  // changed twice: one connectionChanged; not terminated; the next run
  // reconnects with the new connector.
  {
    TabSession tab = make();
    touch_run(tab);
    auto other = std::make_shared<FakeConnector>();
    tab.connection_changed(other);
    tab.connection_changed(other);
    // Reads the notices through status(), which leaves them in place; take_notices() is the call
    // that empties the list.
    EXPECT_EQ(kinds(tab.status().notices), std::vector{Kind::connection_changed});
    touch_run(tab);
    EXPECT_EQ(other->connects, 1);
  }
}

TEST_F(TabSessionTest, ChangeWhileCommitInFlightLeavesUnknownOutcomeOnly) {
  TabSession tab = make();
  RunGuard guard = begin(tab);
  ASSERT_TRUE(run(guard, "BEGIN"));
  // Marks a statement as in flight without sending anything, which lets the test change the
  // connection at precisely that moment. The context is what matters: a COMMIT under way may or
  // may not have reached the server.
  auto ticket = guard.begin_statement(ErrorContext::Commit);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(tab.state(), State::running);
  tab.connection_changed(connector_);
  // With a transaction open, losing the connection would normally report transaction_rolled_back.
  // With its COMMIT in flight that claim could be false, so unknown_outcome takes its place.
  EXPECT_EQ(kinds(tab.take_notices()), (std::vector{Kind::unknown_outcome, Kind::connection_changed}));
  EXPECT_TRUE(guard.control().is_cancelled());  // the active run was cancelled
  // The guard still exists, but its session is gone, so it hands out no further statement.
  EXPECT_FALSE(guard.begin_statement(ErrorContext::Other));
}

TEST_F(TabSessionTest, TakeNoticesOnEmptyListWakesNobody) {
  TabSession tab = make();
  auto receiver = tab.subscribe();
  EXPECT_TRUE(tab.take_notices().empty());
  // Taking from an empty list changes nothing, so subscribers are not woken. A wake-up here could
  // make a listener that takes the notices on every change trigger itself again.
  EXPECT_FALSE(receiver.has_changed());
  tab.cancel();  // no active run: nothing happens
  EXPECT_FALSE(receiver.has_changed());
}

TEST_F(TabSessionTest, SleepGapAndIdleTimeDecideThePing) {
  // The time asleep is wall minus mono. With 30 s + 1 ns against 0 s the gap exceeds 30 s and a
  // ping goes out; with 899 s against 899 s the gap is zero and only the idle time counts. The
  // sleep limit is exclusive, the idle limit of 900 s inclusive.
  struct Case {
    std::chrono::nanoseconds wall;
    std::chrono::nanoseconds mono;
    int pings;
  };
  const Case cases[] = {
      {30s, 0s, 0},        // exactly the gap
      {30s + 1ns, 0s, 1},  // just past it
      {899s, 899s, 0},     // awake, not yet idle long enough
      {900s, 900s, 1},     // idle exactly 900 s
      {-100s, 0s, 0},      // wall clock set back: counts as zero
  };
  for (const Case& c : cases) {
    TabSession tab = make();
    // This run sets the point from which the gap and the idle time are measured; the second run
    // below does the measuring.
    touch_run(tab);
    auto connection = connector_->last();
    pass(c.wall, c.mono);
    touch_run(tab);
    EXPECT_EQ(connection->pings, c.pings) << c.wall.count();
    EXPECT_EQ(connector_->last(), connection);  // the answered ping keeps it
    tab.close();
  }
}

TEST_F(TabSessionTest, AgeDecidesDiscardAndRenewalBeforeTheRun) {
  struct Case {
    std::chrono::nanoseconds age;
    int connects;
  };
  // 3300 s: exactly the margin left, kept; 3300.001 s: renewed; 3600 s: discarded.
  const Case cases[] = {{3300s, 1}, {3300s + 1ms, 2}, {3600s, 2}};
  for (const Case& c : cases) {
    // Reset for each case because the connector is shared, so that the expected count covers this
    // tab alone.
    connector_->connects = 0;
    TabSession tab = make();
    RunGuard guard = begin(tab);
    // A prepared statement gives the session something to lose, so a replacement shows up as a
    // notice as well as in the connect count.
    ASSERT_TRUE(run(guard, "PREPARE p AS SELECT 1"));
    end(std::move(guard));
    // At 3300 s a run still keeps the connection, and 1 ms more renews it first. The background
    // renewal is stricter by that one instant: it already acts at 3300 s. Keep the two comparisons
    // apart when changing either.
    pass(c.age);
    touch_run(tab);
    EXPECT_EQ(connector_->connects, c.connects) << c.age.count();
    if (c.connects == 2) {
      EXPECT_EQ(kinds(tab.take_notices()), std::vector{Kind::prepared_statements_lost});
    }
    tab.close();
  }
}

TEST_F(TabSessionTest, OpenTransactionIsNeverRenewedAndIsLostAtMaxAge) {
  TabSession tab = make();
  RunGuard guard = begin(tab);
  ASSERT_TRUE(run(guard, "BEGIN"));
  end(std::move(guard));
  // 3400 s is past the renewal point of 3300 s, yet neither the background check nor the next run
  // replaces the connection, since that would destroy the open transaction.
  pass(3400s);
  renew(tab);
  touch_run(tab);
  EXPECT_EQ(connector_->connects, 1);
  EXPECT_EQ(tab.state(), State::in_transaction);
  // Brings the age to 3400 + 200 = 3600 s, the maximum. From here the connection is not used even
  // with a transaction open, so the run starts on a new one and the transaction is reported as
  // rolled back.
  pass(200s);
  touch_run(tab);
  EXPECT_EQ(connector_->connects, 2);
  EXPECT_EQ(kinds(tab.take_notices()), std::vector{Kind::transaction_rolled_back});
  EXPECT_EQ(tab.state(), State::idle);
}

TEST_F(TabSessionTest, ThreeReconnectsThenTheRunFails) {
  TabSession tab = make();
  // Every new connection closes right after its settings were read.
  connector_->prepare = [](FakeConnection& connection) { connection.close_after_settings_read = true; };
  auto failed = try_begin(tab);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DsqlError::Kind::Transport);
  EXPECT_EQ(failed.error().text(), "The session could not be re-established: the connection kept closing");
  EXPECT_EQ(connector_->connects, 3);
  EXPECT_EQ(tab.state(), State::closed);
}

TEST_F(TabSessionTest, FailedOpeningFailsTheRunWithItsError) {
  TabSession tab = make();
  // Stays in force until it is reset below. The second half shows that a failed opening closes the
  // session without ending the tab: the next run connects normally.
  connector_->fail_with = DsqlError::transport("no route");
  auto failed = try_begin(tab);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no route");
  EXPECT_EQ(tab.state(), State::closed);
  connector_->fail_with.reset();
  touch_run(tab);
  EXPECT_EQ(tab.state(), State::idle);
}

TEST_F(TabSessionTest, SilentPingReplacesTheConnection) {
  TabSession tab = make();
  RunGuard guard = begin(tab);
  ASSERT_TRUE(run(guard, "BEGIN"));
  end(std::move(guard));
  auto first = connector_->last();
  first->ping_fails = true;
  // A gap of 31 s exceeds the 30 s limit, so the next run pings first. The ping fails, and the run
  // goes on over a second connection instead of failing itself.
  pass(31s, 0s);
  touch_run(tab);
  EXPECT_TRUE(first->aborted());
  EXPECT_EQ(connector_->connects, 2);
  EXPECT_EQ(kinds(tab.take_notices()), std::vector{Kind::transaction_rolled_back});
}

TEST_F(TabSessionTest, StatementCycleFollowsTheTransaction) {
  TabSession tab = make();
  RunGuard guard = begin(tab);
  // Read before BEGIN; the clock stands still unless the test moves it, so the start of the
  // transaction must equal this value exactly.
  const WallTime begun = clock_->now();
  ASSERT_TRUE(run(guard, "BEGIN"));
  EXPECT_EQ(tab.status().transaction_started_at, begun);
  // Moves the clock within the transaction. The start time must stay that of the BEGIN and not
  // follow the latest statement.
  pass(5s);
  ASSERT_TRUE(run(guard, "SELECT 2"));
  EXPECT_EQ(tab.status().transaction_started_at, begun);
  EXPECT_EQ(tab.status().to_protocol("t", "c", "r").transaction_started_at, "2025-12-18T00:00:00.250+00:00");
  auto failed = run(guard, "FAIL");
  ASSERT_FALSE(failed);
  EXPECT_EQ(tab.state(), State::failed_transaction);
  auto committed = run(guard, "COMMIT", ErrorContext::Commit);
  ASSERT_TRUE(committed);
  // PostgreSQL answers a COMMIT in a failed transaction with success and the tag ROLLBACK. The
  // statement result is therefore no proof of a commit; the tag has to be read.
  EXPECT_EQ(committed->command_tag, "ROLLBACK");
  EXPECT_FALSE(tab.status().transaction_started_at);
  EXPECT_EQ(tab.state(), State::idle);
  // execute() reduces the result to a number of affected rows: 3 from the fake's answer to the
  // UPDATE, and 0 for BEGIN, which affects no rows.
  auto updated = runtime_.block_on(guard.execute(table::ApplyStep{table::ApplyStepKind::Statement, 0}, "UPDATE t", {}));
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ(**updated, 3u);
  auto begun_again = runtime_.block_on(guard.execute(table::ApplyStep{}, "BEGIN", {}));
  ASSERT_TRUE(begun_again && *begun_again);
  EXPECT_EQ(**begun_again, 0u);
  end(std::move(guard));
}

// A statement the server does not stop (no cancel request possible, or one
// delivered and ignored for the whole wait) is abandoned with its connection:
// the notices say the session was replaced, and the statement is ended on the
// server through a connection of its own, or they say why it could not be.
TEST_F(TabSessionTest, CancelledStatementThatDoesNotEndGivesUpTheConnection) {
  using Mode = FakeConnection::CancelMode;
  // notices is compared in order. An empty reason skips the check of the last notice's text.
  struct Case {
    ErrorContext context;
    Mode mode;
    std::optional<std::int32_t> pid;
    bool refused;
    DsqlError::Kind kind;
    std::vector<Kind> notices;
    std::string_view reason;
  };
  // The context decides the error: Other gives Cancelled, while Commit and Write give
  // UnknownOutcome, since the work may have been done. The last notice depends on the stop:
  // without a pid there is nothing to address, with 41 it works and nothing is added, with 42 the
  // server refuses and statement_not_stopped carries its words.
  const Case cases[] = {{ErrorContext::Other,
                         Mode::Unsupported,
                         std::nullopt,
                         false,
                         DsqlError::Kind::Cancelled,
                         {Kind::session_replaced, Kind::statement_not_stopped},
                         "(the server didn't say which process runs the session)"},
                        {ErrorContext::Commit,
                         Mode::Unsupported,
                         41,
                         false,
                         DsqlError::Kind::UnknownOutcome,
                         {Kind::unknown_outcome, Kind::session_replaced},
                         ""},
                        {ErrorContext::Write,
                         Mode::Ignored,
                         42,
                         true,
                         DsqlError::Kind::UnknownOutcome,
                         {Kind::unknown_outcome, Kind::session_replaced, Kind::statement_not_stopped},
                         "(permission denied to terminate process)"}};
  for (const Case& c : cases) {
    // This also prepares the extra connection opened for the stop, which is how terminate_refused
    // reaches the connection that sends pg_terminate_backend. The captured case outlives that use,
    // as the iteration waits for the stop to be over.
    connector_->prepare = [&c](FakeConnection& connection) {
      connection.cancel_mode = c.mode;
      connection.pid = c.pid;
      connection.terminate_refused = c.refused;
    };
    TabSession tab = make();
    RunControl control;
    RunGuard guard = begin(tab, control);
    auto connection = connector_->last();
    // Connections from earlier cases are still in the connector's list, so the extra one is found
    // by comparing with this count.
    const std::size_t opened = connector_->count();
    DiscardRows sink;
    auto running = runtime_.spawn(guard.execute_params("HANG", {}, c.context, sink));
    // The cancel has to hit a statement that was already sent; cancelling sooner would test a
    // different path.
    ASSERT_TRUE(eventually([&] {
      auto sent = connection->sent_texts();
      return !sent.empty() && sent.back() == "HANG";
    }));
    tab.cancel();
    // Only a cancel request that was delivered is worth waiting for, so only this mode arms the
    // cancel_wait timer. In Unsupported mode no request can go out and the statement is given up
    // without any clock being advanced.
    if (c.mode == Mode::Ignored) {
      ASSERT_TRUE(eventually([&] { return connection->cancel_requests == 1; }));
      ASSERT_TRUE(timers_->wait_for_timers(1));
      EXPECT_FALSE(running.is_finished());
      timers_->advance(timings_.cancel_wait);
    }
    ASSERT_TRUE(eventually([&] { return running.is_finished(); }));
    auto result = running.take_result();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().error.kind(), c.kind);
    EXPECT_TRUE(connection->aborted());
    if (c.pid) {
      // One connection more, for the stop alone, closed once it is done.
      ASSERT_TRUE(eventually([&] { return connector_->count() == opened + 1 && connector_->last()->aborted(); }));
      auto stopper = connector_->last();
      // The stopping connection sends this one statement and nothing else: no settings read and no
      // restoring of settings. The pid travels as a text parameter, for instance "41", and the
      // cast in the statement gives it its type.
      EXPECT_EQ(stopper->sent_texts(),
                std::vector<std::string>{"SELECT pg_catalog.pg_terminate_backend($1::pg_catalog.int4)"});
      ASSERT_EQ(stopper->sent_params.size(), 1u);
      EXPECT_EQ(stopper->sent_params[0],
                Param::unknown_all(std::vector<std::optional<std::string>>{std::to_string(*c.pid)}));
    }
    // The statement ends before the attempt to stop it on the server has, and
    // statement_not_stopped is recorded only once that outcome is known. The test therefore waits
    // for the expected number before it takes the list.
    ASSERT_TRUE(eventually([&] { return tab.status().notices.size() == c.notices.size(); }));
    const auto notices = tab.take_notices();
    EXPECT_EQ(kinds(notices), c.notices);
    const auto replaced = std::find_if(notices.begin(), notices.end(),
                                       [](const DsqlSessionNotice& n) { return n.kind == Kind::session_replaced; });
    ASSERT_NE(replaced, notices.end());
    EXPECT_NE(replaced->message.find("temporary tables, prepared statements and any open transaction"),
              std::string::npos);
    if (!c.reason.empty()) {
      EXPECT_NE(notices.back().message.find(c.reason), std::string::npos) << notices.back().message;
    }
    // The run does not reconnect halfway. Its later statements could depend on a transaction or
    // temporary table that is gone, so they fail until a new run begins.
    auto later = run(guard, "SELECT 1");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().error.text(), "The session was closed during this run.");
    end(std::move(guard));
    EXPECT_EQ(tab.state(), State::closed);
  }
}

// A statement the server stops at the cancel request keeps the session: the
// connection, and the transaction state the server reports (failed).
TEST_F(TabSessionTest, CancelTheServerAnswersKeepsTheSessionAndItsTransactionState) {
  connector_->prepare = [](FakeConnection& connection) {
    connection.cancel_mode = FakeConnection::CancelMode::Answered;
  };
  TabSession tab = make();
  RunControl control;
  RunGuard guard = begin(tab, control);
  auto connection = connector_->last();
  ASSERT_TRUE(run(guard, "BEGIN"));
  DiscardRows sink;
  auto running = runtime_.spawn(guard.execute_params("HANG", {}, ErrorContext::Write, sink));
  ASSERT_TRUE(eventually([&] {
    auto sent = connection->sent_texts();
    return !sent.empty() && sent.back() == "HANG";
  }));
  tab.cancel();
  ASSERT_TRUE(eventually([&] { return running.is_finished(); }));
  auto result = running.take_result();
  ASSERT_TRUE(result && !*result);
  // Cancelled, although the context is Write: the server itself reported the stop, so there is no
  // doubt about the outcome. Compare the abandoned Write in the test above, which ends as
  // UnknownOutcome.
  EXPECT_EQ(result->error().error.kind(), DsqlError::Kind::Cancelled);
  EXPECT_EQ(result->error().transaction_status, TransactionStatus::Failed);
  EXPECT_EQ(connection->cancel_requests, 1);
  EXPECT_FALSE(connection->aborted());
  EXPECT_FALSE(guard.lost());
  EXPECT_EQ(tab.state(), State::failed_transaction);
  // Nothing was lost, so there is nothing to report. The failed transaction is visible in the
  // state and remains the user's to end.
  EXPECT_TRUE(tab.take_notices().empty());
  end(std::move(guard));

  // A second run reaches the same failed transaction, and its ROLLBACK works. The connect count of
  // one shows that the session was kept across both runs.
  RunGuard next = begin(tab);
  ASSERT_TRUE(run(next, "ROLLBACK"));
  EXPECT_EQ(tab.state(), State::idle);
  end(std::move(next));
  EXPECT_EQ(connector_->count(), 1u);
}

// A table apply in its own transaction whose statement is cancelled: when
// the server stopped it, the apply's ROLLBACK ends the failed transaction on
// the kept session (bounded, since the run's cancel is already spent); when
// the statement was abandoned with its connection, nothing more is sent.
TEST_F(TabSessionTest, CancelledApplyEndsItsOwnTransactionWhenTheSessionStays) {
  using Mode = FakeConnection::CancelMode;
  // sent lists the texts after the settings reads were filtered out; the presence or absence of
  // ROLLBACK in it is the point of each case.
  struct Case {
    std::string name;
    Mode mode;
    bool rollback_hangs;
    table::ApplyStatus status;
    std::vector<std::string> sent;
    bool aborted;
    State state;
  };
  const Case cases[] = {
      {"answered",
       Mode::Answered,
       false,
       table::ApplyStatus::RolledBack,
       {"BEGIN", "HANG", "ROLLBACK"},
       false,
       State::idle},
      {"rollback not answering",
       Mode::Answered,
       true,
       table::ApplyStatus::RollbackFailed,
       {"BEGIN", "HANG", "ROLLBACK"},
       true,
       State::closed},
      {"abandoned",
       Mode::Unsupported,
       false,
       table::ApplyStatus::FailedWithoutRollback,
       {"BEGIN", "HANG"},
       true,
       State::closed},
  };
  for (const Case& c : cases) {
    connector_->prepare = [mode = c.mode, hangs = c.rollback_hangs](FakeConnection& connection) {
      connection.cancel_mode = mode;
      connection.rollback_hangs = hangs;
    };
    TabSession tab = make();
    RunGuard guard = begin(tab);
    auto connection = connector_->last();
    table::ApplyPlan plan{{table::ApplyStatement{"HANG", {}, 0, table::ChangeKind::Update}}, false};
    // The apply works on a guard that the test keeps and ends itself further down, so the guard
    // has to stay alive until the task has finished.
    auto applying = runtime_.spawn(table::execute_apply_plan(guard, std::move(plan)));
    ASSERT_TRUE(eventually([&] {
      auto sent = connection->sent_texts();
      return !sent.empty() && sent.back() == "HANG";
    })) << c.name;
    tab.cancel();
    if (c.rollback_hangs) {
      // Waits for the ROLLBACK to be sent before time is moved, so that the advance hits the limit
      // on the ROLLBACK and not an earlier wait for the cancelled statement. When that limit
      // expires the connection is dropped, which is why this case ends as RollbackFailed and
      // closed.
      ASSERT_TRUE(eventually([&] { return connection->sent_texts().back() == "ROLLBACK"; })) << c.name;
      ASSERT_TRUE(timers_->wait_for_timers(1)) << c.name;
      EXPECT_FALSE(applying.is_finished()) << c.name;
      timers_->advance(timings_.cancel_wait);
    }
    ASSERT_TRUE(eventually([&] { return applying.is_finished(); })) << c.name;
    auto outcome = applying.take_result();
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(outcome->status, c.status) << c.name;
    std::vector<std::string> sent = connection->sent_texts();
    std::erase_if(sent, [](const std::string& text) { return text.starts_with("SELECT s.name"); });  // at connect
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(connection->aborted(), c.aborted) << c.name;
    // None for the ROLLBACK: a late one could stop the tab's next statement.
    EXPECT_EQ(connection->cancel_requests, c.mode == Mode::Answered ? 1 : 0) << c.name;
    end(std::move(guard));
    // Idle only where the ROLLBACK was answered. Otherwise the connection was aborted, so the tab
    // is closed and the next run would open a new one.
    EXPECT_EQ(tab.state(), c.state) << c.name;
  }
}

TEST_F(TabSessionTest, TransportFailureNearTheHourReadsAsTheServerLimit) {
  // One second on either side of 3540 s, that is 60 s before the limit of 3600 s. A connection
  // lost at 3541 s is put down to the server's limit, one lost at 3539 s is reported as an
  // ordinary broken connection.
  for (const auto age : {3539s, 3541s}) {
    TabSession tab = make();
    RunGuard guard = begin(tab);
    // Only the wall clock moves, so this also shows that time spent asleep counts towards the age
    // of a session.
    pass(age, 0s);  // no ping: the run is already prepared
    auto lost = run(guard, "LOSE");
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().error.text(),
              age == 3541s ? "The session reached DSQL's 60-minute limit and was closed by the server. Run the "
                             "statement again on the new session."
                           : "The connection to DSQL was closed.");
    EXPECT_EQ(tab.state(), State::closed);
    end(std::move(guard));
  }
}

TEST_F(TabSessionTest, LongStatementOpensOneStandbyWhichReplacesALostConnection) {
  TabSession tab = make();
  {
    RunGuard guard = begin(tab);
    // The runtime clock is not moved here, so the standby delay cannot run out and the connect
    // count stays at one.
    ASSERT_TRUE(run(guard, "SELECT 1"));  // ends at once: no standby
    end(std::move(guard));
  }
  EXPECT_EQ(connector_->connects, 1);
  RunGuard guard = begin(tab);
  auto connection = connector_->last();
  DiscardRows sink;
  auto running = runtime_.spawn(guard.execute_params("HANG", {}, ErrorContext::Other, sink));
  // The running statement has armed the standby timer; the two seconds that follow let it fire
  // while HANG still holds the connection.
  ASSERT_TRUE(timers_->wait_for_timers(1));
  timers_->advance(2s);
  ASSERT_TRUE(eventually([&] { return connector_->count() == 2; }));
  // The standby is in place once its opening task has stored it, a step
  // after the connector has made it.
  ASSERT_TRUE(eventually([&] {
    // The opening task stores the standby from a worker thread, so the test takes the same lock
    // before it looks.
    auto lock = tab.shared()->lock();
    return tab.shared()->inner.standby.has_value();
  }));
  connection->release->add_permits(1);
  ASSERT_TRUE(eventually([&] { return running.is_finished(); }));
  EXPECT_EQ(connector_->connects, 2);
  // The server closes the connection while a run holds it: the next
  // statement finds it lost and the standby takes over.
  connection->close_from_server();
  // The statement fails instead of being repeated on the standby, since it may depend on the lost
  // session. The swap becomes visible when the run ends: the state is idle and the next run needs
  // no third connect.
  auto lost = run(guard, "SELECT 1");
  ASSERT_FALSE(lost);
  end(std::move(guard));
  EXPECT_EQ(tab.state(), State::idle);
  touch_run(tab);
  EXPECT_EQ(connector_->connects, 2);
}

TEST_F(TabSessionTest, WatcherPromotesAUsableStandbyOrLeavesClosed) {
  TabSession tab = make();
  touch_run(tab);
  ASSERT_TRUE(runtime_.block_on(start_standby_twice(tab.shared())));
  ASSERT_TRUE(eventually([&] {
    auto lock = tab.shared()->lock();
    return tab.shared()->inner.standby.has_value();
  }));
  EXPECT_EQ(connector_->connects, 2);
  const auto promoted = connector_->last();
  // No run is active here, so it is the watcher of the connection, and not a statement, that has
  // to notice the end.
  connector_->opened.front()->close_from_server();
  ASSERT_TRUE(eventually([&] {
    auto lock = tab.shared()->lock();
    const Inner& inner = tab.shared()->inner;
    // Both conditions are read under one lock: the promoted connection must be the current one and
    // the standby slot must be empty. If it stayed in the slot, the same connection would be in
    // use twice.
    return inner.current && inner.current->connection == promoted && !inner.standby;
  }));
  EXPECT_EQ(tab.state(), State::idle);
  connector_->last()->close_from_server();
  ASSERT_TRUE(eventually([&] { return tab.state() == State::closed; }));
  // Closed again, the status still tells a late reader that the tab was live.
  EXPECT_FALSE(tab.status().connected_at);
  EXPECT_TRUE(tab.status().has_connected);
}

// A session given up while nothing runs on it (the server ended it, or a
// renewal replaced it) names what it held, its temporary tables too.
TEST_F(TabSessionTest, AReplacedIdleSessionNamesItsTemporaryTables) {
  for (const bool by_the_server : {true, false}) {
    SCOPED_TRACE(by_the_server ? "ended by the server" : "renewed");
    TabSession tab = make();
    RunGuard guard = begin(tab);
    // Created before the prepared statement, yet reported after it below: the notices follow a
    // fixed order and not the order in which things were made.
    ASSERT_TRUE(run(guard, "CREATE TEMPORARY TABLE keep_me (v int)"));
    ASSERT_TRUE(run(guard, "PREPARE p1 AS SELECT 1"));
    end(std::move(guard));
    if (by_the_server) {
      connector_->last()->close_from_server();
      ASSERT_TRUE(eventually([&] { return tab.state() == State::closed; }));
    } else {
      pass(3300s);
      // Age 3300 s is exactly the renewal point, so the session is replaced in the background. The
      // notices have to match those of a session ended by the server.
      renew(tab);
      EXPECT_EQ(tab.state(), State::idle);
    }
    EXPECT_EQ(kinds(tab.take_notices()), (std::vector{Kind::prepared_statements_lost, Kind::temporary_tables_lost}));
    tab.close();
  }
}

// Closing the tab, or editing or deleting its saved connection, while a
// statement runs: the cancel request reaches the server before the
// connection closes, so the statement ends there (cancelled, the session's
// work rolled back) and does not go on after the session is gone. One that
// ignores the cancel is stopped through the connection's own connector.
TEST_F(TabSessionTest, GivingUpASessionWhileAStatementRunsCancelsItOnTheServerFirst) {
  using Mode = FakeConnection::CancelMode;
  enum class How { Close, Change, Delete };
  struct Case {
    How how;
    Mode mode;
  };
  const Case cases[] = {{How::Close, Mode::Answered},
                        {How::Change, Mode::Answered},
                        {How::Delete, Mode::Answered},
                        {How::Change, Mode::Ignored}};
  for (const Case& c : cases) {
    // Names the case in two digits, the first for how and the second for the mode: changing the
    // connection with an ignored cancel reads 1 * 10 + 2 = 12.
    SCOPED_TRACE(static_cast<int>(c.how) * 10 + static_cast<int>(c.mode));
    connector_->prepare = [&c](FakeConnection& connection) {
      connection.cancel_mode = c.mode;
      connection.pid = 42;
    };
    TabSession tab = make();
    RunControl control;
    RunGuard guard = begin(tab, control);
    auto connection = connector_->last();
    const std::size_t opened = connector_->count();
    DiscardRows sink;
    auto running = runtime_.spawn(guard.execute_params("HANG", {}, ErrorContext::Write, sink));
    ASSERT_TRUE(eventually([&] {
      auto sent = connection->sent_texts();
      return !sent.empty() && sent.back() == "HANG";
    }));
    // Stands for the edited connection. It must not be used for the stop, because its role may
    // have no right to end a statement that the old role started.
    auto other = std::make_shared<FakeConnector>();
    switch (c.how) {
      case How::Close:
        tab.close();
        break;
      case How::Change:
        tab.connection_changed(other);
        break;
      case How::Delete:
        tab.connection_deleted();
        break;
    }
    // The tab reads as closed at once, while the cancel request and the wait for its answer go on
    // behind it.
    EXPECT_EQ(tab.state(), State::closed);
    ASSERT_TRUE(eventually([&] { return connection->cancel_requests == 1; }));
    if (c.mode == Mode::Ignored) {
      ASSERT_TRUE(timers_->wait_for_timers(1));
      // The connection has to stay open for the whole cancel wait. Closing it sooner would leave
      // the statement running on the server with nobody waiting for it.
      EXPECT_FALSE(connection->aborted());
      timers_->advance(timings_.cancel_wait);
    }
    ASSERT_TRUE(eventually([&] { return running.is_finished(); }));
    auto result = running.take_result();
    ASSERT_TRUE(result && !*result);
    EXPECT_TRUE(connection->aborted());
    if (c.mode == Mode::Answered) {
      // The error is the server's own report of the cancel, which proves that the statement ended
      // there. No second connection is needed, hence the unchanged count.
      EXPECT_TRUE(result->error().error.is_server_cancel());
      EXPECT_EQ(connector_->count(), opened);
    } else {
      EXPECT_EQ(result->error().error.kind(), DsqlError::Kind::UnknownOutcome);
      // Stopped as the role it ran as, not through the edited connection.
      ASSERT_TRUE(eventually([&] { return connector_->count() == opened + 1 && connector_->last()->aborted(); }));
      EXPECT_EQ(connector_->last()->sent_texts(),
                std::vector<std::string>{"SELECT pg_catalog.pg_terminate_backend($1::pg_catalog.int4)"});
      EXPECT_EQ(other->connects, 0);
    }
    end(std::move(guard));
    EXPECT_EQ(tab.state(), State::closed);
    tab.close();
  }
}

TEST_F(TabSessionTest, BackgroundRenewalReplacesAnIdleConnectionPastItsDeadline) {
  TabSession tab = make();
  RunGuard guard = begin(tab);
  ASSERT_TRUE(run(guard, "PREPARE p AS SELECT 1"));
  end(std::move(guard));
  const WallTime first_opened = *tab.status().connected_at;
  pass(3299s);
  renew(tab);
  EXPECT_EQ(connector_->connects, 1);
  // Completes 3300 s. One second earlier the same call did nothing, so the background limit is
  // inclusive.
  pass(1s);
  renew(tab);
  EXPECT_EQ(connector_->connects, 2);
  EXPECT_EQ(tab.state(), State::idle);
  EXPECT_NE(*tab.status().connected_at, first_opened);
  EXPECT_EQ(kinds(tab.take_notices()), std::vector{Kind::prepared_statements_lost});
}

TEST_F(TabSessionTest, FailedBackgroundRenewalRestsForAMinute) {
  TabSession tab = make();
  touch_run(tab);
  pass(3300s);
  connector_->fail_with = DsqlError::transport("refused");
  renew(tab);
  // The failed attempt counts as a connect. The old connection is still usable and stays in place,
  // so the tab remains idle.
  EXPECT_EQ(connector_->connects, 2);
  EXPECT_EQ(tab.state(), State::idle);
  // 59 s after the failure no attempt is made, and the next second completes the minute. The pause
  // keeps an unreachable server from being tried at every check.
  pass(59s);
  renew(tab);
  EXPECT_EQ(connector_->connects, 2);
  pass(1s);
  connector_->fail_with.reset();
  renew(tab);
  EXPECT_EQ(connector_->connects, 3);
}

TEST_F(TabSessionTest, RenewalDueDuringARunHappensWhenItEnds) {
  TabSession tab = make();
  RunGuard guard = begin(tab);
  pass(3300s, 0s);
  // Returns without waiting for the run to end; if it waited, this call would block the test, as
  // the run is ended only below.
  renew(tab);  // the run holds the slot: only noted
  EXPECT_EQ(connector_->connects, 1);
  end(std::move(guard));
  // Polled because end() does not wait for the renewal: it starts from the finished run and
  // completes in the background.
  ASSERT_TRUE(eventually([&] { return connector_->connects == 2 && tab.state() == State::idle; }));
}

TEST_F(TabSessionTest, MaintenanceRenewsAtOnceAndEndsAfterClose) {
  TabSession tab = make();
  touch_run(tab);
  pass(3300s);
  auto started = runtime_.block_on(start_maintenance(tab));
  ASSERT_TRUE(started);
  platform::async::JoinHandle<void> maintenance = std::move(*started);
  // The runtime clock has not moved yet, so the first check happens before the first 60 s pause.
  ASSERT_TRUE(eventually([&] { return connector_->connects == 2 && tab.state() == State::idle; }));
  // Makes sure the loop is in its pause before the tab closes. It then ends at its next waking,
  // which the advance of 60 s brings about.
  ASSERT_TRUE(timers_->wait_for_timers(1));
  tab.close();
  timers_->advance(60s);
  ASSERT_TRUE(eventually([&] { return maintenance.is_finished(); }));
}

TEST_F(TabSessionTest, CancelWhileRenewingKeepsTheConnectionWhileRestoringGivesItUp) {
  // Renewing before the run: the old connection stays, the state settles.
  {
    TabSession tab = make();
    touch_run(tab);
    auto old = connector_->last();
    pass(3300s + 1ms);
    connector_->held = true;
    RunControl control;
    auto starting = runtime_.spawn(tab.begin_run(control));
    // The connect count is checked as well as the state, so that the cancel arrives while the
    // connector is holding the opening and not just before it.
    ASSERT_TRUE(eventually([&] { return tab.state() == State::renewing && connector_->connects == 2; }));
    control.cancel();
    ASSERT_TRUE(eventually([&] { return starting.is_finished(); }));
    auto started = starting.take_result();
    ASSERT_TRUE(started && !*started);
    EXPECT_EQ(started->error().kind(), DsqlError::Kind::Cancelled);
    EXPECT_EQ(tab.state(), State::idle);
    // The old connection is let go only once its replacement is ready, so a cancel before that
    // point costs nothing.
    EXPECT_FALSE(old->aborted());
    connector_->held = false;
    tab.close();
  }
  // Restoring settings on a new connection: it is given up.
  {
    TabSession tab = make();
    RunGuard guard = begin(tab);
    ASSERT_TRUE(run(guard, "SET search_path TO app"));
    end(std::move(guard));
    connector_->prepare = [](FakeConnection& connection) { connection.restore_hangs = true; };
    // The same connector is handed in again. What counts is that the live connection is dropped
    // while the captured search_path stays, so the next run has something to restore.
    tab.connection_changed(connector_);
    RunControl control;
    auto starting = runtime_.spawn(tab.begin_run(control));
    ASSERT_TRUE(eventually([&] {
      // Until the new connection opens, this is still the old one. Its last text is no set_config
      // call, so the wait cannot end too early.
      auto fresh = connector_->last();
      auto sent = fresh ? fresh->sent_texts() : std::vector<std::string>{};
      return !sent.empty() && sent.back().starts_with("SELECT pg_catalog.set_config(");
    }));
    control.cancel();
    ASSERT_TRUE(eventually([&] { return starting.is_finished(); }));
    auto started = starting.take_result();
    ASSERT_TRUE(started && !*started);
    EXPECT_EQ(started->error().kind(), DsqlError::Kind::Cancelled);
    EXPECT_EQ(tab.state(), State::closed);
    EXPECT_TRUE(connector_->last()->aborted());
  }
}

TEST_F(TabSessionTest, CloseDuringBackgroundRenewalInstallsNothing) {
  TabSession tab = make();
  touch_run(tab);
  pass(3300s);
  connector_->held = true;
  auto renewing = runtime_.spawn(tab.renew_if_due());
  ASSERT_TRUE(eventually([&] { return tab.state() == State::renewing && connector_->connects == 2; }));
  tab.close();
  // The renewal ends although no permit was given, so it is the close that stops it. The permit
  // added afterwards must not bring a connection into the closed tab.
  ASSERT_TRUE(eventually([&] { return renewing.is_finished(); }));
  connector_->gate->add_permits(1);
  EXPECT_EQ(tab.state(), State::closed);
  EXPECT_FALSE(tab.status().connected_at);
}

TEST_F(TabSessionTest, RenewDeadlineLiesWithinTheJitter) {
  timings_.renew_jitter = 120s;
  TabSession tab = make();
  // Repeated because the deadline is drawn at random. The jitter only shortens it: 3300 - 120 =
  // 3180 s is the earliest and 3300 s the latest.
  for (int i = 0; i < 20; ++i) {
    auto opened = runtime_.block_on(tab.shared()->open_connection(0));
    ASSERT_TRUE(opened && *opened);
    EXPECT_GE((*opened)->renew_deadline, 3180s);
    EXPECT_LE((*opened)->renew_deadline, 3300s);
  }
  // A jitter larger than the age would give a negative deadline. The result is held at zero, which
  // makes the renewal due at once.
  timings_.renew_jitter = 4000s;
  timings_.renew_age = 0s;
  TabSession zero = make();
  auto opened = runtime_.block_on(zero.shared()->open_connection(0));
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->renew_deadline, 0s);
}

TEST_F(TabSessionTest, CancelWhileWaitingForTheSlotLeavesTheHolderAlone) {
  TabSession tab = make();
  RunGuard holder = begin(tab);
  RunControl waiting_control;
  auto waiting = runtime_.spawn(tab.begin_run(waiting_control));
  // Gives the second run time to reach the slot. The check after it can only show that the run is
  // still waiting, not how far it has come.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiting.is_finished());
  // Each run has its own control, so cancelling the waiting one must not reach the run that holds
  // the slot.
  waiting_control.cancel();
  ASSERT_TRUE(eventually([&] { return waiting.is_finished(); }));
  auto result = waiting.take_result();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().kind(), DsqlError::Kind::Cancelled);
  EXPECT_FALSE(holder.control().is_cancelled());
  EXPECT_TRUE(run(holder, "SELECT 1"));
  end(std::move(holder));
}

TEST_F(TabSessionTest, RunWaitingAcrossAnEditFailsWithNothingSent) {
  TabSession tab = make();
  RunGuard holder = begin(tab);
  auto waiting = runtime_.spawn(tab.begin_run(RunControl{}));
  std::this_thread::sleep_for(20ms);
  // The second run was asked for under the old connection. When the slot comes free it must not go
  // on under the new one, where the same text could hit another database, so it is refused before
  // anything is sent.
  tab.connection_changed(connector_);
  end(std::move(holder));
  ASSERT_TRUE(eventually([&] { return waiting.is_finished(); }));
  auto result = waiting.take_result();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().text(), "The connection's settings changed before this ran. Nothing was sent.");
}

TEST_F(TabSessionTest, DroppingAGuardMidStatementCostsTheConnection) {
  TabSession tab = make();
  std::optional<RunGuard> guard(begin(tab));
  ASSERT_TRUE(run(*guard, "BEGIN"));
  // The statement counts as in flight from here on, even though the returned ticket is not kept.
  // Dropping the guard in this state leaves the connection in the middle of something unknown, so
  // it cannot be used again.
  ASSERT_TRUE(guard->begin_statement(ErrorContext::Write));
  guard.reset();
  EXPECT_EQ(tab.state(), State::closed);
  // Both notices appear: the open transaction is lost and the Write itself has no known result.
  // With a COMMIT in flight only the second would be true, as
  // ChangeWhileCommitInFlightLeavesUnknownOutcomeOnly checks.
  EXPECT_EQ(kinds(tab.take_notices()), (std::vector{Kind::transaction_rolled_back, Kind::unknown_outcome}));
  // Between statements a drop only settles the state.
  RunGuard next = begin(tab);
  { RunGuard dropped = std::move(next); }
  EXPECT_EQ(tab.state(), State::idle);
  EXPECT_TRUE(tab.take_notices().empty());
}

// ---- settings ----

TEST_F(TabSessionTest, CapturedSettingsFollowOntoANewConnection) {
  TabSession tab = make();
  RunGuard guard = begin(tab);
  ASSERT_TRUE(run(guard, "SET search_path TO app, public"));
  // value() unwraps the task's layer; the assertion then judges whether the settings read itself
  // succeeded.
  ASSERT_TRUE(runtime_.block_on(guard.capture_settings()).value());
  end(std::move(guard));
  // Only what differs from the values read when the connection opened is kept: timezone is still
  // UTC and therefore missing here.
  EXPECT_EQ(tab.status().settings, (std::map<std::string, std::string>{{"search_path", "app, public"}}));
  pass(3300s);
  renew(tab);
  auto renewed = connector_->last();
  EXPECT_EQ(connector_->connects, 2);
  // Restoring is the last thing sent on the new connection, before it serves any run.
  EXPECT_EQ(renewed->sent_texts().back(), "SELECT pg_catalog.set_config('search_path', 'app, public', false)");
  // Back to the baseline value: nothing left to carry over.
  RunGuard again = begin(tab);
  ASSERT_TRUE(run(again, "SET search_path TO \"$user\", public"));
  end(std::move(again));
  EXPECT_TRUE(tab.status().settings.empty());
}

TEST_F(TabSessionTest, SettingsAreNotCapturedInsideATransaction) {
  TabSession tab = make();
  RunGuard guard = begin(tab);
  ASSERT_TRUE(run(guard, "BEGIN"));
  ASSERT_TRUE(run(guard, "SET timezone TO Europe/Paris"));
  // Succeeds but records nothing, since PostgreSQL undoes a SET when its transaction rolls back.
  // The value is picked up after the COMMIT, when the run ends.
  ASSERT_TRUE(runtime_.block_on(guard.capture_settings()).value());
  EXPECT_TRUE(tab.status().settings.empty());
  ASSERT_TRUE(run(guard, "COMMIT", ErrorContext::Commit));
  end(std::move(guard));
  EXPECT_EQ(tab.status().settings, (std::map<std::string, std::string>{{"timezone", "Europe/Paris"}}));
}

TEST_F(TabSessionTest, RejectedSettingIsDroppedAndTheOthersRestoredOneByOne) {
  TabSession tab = make();
  RunGuard guard = begin(tab);
  ASSERT_TRUE(run(guard, "SET search_path TO app"));
  ASSERT_TRUE(run(guard, "SET timezone TO Mars/Base"));
  end(std::move(guard));
  // The new server refuses one of the two settings. One refusal must not cost the other, and the
  // run itself must still start.
  connector_->prepare = [](FakeConnection& connection) { connection.rejected_settings = {"timezone"}; };
  tab.connection_changed(connector_);
  (void)tab.take_notices();
  touch_run(tab);
  auto fresh = connector_->last();
  const auto sent = fresh->sent_texts();
  ASSERT_GE(sent.size(), 3u);
  // The last two texts each set one value, in the order of their names, so the refused timezone
  // cannot take search_path down with it.
  EXPECT_EQ(sent[sent.size() - 2], "SELECT pg_catalog.set_config('search_path', 'app', false)");
  EXPECT_EQ(sent.back(), "SELECT pg_catalog.set_config('timezone', 'Mars/Base', false)");
  const auto notices = tab.take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].message, "Couldn't set timezone again on the new session.");
  // The refused setting is forgotten, so it would not be tried, and reported, again on the next
  // connection.
  EXPECT_EQ(tab.status().settings, (std::map<std::string, std::string>{{"search_path", "app"}}));
}

// A settings read the server never answers (no cancel) costs the session
// like a statement that ignored its cancel: the error says the server did
// not answer (the network was fine), the notices name everything the old
// session held, and the read is stopped on the server.
TEST_F(TabSessionTest, CaptureTimeOutGivesUpTheConnectionAndStopsTheRead) {
  connector_->prepare = [](FakeConnection& connection) { connection.pid = 42; };
  TabSession tab = make();
  RunGuard guard = begin(tab);
  ASSERT_TRUE(run(guard, "PREPARE p1 AS SELECT 1"));
  ASSERT_TRUE(run(guard, "CREATE TEMP TABLE keep_me (v int)"));
  ASSERT_TRUE(run(guard, "SET search_path TO app"));
  auto connection = connector_->last();
  const std::size_t opened = connector_->count();
  // Set only now: opening a connection reads the settings too, and a hang there would stop begin()
  // instead of the capture under test.
  connection->settings_read_hangs = true;
  auto capturing = runtime_.spawn(guard.capture_settings());
  ASSERT_TRUE(timers_->wait_for_timers(1));
  timers_->advance(30s);
  ASSERT_TRUE(eventually([&] { return capturing.is_finished(); }));
  auto captured = capturing.take_result();
  ASSERT_TRUE(captured && !*captured);
  const DsqlError& error = captured->error().error;
  EXPECT_EQ(error.text(), "Reading the session settings didn't finish within 30 s.");
  const std::string guidance = error.guidance({}).value_or("");
  EXPECT_NE(guidance.find("didn't answer in time, though the connection was up"), std::string::npos) << guidance;
  EXPECT_EQ(guidance.find("network route"), std::string::npos) << guidance;
  EXPECT_TRUE(connection->aborted());
  EXPECT_TRUE(guard.lost());
  ASSERT_TRUE(eventually([&] { return connector_->count() == opened + 1 && connector_->last()->aborted(); }));
  EXPECT_EQ(connector_->last()->sent_texts(),
            std::vector<std::string>{"SELECT pg_catalog.pg_terminate_backend($1::pg_catalog.int4)"});
  EXPECT_EQ(connector_->last()->sent_params,
            std::vector<std::vector<Param>>{Param::unknown_all(std::vector<std::optional<std::string>>{"42"})});
  const auto notices = tab.take_notices();
  // The order is what the session held, then its replacement, then the setting. The last one
  // appears because the SET had not been captured before the read gave up.
  EXPECT_EQ(kinds(notices), (std::vector{Kind::prepared_statements_lost, Kind::temporary_tables_lost,
                                         Kind::session_replaced, Kind::settings_not_restored}));
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_NE(notices[2].message.find("didn't answer the read of the session settings within 30 s"), std::string::npos)
      << notices[2].message;
  EXPECT_NE(notices[2].message.find("temporary tables, prepared statements and any open transaction"),
            std::string::npos);
  EXPECT_EQ(notices[3].message, "The session closed before the settings changed in this run were saved.");
  end(std::move(guard));
  EXPECT_EQ(tab.state(), State::closed);
}

// A cancel that lands on the settings read after a SET (or before it, as
// when the run's last statement was the SET) lets the read end: the session
// stays with everything it holds. Only a read that has not answered when a
// cancelled statement would be given up costs the session, with the notices
// of a statement that ignored its cancel and its stop on the server.
TEST_F(TabSessionTest, ACancelDuringTheSettingsReadKeepsTheSessionUnlessTheReadNeverAnswers) {
  // BeforeTheCancelIsSeen cancels before the read begins, the other two while it is waiting.
  enum class Read { BeforeTheCancelIsSeen, AnswersAfterTheCancel, NeverAnswers };
  struct Case {
    Read read;
    bool kept;
    std::vector<Kind> notices;
  };
  const Case cases[] = {
      {Read::BeforeTheCancelIsSeen, true, {}},
      {Read::AnswersAfterTheCancel, true, {}},
      {Read::NeverAnswers,
       false,
       {Kind::prepared_statements_lost, Kind::session_replaced, Kind::settings_not_restored}},
  };
  for (const Case& c : cases) {
    connector_->prepare = [](FakeConnection& connection) { connection.pid = 42; };
    TabSession tab = make();
    RunControl control;
    RunGuard guard = begin(tab, control);
    auto connection = connector_->last();
    ASSERT_TRUE(run(guard, "PREPARE p1 AS SELECT 1"));
    ASSERT_TRUE(run(guard, "SET search_path TO app"));
    const std::size_t opened = connector_->count();
    if (c.read == Read::BeforeTheCancelIsSeen) {
      control.cancel();
    } else {
      connection->settings_read_hangs = true;
    }
    auto capturing = runtime_.spawn(guard.capture_settings());
    if (c.read != Read::BeforeTheCancelIsSeen) {
      // The settings read made at connect cannot satisfy this, because PREPARE and SET were sent
      // after it; a match is the capture's own read.
      ASSERT_TRUE(eventually([&] { return connection->sent_texts().back().starts_with("SELECT s.name"); }));
      ASSERT_TRUE(timers_->wait_for_timers(1));
      const auto read_limit = timers_->next_deadline();
      control.cancel();
      // The cancel shortens the read's time to a cancelled statement's.
      ASSERT_TRUE(eventually([&] {
        // An earlier deadline than the one noted before the cancel proves that the limit was
        // shortened. No deadline at all is accepted for a moment and polled again, since one timer
        // may be replaced by another.
        const auto deadline = timers_->next_deadline();
        return deadline && *deadline < *read_limit;
      }));
      EXPECT_FALSE(capturing.is_finished());
      if (c.read == Read::AnswersAfterTheCancel)
        connection->release->add_permits(1);
      else
        timers_->advance(timings_.cancel_wait);
    }
    ASSERT_TRUE(eventually([&] { return capturing.is_finished(); }));
    auto captured = capturing.take_result();
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->has_value(), c.kept);
    EXPECT_EQ(connection->aborted(), !c.kept);
    EXPECT_EQ(guard.lost(), !c.kept);
    if (c.kept) {
      // The cancelled run still saves its SET: a read that ends in time is used whether or not the
      // run was cancelled.
      EXPECT_EQ(tab.status().settings, (std::map<std::string, std::string>{{"search_path", "app"}}));
    } else {
      EXPECT_EQ(captured->error().error.kind(), DsqlError::Kind::Cancelled);
      ASSERT_TRUE(eventually([&] { return connector_->count() == opened + 1 && connector_->last()->aborted(); }));
      EXPECT_EQ(connector_->last()->sent_texts(),
                std::vector<std::string>{"SELECT pg_catalog.pg_terminate_backend($1::pg_catalog.int4)"});
    }
    const auto notices = tab.take_notices();
    EXPECT_EQ(kinds(notices), c.notices);
    if (!c.kept) {
      // It was the read that did not answer, not a statement.
      EXPECT_NE(notices[1].message.find("didn't answer the read of the session settings"), std::string::npos)
          << notices[1].message;
      EXPECT_NE(notices[1].message.find("temporary tables, prepared statements and any open transaction"),
                std::string::npos);
    }
    end(std::move(guard));
    EXPECT_EQ(tab.state(), c.kept ? State::idle : State::closed);
    tab.close();
  }
}

TEST_F(TabSessionTest, WithoutABaselineNothingIsCarriedOver) {
  connector_->prepare = [](FakeConnection& connection) { connection.settings_read_fails = true; };
  TabSession tab = make();
  RunGuard guard = begin(tab);
  // With the read at connect failing there is nothing to compare with, so a difference cannot be
  // told from a default. The SET works, but it is neither noted as a change nor carried over.
  ASSERT_TRUE(run(guard, "SET search_path TO app"));
  end(std::move(guard));
  EXPECT_TRUE(tab.status().settings.empty());
  EXPECT_FALSE(tab.shared()->inner.settings_touched);
}

// ---- commit status ----

TEST(CommitStatus, FollowsTheStatementAndTheTransaction) {
  // lost is the status when the connection broke during the statement. An empty status means that
  // the statement by itself commits nothing.
  struct Case {
    const char* sql;
    bool in_transaction;
    std::optional<std::string> tag;
    std::optional<DsqlCommitStatus> success;
    std::optional<DsqlCommitStatus> lost;
  };
  using S = DsqlCommitStatus;
  // The tag alone does not decide: the WITH row reports SELECT 1 but deletes rows, so the text is
  // examined. EXPLAIN ANALYZE runs its DELETE and plain EXPLAIN does not. The same INSERT commits
  // on its own outside a transaction and has no status inside one.
  const Case cases[] = {
      {"COMMIT", true, "ROLLBACK", S::rolled_back, S::unknown},
      {"COMMIT", true, "COMMIT", S::committed, S::unknown},
      {"END", false, std::nullopt, S::committed, S::unknown},
      {"INSERT INTO t VALUES (1)", false, "INSERT 0 1", S::committed, S::unknown},
      {"INSERT INTO t VALUES (1)", true, "INSERT 0 1", std::nullopt, std::nullopt},
      {"SELECT 1", false, "SELECT 1", std::nullopt, std::nullopt},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", false, "SELECT 1", S::committed, S::unknown},
      {"EXPLAIN ANALYZE DELETE FROM t", false, "EXPLAIN", S::committed, S::unknown},
      {"EXPLAIN DELETE FROM t", false, "EXPLAIN", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto statements = script::split_script(c.sql);
    ASSERT_EQ(statements.size(), 1u);
    StatementOutcome outcome;
    outcome.command_tag = c.tag;
    EXPECT_EQ(commit_status_after_success(statements[0], c.in_transaction, outcome), c.success) << c.sql;
    EXPECT_EQ(commit_status_after_error(statements[0], c.in_transaction,
                                        DsqlError::unknown_outcome(OutcomeReason::ConnectionLost)),
              c.lost)
        << c.sql;
    DbError record;
    // The SQLSTATE of a unique violation. An error sent by the server is a definite answer, unlike
    // a lost connection.
    record.code = "23505";
    const auto refused = commit_status_after_error(statements[0], c.in_transaction, DsqlError::database(record));
    // The same statements that would be unknown after a loss are rolled_back after a refusal. An
    // INSERT outside a transaction gives unknown and rolled_back; inside one it gives no status
    // either way.
    EXPECT_EQ(refused, c.lost ? std::optional(S::rolled_back) : std::nullopt) << c.sql;
  }
}

}  // namespace
}  // namespace corvabel::dsql::session::tab
