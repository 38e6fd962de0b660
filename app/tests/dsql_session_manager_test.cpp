/*
 * Drives the session manager against a scripted environment and a manual clock, then tests the
 * desktop pieces that the real environment is built from. Manager tests open tabs or pools through
 * a task on the test's own runtime, change something (settings, network, credentials, a lost
 * connection), and then read the calls and events the fake environment recorded or look straight
 * into the manager's state. The desktop tests use an app handle with a recording sink, since what
 * they check leaves as named JSON events or as an error value. The rest are plain input and output
 * checks on error texts, index definitions and table descriptions.
 */
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <corvabel/dsql/catalog/sql.hpp>
#include <corvabel/dsql/session/clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/base/hash.hpp>
#include <platform/json/writer.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include "corvabel_lib/service/dsql_session_manager/desktop.hpp"
#include "corvabel_lib/service/dsql_session_manager/errors.hpp"
#include "corvabel_lib/service/dsql_session_manager/manager.hpp"

#include <corvabel/app/test_endpoints.hpp>
#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/dsql_repository.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/aws/credentials_provider.hpp>
#include <platform/aws/provider_error.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "tab_session_fake.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::service::dsql_session_manager {
namespace {

using namespace std::chrono_literals;
namespace dsql = corvabel::dsql;
namespace proto = corvabel::protocol::dsql;
using dsql::session::testing::FakeConnector;

// Polls up to 10000 times with a sleep of 1 ms between tries, so a condition that stays false
// costs at least ten seconds before the answer is false. The predicate runs on the test's thread,
// possibly many times, and must take for itself whatever lock its data needs.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The role is the same for every connection made here; fields not set keep their defaults. Tests
// that expect "admin" in a summary rely on this.
DsqlConnection connection(std::string id, std::string profile, std::string arn) {
  DsqlConnection out;
  out.id = std::move(id);
  out.profile_name = std::move(profile);
  out.cluster_arn = std::move(arn);
  out.role = "admin";
  return out;
}

// The two ARNs differ in the cluster part alone, so a test that tells them apart shows that the
// whole ARN is compared and not just region or account.
constexpr std::string_view kArnA = "arn:aws:dsql:us-east-1:123456789012:cluster/aaa";
constexpr std::string_view kArnB = "arn:aws:dsql:us-east-1:123456789012:cluster/bbb";

// The environment's calls, as a test sees them.
class FakeEnvironment final : public DsqlEnvironment {
 public:
  // Guards the containers below, which tasks on runtime threads fill while a test reads them. It
  // is not recursive, so a test must release it before calling a helper that locks it, such as
  // calls_starting.
  std::mutex mutex;
  std::map<std::string, DsqlConnection> connections;
  // While set, each connection lookup fails with this text, even for an id that is in the map.
  std::optional<std::string> lookup_error;
  // Lookups and writes of the catalogue store are recorded here too, as "cached_catalog X",
  // "store_catalog X" and "store_description X". Making a connector, cached_domains and
  // stored_description leave no entry.
  std::vector<std::string> calls;  // "connection X", "forget X", "touch X", "credentials P"
  std::vector<DsqlSessionStatus> emitted;
  std::vector<DsqlRunStatus> run_updates;
  std::vector<corvabel::protocol::logs::BackendLogEntry> logs;
  // One entry for each connector() call, oldest first. Tests use the size to prove that no second
  // session or pool was made, and back() to reach the latest one.
  std::vector<std::shared_ptr<FakeConnector>> connectors;

  // Keeps three outcomes apart: an error when the lookup itself fails, an empty optional for an
  // unknown id, and a copy of the stored connection. The call is recorded before any of them is
  // chosen, so failed lookups count as well.
  std::expected<std::optional<DsqlConnection>, std::string> connection(std::string_view id) override {
    std::lock_guard guard(mutex);
    calls.push_back("connection " + std::string(id));
    if (lookup_error) return std::unexpected(*lookup_error);
    auto found = connections.find(std::string(id));
    if (found == connections.end()) return std::optional<DsqlConnection>();
    return std::optional(found->second);
  }
  // Handed to every connector made from now on.
  std::function<void(dsql::session::testing::FakeConnection&)> prepare;
  // Copied into a connector when it is made, so a later change affects new connectors and leaves
  // existing ones as they were.
  std::optional<dsql::DsqlError> connect_failure;

  // Both settings are read before the mutex is taken, so a test has to set them before the step
  // that makes the connector. The connection's own data is ignored: which connection a connector
  // belongs to can be told only from the order of creation.
  dsql::ConnectorPtr connector(const DsqlConnection&, std::optional<std::string>) override {
    auto made = std::make_shared<FakeConnector>();
    made->prepare = prepare;
    made->fail_with = connect_failure;
    std::lock_guard guard(mutex);
    connectors.push_back(made);
    return made;
  }
  // The time argument is dropped, so expectations compare ids alone.
  void touch_connection(std::string_view id, std::string_view) override { record("touch " + std::string(id)); }
  void forget_catalog(std::string_view id) override { record("forget " + std::string(id)); }
  // A change that covers all profiles is written as "*", whatever name comes with it.
  void credentials_changed(const credentials::ProfileCredentialsChanged& change) override {
    record("credentials " + (change.all_profiles ? std::string("*") : change.profile_name));
  }
  void emit_session_updated(const DsqlSessionStatus& status) override {
    std::lock_guard guard(mutex);
    emitted.push_back(status);
  }
  void emit_run_updated(const DsqlRunStatus& status) override {
    std::lock_guard guard(mutex);
    run_updates.push_back(status);
  }
  // Full run states and partial changes go into the same list, in the order they arrive.
  void emit_run_changes(const DsqlRunStatus& changes) override {
    std::lock_guard guard(mutex);
    run_updates.push_back(changes);
  }
  void emit_log(const corvabel::protocol::logs::BackendLogEntry& entry) override {
    std::lock_guard guard(mutex);
    logs.push_back(entry);
  }

  // The catalogue store, as maps.
  std::map<std::string, proto::DsqlCatalog> catalogs;
  std::map<std::string, std::vector<dsql::decode::DomainInfo>> stored_domains;
  std::map<std::string, proto::DsqlStoredTableDescription> descriptions;
  // Fails cached_catalog, store_catalog and store_description. The readers cached_domains and
  // stored_description do not look at it.
  std::optional<std::string> store_error;
  std::expected<std::optional<proto::DsqlCatalog>, std::string> cached_catalog(std::string_view id) override {
    std::lock_guard guard(mutex);
    calls.push_back("cached_catalog " + std::string(id));
    if (store_error) return std::unexpected(*store_error);
    auto found = catalogs.find(std::string(id));
    if (found == catalogs.end()) return std::optional<proto::DsqlCatalog>();
    return std::optional(found->second);
  }
  std::expected<std::optional<std::vector<dsql::decode::DomainInfo>>, std::string> cached_domains(
      std::string_view id) override {
    std::lock_guard guard(mutex);
    auto found = stored_domains.find(std::string(id));
    if (found == stored_domains.end()) return std::optional<std::vector<dsql::decode::DomainInfo>>();
    return std::optional(found->second);
  }
  // A failing store still records the attempt but leaves both maps alone. Absent domains mean "not
  // given": the catalogue is replaced and the domains stored earlier stay.
  std::expected<void, std::string> store_catalog(
      const proto::DsqlCatalog& catalog, const std::optional<std::vector<dsql::decode::DomainInfo>>& domains) override {
    std::lock_guard guard(mutex);
    calls.push_back("store_catalog " + catalog.connection_id);
    if (store_error) return std::unexpected(*store_error);
    catalogs[catalog.connection_id] = catalog;
    if (domains) stored_domains[catalog.connection_id] = *domains;
    return {};
  }
  // Descriptions are keyed "id/schema/table", for example "a/app/orders"; stored_description
  // builds the same key from its three arguments, so the two must change together.
  std::expected<void, std::string> store_description(std::string_view id,
                                                     const proto::DsqlStoredTableDescription& stored) override {
    std::lock_guard guard(mutex);
    calls.push_back("store_description " + std::string(id));
    if (store_error) return std::unexpected(*store_error);
    descriptions[std::string(id) + "/" + stored.description.schema + "/" + stored.description.name] = stored;
    return {};
  }
  std::expected<std::optional<proto::DsqlStoredTableDescription>, std::string> stored_description(
      std::string_view id, std::string_view schema, std::string_view table) override {
    std::lock_guard guard(mutex);
    auto found = descriptions.find(std::string(id) + "/" + std::string(schema) + "/" + std::string(table));
    if (found == descriptions.end()) return std::optional<proto::DsqlStoredTableDescription>();
    return std::optional(found->second);
  }

  // Takes the mutex itself, so it must not be called while the caller holds it.
  void record(std::string call) {
    std::lock_guard guard(mutex);
    calls.push_back(std::move(call));
  }
  // Returns copies in call order, which lets a test compare both the number of calls and their
  // sequence without holding the lock.
  std::vector<std::string> calls_starting(std::string_view prefix) {
    std::lock_guard guard(mutex);
    std::vector<std::string> out;
    for (const auto& call : calls) {
      if (call.starts_with(prefix)) out.push_back(call);
    }
    return out;
  }
};

// Runs `body` as a task of the test's runtime (tab sessions spawn their tasks there).
platform::async::Task<void> on_runtime(std::function<void()> body) {
  // The body runs to its end inside the coroutine without suspending, so work it spawns has the
  // runtime around it. The function is taken by value, so the coroutine frame owns it.
  body();
  co_return;
}

// Connections "a" and "b" share a cluster but not a profile, while "a" and "c" share a profile but
// not a cluster. A network change for kArnA must therefore touch a and b, and a credentials change
// for "p" must touch a and c.
class SessionManagerTest : public ::testing::Test {
 protected:
  // The manual clock starts at 1767225600 seconds, which is 2026-01-01T00:00:00 UTC. The
  // catalogue's loaded_at and a job's updatedAt are compared with that text, so moving the start
  // breaks those tests.
  SessionManagerTest()
      : environment_(std::make_shared<FakeEnvironment>()),
        clock_(std::make_shared<dsql::session::ManualClock>(std::chrono::system_clock::time_point(1767225600s))),
        manager_(environment_, clock_,
                 corvabel::sql_results::store::ResultStore::with_writer_options(dir_.path() / "sql-results", 5000,
                                                                                8'388'608),
                 SessionManagerSettings::desktop()) {
    environment_->connections.emplace("a", connection("a", "p", std::string(kArnA)));
    environment_->connections.emplace("b", connection("b", "q", std::string(kArnA)));
    environment_->connections.emplace("c", connection("c", "p", std::string(kArnB)));
  }
  // Shutdown runs as a runtime task while all members still exist. It also runs after tests that
  // have already shut the manager down, so a second shutdown has to be harmless.
  ~SessionManagerTest() override {
    run([&] { manager_.shutdown(); });
  }

  // The assertion checks that the task ran to completion. Being a fatal assertion in a helper, it
  // returns from run only; the test body continues after it.
  void run(std::function<void()> body) { ASSERT_TRUE(runtime_.block_on(on_runtime(std::move(body)))); }

  // The starting value "not run" makes a body that was never executed show up as a distinct error
  // rather than as an answer of the manager.
  std::expected<DsqlSessionStatus, std::string> open(const std::string& tab, const std::string& id) {
    std::expected<DsqlSessionStatus, std::string> out = std::unexpected(std::string("not run"));
    run([&] { out = manager_.open_session(tab, id); });
    return out;
  }
  // Counts under the state mutex, since session tasks on the worker threads may be using the same
  // state.
  std::size_t tab_count() {
    auto guard = lock(manager_.inner()->state_mutex);
    return manager_.inner()->state.tabs.size();
  }

  // Members are destroyed in reverse order, so the manager goes first and the runtime and the
  // directory of its result store outlive it. Keep this order when adding members.
  TestDir dir_;
  platform::async::Runtime runtime_{{.worker_threads = 2}};
  std::shared_ptr<FakeEnvironment> environment_;
  std::shared_ptr<dsql::session::ManualClock> clock_;
  DsqlSessionManager manager_;
};

// The JSON text is compared whole, so the key order and the explicit nulls are part of the check.
// The state is closed because opening a session does not by itself connect.
TEST_F(SessionManagerTest, AFreshSessionAnswersClosedWithEveryKeyInOrder) {
  auto status = open("t1", "a");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(
      platform::json::to_json_text(*status),
      R"({"tabId":"t1","connectionId":"a","state":"closed","transactionStartedAt":null,"notices":[],"runId":null})");
}

// Compares the shared state by address: two equal sessions would not do, it has to be the same
// one. A single connector confirms that the second call built nothing.
TEST_F(SessionManagerTest, ASecondOpenWithTheSameConnectionKeepsTheSession) {
  std::optional<TabSession> first;
  std::optional<TabSession> second;
  run([&] {
    first = *manager_.ensure_tab("t1", "a");
    second = *manager_.ensure_tab("t1", "a");
  });
  EXPECT_EQ(first->shared(), second->shared());
  EXPECT_EQ(tab_count(), 1U);
  EXPECT_EQ(environment_->connectors.size(), 1U);
}

// Covers a missing connection and a failed lookup on a tab that exists, then a failed lookup on a
// new tab. In the last case "t2" must not remain as an empty entry, so the count stays at 1.
TEST_F(SessionManagerTest, AnUnknownOrUnreadableConnectionLeavesTheTabAsItWas) {
  ASSERT_TRUE(open("t1", "a"));
  // The address is kept so that the check below can tell an untouched session from one that was
  // closed and opened again with the same connection.
  auto before = manager_.inner()->state.tabs.at("t1").session.shared();
  EXPECT_EQ(open("t1", "missing").error(), "The connection was not found. It may have been deleted.");
  environment_->lookup_error = "Failed to get database state";
  EXPECT_EQ(open("t1", "b").error(), "Failed to get database state");
  EXPECT_EQ(open("t2", "b").error(), "Failed to get database state");
  EXPECT_EQ(tab_count(), 1U);
  EXPECT_EQ(manager_.inner()->state.tabs.at("t1").session.shared(), before);
  EXPECT_EQ(manager_.session_status("t1")->connection_id, "a");
}

TEST_F(SessionManagerTest, AnotherConnectionClosesTheOldSessionWithItsRunsAndResults) {
  ASSERT_TRUE(open("t1", "a"));
  // This copy keeps the old session's shared state reachable after the tab has been given another
  // one.
  TabSession old = manager_.inner()->state.tabs.at("t1").session;
  {
    // A run and two results are planted directly, without executing a statement. "res-2" belongs
    // to "t9" and has to survive, which shows that the cleanup goes by owning tab. The scope
    // releases the lock before open(), which works on the same state.
    auto guard = lock(manager_.inner()->state_mutex);
    auto run = std::make_shared<RunRecord>();
    run->run_id = "r1";
    manager_.inner()->state.runs.emplace("r1", run);
    manager_.inner()->state.tabs.at("t1").recent_runs.push_back("r1");
    manager_.inner()->state.result_tabs.emplace("res-1", "t1");
    manager_.inner()->state.result_tabs.emplace("res-2", "t9");
  }
  auto status = open("t1", "b");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->connection_id, "b");
  {
    // The flag is read under the session's own lock, which is separate from the manager's state
    // mutex.
    auto session_guard = old.shared()->lock();
    EXPECT_TRUE(old.shared()->inner.terminated);
  }
  // Held until the end of the test body, so nothing below may call back into the manager. It is
  // released before the fixture's destructor runs the shutdown.
  auto guard = lock(manager_.inner()->state_mutex);
  EXPECT_TRUE(manager_.inner()->state.runs.empty());
  EXPECT_EQ(manager_.inner()->state.result_tabs.size(), 1U);
  EXPECT_TRUE(manager_.inner()->state.result_tabs.contains("res-2"));
}

// An unknown tab is an ordinary empty answer and not an error. Closing one must leave the count at
// 1, and a tab that was closed then answers like one that never existed.
TEST_F(SessionManagerTest, UnknownTabsAnswerNoneAndCloseChangesNothing) {
  ASSERT_TRUE(open("t1", "a"));
  EXPECT_EQ(manager_.session_status("nope"), std::nullopt);
  EXPECT_EQ(manager_.ack_session_notices("nope"), std::nullopt);
  run([&] { manager_.close_session("nope"); });
  EXPECT_EQ(tab_count(), 1U);
  run([&] { manager_.close_session("t1"); });
  EXPECT_EQ(manager_.session_status("t1"), std::nullopt);
}

TEST_F(SessionManagerTest, TheFirstLiveConnectionRecordsTheLastUseOnce) {
  ASSERT_TRUE(open("t1", "a"));
  TabSession session = manager_.inner()->state.tabs.at("t1").session;
  // Each round opens a connection through a run, ends the run and then drops the connection. Two
  // rounds are the least that can show a reconnect recording no second use.
  for (int i = 0; i < 2; ++i) {
    // The outer value tells whether block_on completed and the inner one whether the run could
    // begin; both are checked before the run guard is moved out and finished.
    auto guard = runtime_.block_on(session.begin_run(dsql::session::tab::RunControl{}));
    ASSERT_TRUE(guard && *guard);
    ASSERT_TRUE(runtime_.block_on(dsql::session::tab::finish(std::move(**guard))));
    // A reconnect: the connection is lost and the next run opens another.
    const std::shared_ptr<dsql::session::testing::FakeConnection> live = environment_->connectors.front()->last();
    ASSERT_NE(live, nullptr);
    live->abort();
    // The session learns of the loss on another thread. Without this wait the next round could
    // begin its run before the lost connection was noticed.
    ASSERT_TRUE(eventually([&] { return session.state() == proto::DsqlSessionState::closed; }));
  }
  // Statuses reach the environment from a task, so the touches are counted only once some have
  // arrived. The bound is a minimum because the exact number depends on timing.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(environment_->mutex);
    return environment_->emitted.size() >= 3;
  }));
  EXPECT_EQ(environment_->calls_starting("touch"), std::vector<std::string>{"touch a"});
  // Proves that the connector really connected again; otherwise a single touch would be no
  // evidence.
  EXPECT_GE(environment_->connectors.front()->count(), 2U);
}

TEST_F(SessionManagerTest, AStatusReadOnlyAfterTheFirstConnectionWasLostStillRecordsTheLastUse) {
  // The follower reads the latest status only: here, the closed one that
  // came after the tab's first connection opened and dropped.
  ASSERT_TRUE(open("t1", "a"));
  // Everything except has_connected is left at its default, so that flag alone must lead to the
  // touch. The same status is delivered twice and the second delivery must add nothing.
  dsql::session::tab::SessionStatus closed_again;
  closed_again.has_connected = true;
  run([&] { manager_.inner()->on_session_status("t1", closed_again); });
  run([&] { manager_.inner()->on_session_status("t1", closed_again); });
  EXPECT_EQ(environment_->calls_starting("touch"), std::vector<std::string>{"touch a"});
}

// Here "a" is known through a pool alone and "b" through two tabs. The expected "forget a",
// "forget b" therefore shows that ids from pools and tabs are merged, that duplicates are removed
// and that the result is sorted.
TEST_F(SessionManagerTest, NetworkChangeReachesEachConnectionOfTheClusterOnceInOrder) {
  ASSERT_TRUE(open("t2", "b"));
  ASSERT_TRUE(open("t3", "b"));
  // This tab is on the other cluster and must get no notice.
  ASSERT_TRUE(open("t1", "c"));
  std::shared_ptr<MetadataPool> pool_a;
  run([&] { pool_a = manager_.pool("a")->first; });
  environment_->calls.clear();
  run([&] { manager_.network_changed(kArnA); });
  EXPECT_EQ(environment_->calls_starting("forget"), (std::vector<std::string>{"forget a", "forget b"}));
  // The pool is closed and also taken out of the map: a holder of the old pointer sees the closed
  // state, and a later pool("a") has to make a new one.
  EXPECT_TRUE(pool_a->shared()->is_closed());
  EXPECT_FALSE(manager_.inner()->state.pools.contains("a"));
  for (const char* tab : {"t2", "t3"}) {
    auto notices = manager_.session_status(tab)->notices;
    ASSERT_EQ(notices.size(), 1U) << tab;
    EXPECT_EQ(notices[0].kind, proto::DsqlSessionNoticeKind::connection_changed);
  }
  EXPECT_TRUE(manager_.session_status("t1")->notices.empty());
}

// A credentials change keeps the pools but raises their generation. For "p" the counts of a, b and
// c go from 0, 0, 0 to 1, 0, 1; the change for all profiles then adds one to each, giving 2, 1, 2.
TEST_F(SessionManagerTest, CredentialChangesInvalidateThePoolsOfTheirProfile) {
  std::map<std::string, std::shared_ptr<MetadataPool>> pools;
  run([&] {
    for (const char* id : {"a", "b", "c"}) pools[id] = manager_.pool(id)->first;
  });
  // Reads the counter under the pool's own mutex. The shared pointers in the map keep the pools
  // alive for the whole test.
  const auto generation = [&](const char* id) {
    std::lock_guard guard(pools[id]->shared()->state_mutex);
    return pools[id]->shared()->state.generation;
  };
  manager_.credentials_changed({"p", false});
  EXPECT_EQ((std::vector{generation("a"), generation("b"), generation("c")}), (std::vector<std::uint64_t>{1, 0, 1}));
  manager_.credentials_changed({"", true});
  EXPECT_EQ((std::vector{generation("a"), generation("b"), generation("c")}), (std::vector<std::uint64_t>{2, 1, 2}));
  EXPECT_EQ(environment_->calls_starting("credentials"), (std::vector<std::string>{"credentials p", "credentials *"}));
}

// Deleting a connection leaves the tab's session in place with a notice, while the metadata pool
// is closed.
TEST_F(SessionManagerTest, ADeletedConnectionKeepsItsTabsThatWillNotReconnect) {
  ASSERT_TRUE(open("t1", "a"));
  std::shared_ptr<MetadataPool> pool;
  run([&] { pool = manager_.pool("a")->first; });
  // Drops the lookups made by the setup, so that the empty list below speaks for the deletion
  // alone.
  environment_->calls.clear();
  run([&] { manager_.connection_deleted("a"); });
  auto status = manager_.session_status("t1");
  ASSERT_TRUE(status);
  ASSERT_EQ(status->notices.size(), 1U);
  EXPECT_EQ(status->notices[0].kind, proto::DsqlSessionNoticeKind::connection_deleted);
  EXPECT_TRUE(pool->shared()->is_closed());
  EXPECT_TRUE(environment_->calls.empty());  // no lookup, no forget
  // Acknowledging answers with the status as it is afterwards, so the notice is already gone from
  // the returned value.
  run([&] { EXPECT_TRUE(manager_.ack_session_notices("t1")->notices.empty()); });
}

// The pool is on "c", which has no tab, so shutdown has to go through the pools themselves and not
// reach them through sessions.
TEST_F(SessionManagerTest, ShutdownClosesEverything) {
  ASSERT_TRUE(open("t1", "a"));
  std::shared_ptr<MetadataPool> pool;
  run([&] { pool = manager_.pool("c")->first; });
  run([&] { manager_.shutdown(); });
  EXPECT_EQ(tab_count(), 0U);
  EXPECT_TRUE(pool->shared()->is_closed());
  EXPECT_TRUE(manager_.inner()->state.pools.empty());
}

// Closing a tab (or quitting) while its statement runs: the server is asked
// to cancel the statement before the session's connection closes, so it
// ends there instead of running on (and committing) after the tab is gone,
// and the run's log entry says what became of it.
TEST_F(SessionManagerTest, ClosingATabWhoseStatementRunsCancelsItFirstAndLogsItsEnd) {
  // The second round uses the same tab and connection again. It depends on the first having
  // removed the tab: the new session makes a new connector, which is why back() is used below.
  for (const bool quitting : {false, true}) {
    SCOPED_TRACE(quitting ? "quit" : "tab closed");
    // Set before run_script, because a connector copies the hook when it is made.
    environment_->prepare = [](dsql::session::testing::FakeConnection& connection) {
      connection.cancel_mode = dsql::session::testing::FakeConnection::CancelMode::Answered;
    };
    {
      std::lock_guard guard(environment_->mutex);
      // Logs of the previous round are removed, so each round can expect exactly one entry.
      environment_->logs.clear();
    }
    DsqlRunRequest request;
    request.tab_id = "t1";
    request.connection_id = "a";
    request.target.script = "HANG";
    request.target.run_all = true;
    run([&] { ASSERT_TRUE(manager_.run_script(request)); });
    std::shared_ptr<dsql::session::testing::FakeConnection> connection;
    // Waits until the statement has really been sent. Closing earlier would find nothing running,
    // and no cancel request would be made. The connector can exist before its first connection
    // does, hence the null check.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard guard(environment_->mutex);
      if (environment_->connectors.empty()) return false;
      connection = environment_->connectors.back()->last();
      if (!connection) return false;
      const auto sent = connection->sent_texts();
      return !sent.empty() && sent.back() == "HANG";
    }));
    run([&] {
      if (quitting)
        manager_.shutdown();
      else
        manager_.close_session("t1");
    });
    EXPECT_EQ(tab_count(), 0U);
    // The log entry may arrive after the close has returned, so it is waited for.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard guard(environment_->mutex);
      return !environment_->logs.empty();
    }));
    // Exactly one request: the cancel must neither be skipped nor repeated by the closing of the
    // connection that follows.
    EXPECT_EQ(connection->cancel_requests, 1);
    EXPECT_TRUE(connection->aborted());
    std::lock_guard guard(environment_->mutex);
    ASSERT_EQ(environment_->logs.size(), 1U);
    // std::get throws if the entry holds another kind of details, which fails the test at this
    // line.
    const auto& details = std::get<corvabel::protocol::logs::SqlOperation>(environment_->logs[0].details);
    ASSERT_TRUE(details.statements && details.statements->size() == 1U);
    // Cancelled is what happened to the statement and rolled_back what happened to its work; the
    // log has to state both.
    EXPECT_EQ((*details.statements)[0].state, corvabel::protocol::logs::DsqlStatementState::cancelled);
    EXPECT_EQ((*details.statements)[0].commit_status, corvabel::protocol::logs::DsqlCommitStatus::rolled_back);
  }
}

// Every emitted event, by name and payload.
class RecordingSink final : public corvabel::app::EventSink {
 public:
  // Events can come from runtime threads, so they are stored under the mutex. The payload is kept
  // as text for substring checks, and emitting always succeeds.
  std::expected<void, std::string> emit(std::string_view name, std::string payload) override {
    std::lock_guard guard(mutex);
    events.emplace_back(std::string(name), std::move(payload));
    return {};
  }
  // Returns copies in order of arrival, so a caller can poll it and use front() without holding
  // the lock.
  std::vector<std::string> payloads(std::string_view name) {
    std::lock_guard guard(mutex);
    std::vector<std::string> out;
    for (const auto& [event, payload] : events) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

// Takes the connector by value, so the coroutine frame keeps it alive while the attempt is
// running, also after it has been spawned onto the runtime.
platform::async::Task<std::expected<dsql::PhysicalConnectionPtr, dsql::DsqlError>> connect_with(
    std::shared_ptr<desktop::DesktopConnector> connector) {
  auto connecting = connector->connect();
  co_return co_await std::move(connecting);
}

TEST(DesktopConnectorTest, AnAbandonedAttemptClosesItsRecordAsCancelled) {
  // A cluster that accepts the connection and never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address was zeroed and no port was set, so the system picks a free one; getsockname below
  // reads it back. This keeps the test independent of fixed ports.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing ever calls accept. The kernel completes the TCP handshake for queued connections, so
  // the client gets connected and then waits for an answer that never comes.
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string endpoints =
      R"({"dsql-connect":"https://127.0.0.1:)" + std::to_string(ntohs(address.sin_port)) + "\"}";
  ::setenv(std::string(corvabel::app::kTestEndpointsVariable).c_str(), endpoints.c_str(), 1);
  // Has to follow setenv, since the variable takes effect when it is loaded.
  ASSERT_TRUE(corvabel::app::load_test_endpoints());

  TestDir dir;
  auto db = corvabel::local_store::setup_db_at(dir.path() / "corvabel.db");
  ASSERT_TRUE(db);
  std::string id;
  {
    // The repository works on the same database that is moved into the app's state further down,
    // so its scope ends first. The saved id is what the connector later looks up.
    corvabel::local_store::DsqlRepository repository(*db);
    corvabel::local_store::DsqlConnectionDraft draft{"dev", std::string(kArnA), "admin"};
    auto saved = repository.save_connection(draft, "2026-01-01T00:00:00+00:00");
    ASSERT_TRUE(saved);
    id = saved->connection.id;
  }
  platform::async::Runtime runtime{{.worker_threads = 2}};
  auto sink = std::make_shared<RecordingSink>();
  // The shared desktop state holds a weak handle to this object, so it must stay alive for as long
  // as the connector is used.
  host::AppHandle app(sink, &runtime);
  app.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*db)));
  auto shared = std::make_shared<desktop::Shared>(host::WeakAppHandle(app), dir.path());
  platform::aws::ClientConfig config;
  config.credentials =
      std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("AKIDEXAMPLE", "secret"));
  // Stored under the profile of the saved draft and the region inside kArnA. With this entry the
  // connector finds its credentials in the cache and the test does not depend on the machine's AWS
  // setup.
  shared->sdk_configs.insert("dev", "us-east-1", config);

  auto connector = std::make_shared<desktop::DesktopConnector>(id, desktop::connector_scope("tab-1"), shared);
  auto connecting = runtime.spawn(connect_with(connector));
  // The abort must hit an attempt whose record is already open; if it came earlier there would be
  // no record to close.
  ASSERT_TRUE(eventually([&] { return !sink->payloads("aws-call-started").empty(); }));
  connecting.abort();
  // Aborting only requests the end, so the closing event is waited for as well.
  ASSERT_TRUE(eventually([&] { return !sink->payloads("aws-call-failed").empty(); }));
  const std::string failed = sink->payloads("aws-call-failed").front();
  EXPECT_NE(failed.find(R"("phase":"cancelled")"), std::string::npos) << failed;
  EXPECT_NE(failed.find(R"("operation":"Connect")"), std::string::npos) << failed;
  // A call record ends once: after the failure event no finished event may exist.
  EXPECT_TRUE(sink->payloads("aws-call-finished").empty());

  ::unsetenv(std::string(corvabel::app::kTestEndpointsVariable).c_str());
  // Loads the setting again now that the variable is gone, so later tests in this process do not
  // connect to the closed listener.
  ASSERT_TRUE(corvabel::app::load_test_endpoints());
  ::close(listener);
}

// Credentials that a sign-in brings back, with no cached session.
class EndedSession final : public platform::aws::CredentialsProvider {
 public:
  platform::async::Task<platform::aws::CredentialsResult> provide_credentials() override {
    // The kind says that no credentials were loaded and the text names an ended SSO session. The
    // test below expects this to become the sign-in message, so the wording matters.
    co_return std::unexpected(std::make_shared<const platform::aws::CredentialsError>(
        platform::aws::ProviderFailureKind::not_loaded,
        "the SSO session of profile dev has expired or is missing; sign in again"));
  }
  std::string debug_text() const override { return "EndedSession"; }
};

// A connection whose credentials cannot be resolved fails as one of its
// profile: the console, the table editor and the catalogue then name that
// profile and where to sign it in.
TEST(DesktopConnectorTest, CredentialsThatCannotBeResolvedAreTheConnectionsProfiles) {
  TestDir dir;
  auto db = corvabel::local_store::setup_db_at(dir.path() / "corvabel.db");
  ASSERT_TRUE(db);
  std::string id;
  {
    corvabel::local_store::DsqlRepository repository(*db);
    corvabel::local_store::DsqlConnectionDraft draft{"dev", std::string(kArnA), "admin"};
    auto saved = repository.save_connection(draft, "2026-01-01T00:00:00+00:00");
    ASSERT_TRUE(saved);
    id = saved->connection.id;
  }
  platform::async::Runtime runtime{{.worker_threads = 2}};
  auto sink = std::make_shared<RecordingSink>();
  host::AppHandle app(sink, &runtime);
  app.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*db)));
  auto shared = std::make_shared<desktop::Shared>(host::WeakAppHandle(app), dir.path());
  platform::aws::ClientConfig config;
  config.credentials = std::make_shared<EndedSession>();
  // Replaces the static credentials of the test above with the failing provider. The attempt ends
  // with the credentials error, so no listener is needed here.
  shared->sdk_configs.insert("dev", "us-east-1", config);

  auto connector = std::make_shared<desktop::DesktopConnector>(id, desktop::connector_scope("tab-1"), shared);
  // Two results are nested: the outer one says that the task ran, the inner one holds the
  // connection or its error.
  auto ran = runtime.block_on(connect_with(connector));
  ASSERT_TRUE(ran);
  auto& connected = *ran;
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind(), dsql::DsqlError::Kind::Credentials);
  // The message is built from the profile name, which the error has to carry from the connector.
  // The provider's own wording must not appear as the message.
  EXPECT_EQ(errors::statement_error(connected.error(), std::nullopt, std::nullopt, std::string("admin")).message,
            "Aurora DSQL Connect needs profile dev to be signed in: its SSO session has ended. Choose \"Sign In\" on "
            "the profile chip in the title bar, then try again.")
      << connected.error().display();
}

// No DbState is handed to the app, so there is no store to ask. A lookup reports that as an error,
// while touch and forget, which return nothing, must come back quietly and emit no event.
TEST(DesktopEnvironmentTest, WithoutAStoreLookupsFailAndTouchesRecordNothing) {
  platform::async::Runtime runtime{{.worker_threads = 1}};
  auto sink = std::make_shared<RecordingSink>();
  host::AppHandle app(sink, &runtime);
  TestDir dir;
  desktop::DesktopDsqlEnvironment environment(std::make_shared<desktop::Shared>(host::WeakAppHandle(app), dir.path()));
  auto found = environment.connection("a");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Failed to get database state");
  environment.touch_connection("a", "2026-01-01T00:00:00+00:00");
  environment.forget_catalog("a");
  EXPECT_TRUE(sink->payloads("app_state_updated").empty());
}

// "p" is cached for two regions and "q" for one. Invalidating "p" takes the size from 3 to 1, and
// the change for all profiles takes it to 0.
TEST(SdkConfigCacheTest, InvalidationDropsEveryRegionOfTheProfileOnly) {
  desktop::SdkConfigCache cache;
  cache.insert("p", "us-east-1", {});
  cache.insert("p", "eu-west-1", {});
  cache.insert("q", "us-east-1", {});
  cache.invalidate({"p", false});
  EXPECT_EQ(cache.size(), 1U);
  cache.invalidate({"", true});
  EXPECT_EQ(cache.size(), 0U);
}

// Contexts are compared by address: the same settings must give back the same object, and a
// different level must give another one even with equal trust.
TEST(TlsConfigCacheTest, OneContextPerTrustLevelAndBundleAndNoFailureKept) {
  desktop::TlsConfigCache cache;
  const corvabel::dsql::transport::TlsSettings system{};
  auto first = cache.get(system, "");
  auto again = cache.get(system, "");
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->config, again->config);
  corvabel::dsql::transport::TlsSettings require = system;
  require.level = proto::DsqlTlsLevel::require;
  auto other = cache.get(require, "");
  ASSERT_TRUE(other);
  EXPECT_NE(other->config, first->config);
  EXPECT_EQ(other->level, proto::DsqlTlsLevel::require);

  corvabel::dsql::transport::TlsSettings broken;
  broken.trust = proto::DsqlTrustMode::custom_ca_only;
  broken.ca_bundle = "not a certificate";
  // Text that is no certificate cannot become a context. The size below stays at 2, for the
  // default and the require level, so a failure is not remembered and a later call tries again.
  EXPECT_FALSE(cache.get(broken, "ab"));
  EXPECT_EQ(cache.size(), 2U);
}

// The bundle is stored in a file named by its SHA-256. Reading it must check the content against
// that name, so a replaced or damaged file is refused.
TEST(ReadCustomCaTest, OnlyTheImportedBytesAreTrusted) {
  TestDir dir;
  const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string digest = platform::base::sha256_hex(pem);
  std::filesystem::create_directories(dir.path() / "dsql-ca");
  // Binary mode keeps the bytes exactly as given; the digest in the file name would not match if
  // line ends were translated.
  const auto write = [&](const std::string& name, const std::string& text) {
    std::FILE* f = std::fopen((dir.path() / "dsql-ca" / name).c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  write(digest + ".pem", pem);
  const std::string other = std::string(64, 'a');
  write(other + ".pem", pem);  // a file named by another digest

  // A case either succeeds, with an empty message and the expected bytes or none, or is refused
  // with a message that starts with the given text.
  struct Case {
    proto::DsqlTrustMode trust;
    std::optional<std::string> digest;
    std::optional<std::string> bytes;  // when read
    std::string message;               // when refused
  };
  // In order: system trust ignores a digest that is present; custom trust needs one; "abc" does
  // not have the form of a digest; 64 times "b" has the form but no file; "other" has a file whose
  // content hashes to something else; the last reads back the exact bytes.
  const std::vector<Case> cases = {
      {proto::DsqlTrustMode::system, digest, std::nullopt, ""},
      {proto::DsqlTrustMode::custom_ca_only, std::nullopt, std::nullopt, "Import a CA bundle to use custom CA trust."},
      {proto::DsqlTrustMode::system_and_custom_ca, "abc", std::nullopt, "Invalid CA bundle reference."},
      {proto::DsqlTrustMode::custom_ca_only, std::string(64, 'b'), std::nullopt,
       "The imported CA bundle could not be read: "},
      {proto::DsqlTrustMode::custom_ca_only, other, std::nullopt, "The imported CA bundle could not be read: "},
      {proto::DsqlTrustMode::custom_ca_only, digest, pem, ""},
  };
  for (const auto& c : cases) {
    proto::DsqlClusterNetwork network;
    network.trust_mode = c.trust;
    network.custom_ca_sha256 = c.digest;
    auto read = desktop::read_custom_ca(dir.path(), network);
    if (c.message.empty()) {
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(*read, c.bytes);
    } else {
      ASSERT_FALSE(read) << c.message;
      EXPECT_EQ(read.error().protocol_kind(), proto::DsqlErrorKind::internal);
      // Only the beginning is compared, because the text after the colon gives the cause and
      // differs between a missing file and a wrong digest.
      EXPECT_TRUE(read.error().display().starts_with(c.message)) << read.error().display();
    }
  }
}

// These summaries are compared as text, so renaming or reordering a key fails here.
TEST(ConnectRecordTest, SummariesKeepTheirKeysInOrder) {
  dsql::transport::ConnectReport report;
  report.negotiation = dsql::transport::TlsNegotiation::SslRequest;
  report.tls_version = "TLSv1_3";
  report.resolve_ms = 2;
  report.tcp_ms = 3;
  report.tls_ms = 7;
  // The reported tcpMs includes name resolution: 2 ms to resolve plus 3 ms to connect gives 5,
  // while tlsMs stays 7.
  EXPECT_EQ(platform::json::to_json_text(desktop::connect_result_summary(report)),
            R"({"outcome":"connected","negotiation":"sslRequest","tlsVersion":"TLSv1_3","tcpMs":5,"tlsMs":7})");
  // An unknown TLS version is written as null and its key is kept.
  report.tls_version.reset();
  report.negotiation = dsql::transport::TlsNegotiation::Direct;
  EXPECT_EQ(platform::json::to_json_text(desktop::connect_result_summary(report)),
            R"({"outcome":"connected","negotiation":"direct","tlsVersion":null,"tcpMs":5,"tlsMs":7})");

  // Spaces around the ARN are accepted by the parser.
  auto identity = dsql::ClusterIdentity::parse("  " + std::string(kArnA) + " ");
  ASSERT_TRUE(identity);
  dsql::transport::ResolvedRoute route;
  proto::DsqlClusterNetwork network;
  network.tls_level = proto::DsqlTlsLevel::require;
  auto context = desktop::connect_call_context(connection("a", "p", std::string(kArnA)), *identity, route, network,
                                               desktop::connector_scope("tab-1"));
  EXPECT_EQ(context.operation, "Connect");
  EXPECT_EQ(context.resource, std::string(kArnA));
  // Flow and tab come from the scope: one made with a tab id is a session's, and one made without,
  // further down, is the metadata pool's.
  EXPECT_EQ((std::tuple{context.flow_id, context.tab_id}),
            (std::tuple{std::optional<std::string>("dsql-session"), std::optional<std::string>("tab-1")}));
  // The default route is written as "public", and the role comes from the connection helper above.
  EXPECT_EQ(platform::json::to_json_text(*context.request_summary),
            R"({"route":"public","tlsLevel":"require","role":"admin"})");
  auto pool_scope = desktop::connector_scope(std::nullopt);
  EXPECT_EQ(pool_scope.flow_id, "dsql-metadata");
  EXPECT_EQ(pool_scope.tab_id, std::nullopt);
}

// The command text is made of lines: the message, then the detail, the hint and the guidance, each
// left out when it is absent.
TEST(CommandErrorTest, LinesFollowTheMessageInTheirOrder) {
  dsql::DbError record;
  // 25P02 is PostgreSQL's code for a statement sent inside a failed transaction. It gets a kind of
  // its own and the advice to run ROLLBACK.
  record.code = "25P02";
  record.message = "current transaction is aborted";
  record.hint = "";
  const auto failed = dsql::DsqlError::database(record);
  // An empty hint still has its line; the guidance comes last.
  EXPECT_EQ(errors::command_error(failed, std::nullopt),
            "current transaction is aborted\nHint: \nAn earlier statement in this transaction failed, so DSQL "
            "ignores statements until the transaction ends. Run ROLLBACK.");
  EXPECT_EQ(errors::statement_error(failed, std::nullopt, std::nullopt, std::nullopt).kind,
            proto::DsqlErrorKind::failed_transaction);
  // 25P03 is in the same class but gets neither the advice nor the special kind, so the full code
  // is compared and not just its first two characters. The detail is now present and the hint
  // absent rather than empty.
  record.code = "25P03";
  record.detail = "d";
  record.hint.reset();
  EXPECT_EQ(errors::command_error(dsql::DsqlError::database(record), std::nullopt),
            "current transaction is aborted\nd");
  EXPECT_EQ(errors::statement_error(dsql::DsqlError::database(record), std::nullopt, std::nullopt, std::nullopt).kind,
            proto::DsqlErrorKind::database);

  const auto transport = dsql::DsqlError::transport("connection refused");
  // The position goes in as a count of bytes and comes out as UTF-16 units. The 14 bytes before it
  // include the emoji's four, which become two units: 14 - 4 + 2 = 12.
  const auto statement = errors::statement_error(transport, "SELECT '😀'; x", 14, std::nullopt);
  EXPECT_EQ(statement.kind, proto::DsqlErrorKind::transport);
  EXPECT_EQ(statement.sql_state, std::nullopt);
  EXPECT_EQ(statement.message, transport.display());
  EXPECT_EQ(statement.script_position, 12U);  // the emoji counts two units, four bytes
  // A position needs both the script and the offset; with either one missing the answer is empty
  // rather than 0.
  EXPECT_EQ(errors::statement_error(transport, std::nullopt, 14, std::nullopt).script_position, std::nullopt);
  EXPECT_EQ(errors::statement_error(transport, "x", std::nullopt, std::nullopt).script_position, std::nullopt);
}

// A connection whose profile's session ended says what to do as its message,
// the words every service's failure uses, the provider's text as its detail
// and no second piece of advice; other credentials failures keep theirs.
TEST(CommandErrorTest, ASignedOutProfileIsTheMessageAndTheProviderTextItsDetail) {
  // This is the text of EndedSession with the prefixes that the layers above it put in front.
  const std::string provider =
      "AWS credentials could not be resolved: token not loaded: the SSO session of profile dev has expired or is "
      "missing; sign in again";
  const auto gone = dsql::DsqlError::credentials(provider).with_profile("dev");
  const std::string told =
      "Aurora DSQL Connect needs profile dev to be signed in: its SSO session has ended. Choose \"Sign In\" on the "
      "profile chip in the title bar, then try again.";
  const auto statement = errors::statement_error(gone, std::nullopt, std::nullopt, std::string("admin"));
  EXPECT_EQ(statement.kind, proto::DsqlErrorKind::credentials);
  EXPECT_EQ(statement.message, told);
  EXPECT_EQ(statement.detail, provider);
  // The message already says what to do, so the general advice must not be added.
  EXPECT_EQ(statement.guidance, std::nullopt);
  // In the joined text the provider's words follow on their own line, because they are now the
  // detail.
  EXPECT_EQ(errors::command_error(gone, std::nullopt), told + "\n" + provider);

  // Same kind and same profile, but the text does not speak of an ended session. So the provider's
  // text stays the message, there is no detail, and the general advice is given; having a profile
  // is not enough for the rewrite.
  const auto unconfigured = dsql::DsqlError::credentials("No AWS credentials are configured for profile dev.").with_profile("dev");
  const auto kept = errors::statement_error(unconfigured, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(kept.message, "No AWS credentials are configured for profile dev.");
  EXPECT_EQ(kept.detail, std::nullopt);
  EXPECT_EQ(kept.guidance, "Could not load AWS credentials for this profile. Sign in or refresh the profile.");
}

// The catalogue side over fakes: the fake connection answers every
// catalogue query with no rows.
class CatalogSideTest : public SessionManagerTest {
 protected:
  // Runs the task to its end and removes the outer result, which leaves the manager's own. A
  // non-fatal check is used because a fatal one cannot stand in a function that returns a value.
  template <class T>
  T await(platform::async::Task<T> task) {
    auto out = runtime_.block_on(std::move(task));
    EXPECT_TRUE(out);
    return std::move(*out);
  }
  // Looks at the newest connection of the newest connector, and gives an empty list if that
  // connector has not connected. At least one connector must have been made before this is called.
  std::vector<std::string> sent_by_last_connection() {
    auto connector = environment_->connectors.back();
    auto connection = connector->last();
    return connection ? connection->sent_texts() : std::vector<std::string>{};
  }
  // Its loaded_at equals the fixture clock's start, so a time comparison cannot tell this copy
  // from a fresh load; tests use is_stale or the recorded calls for that.
  proto::DsqlCatalog stored_catalog() {
    proto::DsqlCatalog out;
    out.connection_id = "a";
    out.schemas = {proto::DsqlSchema{"app"}};
    out.loaded_at = "2026-01-01T00:00:00+00:00";
    return out;
  }
};

TEST_F(CatalogSideTest, ASettingsChangeMidLoadLeavesStoreAndMapsUntouchedAndIsNeverServedFromTheStore) {
  environment_->catalogs["a"] = stored_catalog();
  bool changed = false;
  // The connection's settings are saved while the load's connection opens.
  environment_->prepare = [&](dsql::session::testing::FakeConnection&) {
    // std::exchange makes the change happen for the first connection only, so further connections
    // of the test do not trigger it again.
    if (!std::exchange(changed, true)) manager_.connection_changed("a");
  };
  auto refused = await(manager_.load_catalog("a", true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSettingsChanged);
  // A stored catalogue exists, yet the load is refused instead of answering with it as stale: that
  // copy was read under the earlier settings. Neither the store nor the domain map may have been
  // written.
  EXPECT_TRUE(environment_->calls_starting("store_catalog").empty());
  EXPECT_FALSE(manager_.inner()->state.domains.contains("a"));

  // The settings change replaced the pool, so the next load makes a new connector, and that one
  // copies the empty hook.
  environment_->prepare = nullptr;
  auto loaded = await(manager_.load_catalog("a", true));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->is_stale);
  EXPECT_EQ(loaded->loaded_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(environment_->calls_starting("store_catalog").size(), 1U);
  EXPECT_TRUE(manager_.inner()->state.domains.contains("a"));
}

// Publishing runs its callback only if the pool that the work was done with is still the
// connection's current one. This is the check that stops a load begun under old settings from
// writing its result.
TEST_F(CatalogSideTest, APublicationWithAReplacedPoolRunsNothing) {
  auto first = manager_.pool("a");
  ASSERT_TRUE(first);
  manager_.connection_changed("a");
  bool ran = false;
  EXPECT_EQ(manager_.publish_if_current("a", first->first, [&](State&) { ran = true; }).error(), kSettingsChanged);
  EXPECT_FALSE(ran);
  auto second = manager_.pool("a");
  // The test still holds the first pool, so its address cannot have been reused, and a different
  // address proves that a new pool was made.
  EXPECT_NE(second->first, first->first);
  EXPECT_TRUE(manager_.publish_if_current("a", second->first, [&](State&) { ran = true; }));
  EXPECT_TRUE(ran);
}

// Tells apart three answers: a stored copy when no fresh load was asked for, the same copy marked
// stale when the fresh load fails, and the failure itself when nothing is stored.
TEST_F(CatalogSideTest, AFailedFreshLoadServesTheStoredCopyAsStale) {
  environment_->catalogs["a"] = stored_catalog();
  environment_->stored_domains["a"] = {dsql::decode::DomainInfo{"app", "email", 90001, 25, -1}};
  environment_->connect_failure = dsql::DsqlError::transport("connection refused");
  auto kept = await(manager_.load_catalog("a", false));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->is_stale);
  EXPECT_TRUE(environment_->connectors.empty());  // no pool for a stored answer
  // Reading the stored catalogue also brings its domains into the manager's memory.
  EXPECT_EQ(manager_.inner()->state.domains.at("a").size(), 1U);

  auto stale = await(manager_.load_catalog("a", true));
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->is_stale);
  EXPECT_EQ(stale->schemas, stored_catalog().schemas);

  // "b" has no stored catalogue to fall back on, so the connection's error reaches the caller.
  auto nothing = await(manager_.load_catalog("b", true));
  ASSERT_FALSE(nothing);
  EXPECT_NE(nothing.error().find("connection refused"), std::string::npos) << nothing.error();
  // The connection is looked up before the store's copy is used, so an unknown id is an error here
  // too.
  EXPECT_EQ(await(manager_.load_catalog("missing", false)).error(), kConnectionNotFound);
}

// The fake finds no rows, so the description ends after the statement that looks for the table. An
// absent table is kept neither in memory nor in the store, so a later request asks the cluster
// again. The message keeps the capital letter of the name.
TEST_F(CatalogSideTest, AMissingTableRunsOneStatementAndKeepsNothing) {
  auto described = await(manager_.describe_fresh("a", "app", "Orders", true));
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error(), "The table app.Orders was not found.");
  EXPECT_EQ(sent_by_last_connection().size(), 1U);
  EXPECT_TRUE(manager_.inner()->state.descriptions.empty());
  EXPECT_TRUE(environment_->calls_starting("store_description").empty());
}

TEST_F(CatalogSideTest, AnUnlistedJobIsCheckedThroughItsMemo) {
  auto unknown = await(manager_.job_status("a", "j-1"));
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(platform::json::to_json_text(*unknown),
            R"({"jobId":"j-1","state":"unknown","objectName":null,"details":null,"indexValid":null,)"
            R"("updatedAt":"2026-01-01T00:00:00+00:00"})");
  EXPECT_EQ(sent_by_last_connection().size(), 1U);  // no index query without a memo
  {
    auto guard = lock(manager_.inner()->state_mutex);
    // The first check leaves an empty memo behind, under the connection and the job id together.
    EXPECT_EQ(manager_.inner()->state.job_memos.at({"a", "j-1"}), catalog::JobMemo{});
    // A memo with an index name is planted to stand for a job seen earlier. The lock's scope ends
    // before job_status, which reads the same map.
    manager_.inner()->state.job_memos[{"a", "j-2"}] = catalog::JobMemo{"orders_idx", std::nullopt, std::nullopt};
  }
  auto named = await(manager_.job_status("a", "j-2"));
  ASSERT_TRUE(named);
  // The cluster returned no rows, so this name can come only from the memo. Knowing it also leads
  // to the extra query by index name that is checked below.
  EXPECT_EQ(named->object_name, "orders_idx");
  const auto sent = sent_by_last_connection();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), dsql::catalog::sql::index_validity_by_name);
}

TEST(CatalogIndexColumnsTest, KeyColumnsOfADefinition) {
  using catalog::IndexColumns;
  struct Case {
    std::string_view definition;
    std::optional<IndexColumns> columns;
  };
  // The flags after the column names mean: has a WHERE clause, then has an expression as a key.
  // Expressions such as lower(b) set the flag and are not listed; quotes, DESC and operator
  // classes are removed from names. A comma inside quotes or a parenthesis inside a string literal
  // does not split or end the list. A definition without an upper-case USING or without a complete
  // list gives no answer.
  const Case cases[] = {
      {"CREATE INDEX i ON app.t USING btree (a, lower(b))", IndexColumns{{"a"}, false, true}},
      {"CREATE UNIQUE INDEX i ON app.t USING btree (a) WHERE (a > 0)", IndexColumns{{"a"}, true, false}},
      {"CREATE INDEX i ON app.t USING btree (\"My Col\" DESC, ((a + b)))", IndexColumns{{"My Col"}, false, true}},
      {"CREATE INDEX i ON app.t USING btree (a text_pattern_ops, \"x,y\", b)",
       IndexColumns{{"a", "x,y", "b"}, false, false}},
      {"CREATE INDEX i ON app.t USING btree (lower(')'), c)", IndexColumns{{"c"}, false, true}},
      {"CREATE INDEX i ON app.t (a)", std::nullopt},
      {"CREATE INDEX i ON app.t using btree (a)", std::nullopt},
      {"CREATE INDEX i ON app.t USING btree (a, b", std::nullopt},
      {"CREATE INDEX i ON app.t USING btree", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(catalog::index_columns(c.definition), c.columns) << c.definition;
}

// The index is always unique, so tests vary only the valid and ready flags and the definition
// text.
dsql::catalog::IndexDescription described_index(std::string name, bool valid, bool ready, std::string definition) {
  dsql::catalog::IndexDescription index;
  index.name = std::move(name);
  index.definition = std::move(definition);
  index.is_unique = true;
  index.is_valid = valid;
  index.is_ready = ready;
  return index;
}

// The status goes through the real parser, so tests can pass spellings such as "Processing " with
// a capital and a trailing space. All jobs share one id, since they are matched by object name
// here.
dsql::catalog::JobStatus job(std::string object_name, std::string_view status) {
  dsql::catalog::JobStatus out;
  out.job_id = "j";
  out.state = dsql::catalog::JobState::parse(status);
  out.object_name = std::move(object_name);
  return out;
}

// A table without a primary key, whose single column has a unique index. Whether that column can
// identify a row then depends only on the nullable flag.
dsql::catalog::TableDescription keyless_table(bool code_nullable) {
  dsql::catalog::TableDescription table;
  table.schema = "app";
  table.name = "t";
  dsql::catalog::ColumnDescription code;
  code.name = "code";
  code.data_type = "text";
  code.nullable = code_nullable;
  table.columns.push_back(code);
  table.indexes.push_back(
      described_index("t_code", true, true, "CREATE UNIQUE INDEX t_code ON app.t USING btree (code)"));
  return table;
}

TEST(CatalogDescriptionTest, IndexStatesFollowTheCatalogueAndTheActiveJobs) {
  // The index from the helper is replaced below by five that cover the combinations of flags and
  // jobs.
  dsql::catalog::TableDescription table = keyless_table(false);
  table.indexes = {described_index("a_valid", true, false, ""), described_index("b_unready", false, false, ""),
                   described_index("c_job", false, true, ""), described_index("d_bare", false, true, ""),
                   described_index("e_done", false, true, "")};
  // An index counts as building if it is not ready or if an active job names it, with or without
  // the schema. For "e_done" the job in its own schema has completed and the active one belongs to
  // another schema, so the index is invalid. A valid index stays valid even though its ready flag
  // is false.
  const dsql::catalog::JobStatus jobs[] = {job("app.c_job", "Processing "), job("d_bare", "submitted"),
                                           job("app.e_done", "completed"), job("other.e_done", "processing")};
  const auto description = catalog::to_protocol_description(table, jobs);
  std::vector<std::pair<std::string, proto::DsqlIndexState>> states;
  for (const auto& index : description.indexes) states.emplace_back(index.name, index.state);
  using S = proto::DsqlIndexState;
  EXPECT_EQ(states, (std::vector<std::pair<std::string, S>>{{"a_valid", S::valid},
                                                            {"b_unready", S::building},
                                                            {"c_job", S::building},
                                                            {"d_bare", S::building},
                                                            {"e_done", S::invalid}}));
  EXPECT_FALSE(catalog::job_builds({}, "app", "c_job"));
}

TEST(CatalogDescriptionTest, EditabilityComesFromTheRowKey) {
  // A unique index over a column that cannot be null serves as the row key, so the table is
  // editable although primary_key stays empty.
  const auto unique = catalog::to_protocol_description(keyless_table(false), {});
  EXPECT_EQ(platform::json::to_json_text(unique.editability),
            R"({"editable":true,"reason":null,"keyColumns":["code"]})");
  EXPECT_TRUE(unique.primary_key.empty());
  // A unique index normally admits several rows with NULL, so a nullable column cannot identify a
  // row; the table becomes read-only with a reason and no key columns.
  const auto nullable = catalog::to_protocol_description(keyless_table(true), {});
  EXPECT_FALSE(nullable.editability.editable);
  EXPECT_EQ(nullable.editability.reason, std::string(dsql::table::kEditingUnavailable));
  EXPECT_TRUE(nullable.editability.key_columns.empty());

  // An index owned by a unique constraint takes the constraint's columns.
  dsql::catalog::TableDescription owned = keyless_table(false);
  // With the definition gone, the key columns cannot be parsed from the index text. The index
  // names constraint "t_code", and the columns have to come from the unique constraint of that
  // name.
  owned.indexes[0].definition.reset();
  owned.indexes[0].constraint_name = "t_code";
  owned.unique_constraints.push_back(dsql::catalog::KeyConstraint{"t_code", {"code"}, std::nullopt});
  EXPECT_EQ(catalog::table_shape(owned).key, (dsql::table::RowKey{{"code"}, "t_code"}));
}

}  // namespace
}  // namespace corvabel_lib::service::dsql_session_manager
