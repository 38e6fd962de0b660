// The connector and the physical connection against the tests' PostgreSQL 15
// server (CTest starts it and passes the folder of its connection.env in
// CORVABEL_PG_TEST_DIR): a connection that the server ends, one that is
// aborted and one that is dropped. postgres is trusted, so the signed token
// is sent and ignored.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>

#include "corvabel/dsql/session/connect.hpp"
#include "corvabel/dsql/session/physical.hpp"

#include "pg_sql_session.hpp"

namespace corvabel::dsql::session {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
// string, not an error.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class ConnectIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = pg_test::pg_settings();
    // A skip in SetUp keeps the test body from running, so connector() is not reached without the
    // PGPORT entry it looks up.
    if (env_.count("PGPORT") == 0) GTEST_SKIP() << "no test server: run through ctest";
  }

  // Builds a connector for one attempt. The address dialled is separate from the name used for TLS
  // and the token, so the server certificate has to match localhost, not 127.0.0.1. The
  // application name matters beyond labelling: the termination test finds its session by it.
  DsqlConnector connector(std::string application_name) const {
    ConnectParams params;
    params.identity = *ClusterIdentity::parse("arn:aws:dsql:us-east-1:123456789012:cluster/abc");
    params.route.dial_host = "127.0.0.1";
    params.route.tls_server_name = "localhost";
    params.route.token_host = "localhost";
    params.route.port = static_cast<std::uint16_t>(std::stoi(env_.at("PGPORT")));
    params.user = "postgres";
    params.application_name = std::move(application_name);
    params.credentials = ProviderCredentials{
        std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("AKID", "SECRET", {})),
        {}};
    params.transport = application_transport_options();
    transport::TlsSettings tls;
    tls.trust = protocol::dsql::DsqlTrustMode::custom_ca_only;
    tls.ca_bundle = read_text(env_.at("PG_CA_FILE"));
    params.tls = *transport::build_tls_config(tls);
    return DsqlConnector::single_attempt(std::move(params));
  }

  std::map<std::string, std::string> env_;
  // Two workers let the tasks spawned by two_at_once run in parallel.
  platform::async::Runtime runtime_{{.worker_threads = 2}};
};

// Returns an empty string on success, or a text naming the step that failed. The coroutines here
// report this way because gtest's ASSERT macros contain a plain return, which a coroutine does not
// allow.
platform::async::Task<std::string> server_ends_the_session(DsqlConnector victim_connector, DsqlConnector admin) {
  auto open_victim = victim_connector.open();
  auto victim = co_await std::move(open_victim);
  if (!victim) co_return "open: " + victim.error().display();
  PgConnectionPtr connection = victim->connection;
  // A completed query shows that the session worked before it is ended, so a later failure cannot
  // come from a bad start.
  auto one = connection->client().simple_query("SELECT 1");
  auto answered = co_await std::move(one);
  if (!answered) co_return "SELECT 1 failed";

  auto open_admin = admin.open();
  auto killer = co_await std::move(open_admin);
  if (!killer) co_return "admin: " + killer.error().display();
  // The name must equal the one the test gives the victim connector. The admin session runs under
  // another name, otherwise this query would end it too.
  auto kill = killer->connection->client().batch_execute(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'corvabel-lost-check'");
  auto killed = co_await std::move(kill);
  if (!killed) co_return "terminate failed";

  // pg_terminate_backend returns once the signal is sent, so the client may learn of the end
  // later. The closed flag and the reason are read only after this wait.
  auto closing = connection->wait_closed();
  co_await std::move(closing);
  if (!connection->is_closed()) co_return "not closed";
  const auto lost = connection->shared()->lost();
  if (!lost) co_return "no reason kept";
  if (lost->find("terminating connection due to administrator command") == std::string::npos)
    co_return "reason: " + *lost;
  // The same closed error maps differently by context. For Other the message carries the kept
  // reason. For Commit the outcome is unknown, since the server may have committed before the
  // connection went away.
  const DsqlError other = connection->map_error(sqlwire::Error::closed(), ErrorContext::Other);
  if (other.text() != "The connection to DSQL was lost: " + *lost) co_return "Other: " + other.text();
  const DsqlError commit = connection->map_error(sqlwire::Error::closed(), ErrorContext::Commit);
  if (commit.kind() != DsqlError::Kind::UnknownOutcome || commit.outcome_reason() != OutcomeReason::ConnectionLost)
    co_return "Commit: " + commit.display();
  co_return "";
}

TEST_F(ConnectIntegration, ServerEndingTheSessionIsKeptAsTheReason) {
  // The outer result tells whether the task ran to its end; the string inside is the verdict of
  // the steps.
  auto result =
      runtime_.block_on(server_ends_the_session(connector("corvabel-lost-check"), connector("corvabel-admin")));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "");
}

// Covers two ways of closing from the client side: an explicit abort on the first connection, then
// the release of the second without one.
platform::async::Task<std::string> abort_and_drop(DsqlConnector connector) {
  auto open_first = connector.open();
  auto first = co_await std::move(open_first);
  if (!first) co_return "open: " + first.error().display();
  if (first->report.negotiation != transport::TlsNegotiation::SslRequest) co_return "not through SSLRequest";
  if (first->connection->session_format().datestyle.value_or("") != "ISO, MDY") co_return "no session format";
  first->connection->abort();
  // Checked before any suspension, so abort() itself must mark the connection closed. The wait
  // after it must also finish for a connection that is closed already.
  if (!first->connection->is_closed()) co_return "aborted but not closed";
  auto closing = first->connection->wait_closed();
  co_await std::move(closing);
  // After a local abort, Other maps to Cancelled instead of a lost connection. Commit still has an
  // unknown outcome, but with Cancelled as its reason.
  const DsqlError select = first->connection->map_error(sqlwire::Error::closed(), ErrorContext::Other);
  const DsqlError commit = first->connection->map_error(sqlwire::Error::closed(), ErrorContext::Commit);
  if (select.kind() != DsqlError::Kind::Cancelled) co_return "abort, Other: " + select.display();
  if (commit.kind() != DsqlError::Kind::UnknownOutcome || commit.outcome_reason() != OutcomeReason::Cancelled)
    co_return "abort, Commit: " + commit.display();

  auto open_second = connector.open();
  auto second = co_await std::move(open_second);
  if (!second) co_return "open: " + second.error().display();
  // This pointer keeps the shared state alive after the connection is gone, and subscribing before
  // the reset means the change cannot be missed.
  std::shared_ptr<Shared> shared = second->connection->shared();
  auto closed = shared->subscribe_closed();
  second->connection.reset();  // the driver task is aborted with it
  // The flag is read before each wait, so a closure that has already happened ends the loop at
  // once. A failed wait also ends it, and the check below then decides.
  while (!closed.borrow_and_update()) {
    auto change = closed.changed();
    auto changed = co_await std::move(change);
    if (!changed) break;
  }
  if (!shared->closed()) co_return "dropped but not closed";
  co_return "";
}

TEST_F(ConnectIntegration, AbortAndDropCloseTheConnection) {
  auto result = runtime_.block_on(abort_and_drop(connector("corvabel-abort-check")));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "");
}

// Gives the server process ID as text, or a message with letters in it, which the test's digit
// check turns into a failure.
platform::async::Task<std::string> backend_pid(DsqlConnector connector) {
  auto opening = connector.open();
  auto opened = co_await std::move(opening);
  if (!opened) co_return "open: " + opened.error().display();
  auto query = opened->connection->client().simple_query("SELECT pg_backend_pid()");
  auto answered = co_await std::move(query);
  if (!answered) co_return "query failed";
  // A simple query answers with a list of messages of several kinds, and only rows hold values. A
  // value that is NULL or cannot be read is passed over.
  for (const auto& message : *answered)
    if (const auto* row = std::get_if<sqlwire::SimpleQueryRow>(&message.value)) {
      auto value = row->try_get(0);
      if (value && *value) co_return std::string(**value);
    }
  co_return "no row";
}

// Both tasks are spawned before either is awaited, so the two attempts can overlap. Each works on
// its own copy of the connector.
platform::async::Task<std::string> two_at_once(DsqlConnector connector) {
  auto first = platform::async::spawn(backend_pid(connector));
  auto second = platform::async::spawn(backend_pid(connector));
  auto a = co_await first;
  auto b = co_await second;
  if (!a || !b) co_return "a task failed";
  // Two identical error texts end up here as well, and the returned string still shows them.
  if (*a == *b) co_return "the same session twice: " + *a;
  co_return *a + " " + *b;
}

TEST_F(ConnectIntegration, TwoAttemptsAtOnceOpenTwoSessions) {
  auto result = runtime_.block_on(two_at_once(connector("corvabel-twice-check")));
  ASSERT_TRUE(result);
  // A pass looks like "123 124". Every failure text contains letters, so checking for digits and
  // spaces is enough to tell them apart.
  EXPECT_TRUE(std::all_of(result->begin(), result->end(), [](char c) { return c == ' ' || (c >= '0' && c <= '9'); }))
      << *result;
}

}  // namespace
}  // namespace corvabel::dsql::session
