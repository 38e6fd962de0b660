// Against the throw-away PostgreSQL of scripts/pg-test-server, over TLS that
// the test sets up itself (SSLRequest, then a verified TLS handshake).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "asio_ops.hpp"
#include "copy_out.hpp"
#include "pg_test_server.hpp"
#include "prepare.hpp"
#include "query.hpp"
#include "simple_query.hpp"
#include "sqlwire/client.hpp"
#include "sqlwire/config.hpp"

// GoogleTest's ASSERT_* macros expand to a plain `return`, which a coroutine may not contain, so
// this records the failure and leaves with co_return. It ends just the coroutine it stands in:
// run() still sees the body finish, and the test fails through ADD_FAILURE. The condition is
// evaluated once, so it may hold a co_await.
#define CO_REQUIRE(cond)                           \
  if (!(cond)) {                                   \
    ADD_FAILURE() << "requirement failed: " #cond; \
    co_return;                                     \
  }

namespace sqlwire::testing {
namespace {

using error::Kind;

// With an empty password, connect leaves Config::password uncalled, so the client has nothing to
// send if the server asks for one.
struct Login {
  std::string user;
  std::string password;  // empty: none
};

// What connect hands to a test: the client to send requests with, and the state that the detached
// drive coroutine reports through. That state sits behind shared_ptr because drive keeps writing
// to it after the Session has been moved to the caller; references into the Session would dangle.
struct Session {
  // Optional so that a test can drop its client handle with reset() and go on watching how the
  // driver ends.
  std::optional<Client> client;
  // Shared with drive, which holds its own copy, so the connection outlives this Session for as
  // long as the driver loop runs.
  std::shared_ptr<Connection> connection;
  // Filled before driver_done turns true. Still empty once driver_done is true means that the
  // connection ended in order.
  std::shared_ptr<std::optional<Error>> driver_error = std::make_shared<std::optional<Error>>();
  std::shared_ptr<bool> driver_done = std::make_shared<bool>(false);
  std::vector<std::string> notices;
};

// Pumps the connection until it fails or ends. The parameters are taken by value so that the
// coroutine frame owns them, since nobody awaits this coroutine. Messages that arrive are dropped
// here, and both ways out of the loop reach the line that sets the done flag, after any error has
// been stored.
asio::awaitable<void> drive(std::shared_ptr<Connection> connection, std::shared_ptr<std::optional<Error>> error,
                            std::shared_ptr<bool> done) {
  for (;;) {
    // The result has two layers: an outer error means that the connection broke, and an empty
    // inner value means that it ended in order.
    auto polled = co_await detail::poll_message(*connection);
    if (!polled) {
      *error = polled.error();
      break;
    }
    if (!*polled) break;
  }
  *done = true;
}

// TCP, SSLRequest, TLS with the test CA and host-name check, then start-up.
asio::awaitable<std::expected<Session, Error>> connect(const Login& login) {
  // The socket and the driver spawned below share the caller's executor, so under run(), with its
  // single thread, the driver and the test body take turns.
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  // A missing PGPORT or a malformed number throws here, as a refused TCP connection does below;
  // run() turns such exceptions into test failures. What goes wrong in connect_raw comes back as
  // an Error value instead.
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(std::stoi(settings().at("PGPORT"))));
  co_await socket.async_connect(endpoint, asio::use_awaitable);
  auto tls = co_await start_tls(std::move(socket));

  Config config;
  // TLS is switched off in the client because the stream it gets is already encrypted by
  // start_tls. With TLS on in the configuration too, the client would try to negotiate it a second
  // time inside the encrypted stream.
  config.user(login.user).dbname("postgres").application_name("Corvabel").tls_mode(client::TlsMode::Disable);
  if (!login.password.empty()) config.password(login.password);
  auto r = co_await detail::connect_raw(config, make_stream(std::move(tls)), tls::NoTls{});
  if (!r) co_return std::unexpected(std::move(r.error()));
  Session s;
  // connect_raw yields a pair, the client first and the connection second.
  s.client.emplace(std::move(r->first));
  s.connection = std::make_shared<Connection>(std::move(r->second));
  // From here on the answers reach the client through this driver, so it has to be running before
  // a test waits for one.
  asio::co_spawn(executor, drive(s.connection, s.driver_error, s.driver_done), asio::detached);
  co_return s;
}

Login trust() { return {settings().at("PG_TRUST_USER"), ""}; }
Login admin() { return {settings().at("PG_ADMIN_USER"), ""}; }

// Runs one coroutine body on a fresh io_context, for 30 seconds at most. Body is taken by value on
// purpose: a lambda coroutine reads its captures through the closure object and does not copy them
// into its frame, so the closure must live until the context is gone, as this parameter does. The
// ASSERT below leaves run() alone, not the calling TEST.
template <class Body>
void run(Body body) {
  ASSERT_FALSE(settings().empty()) << "CORVABEL_PG_TEST_DIR does not name a running test server";
  asio::io_context ctx;
  // Tells a body that came to its end from one that the time limit cut off, which would otherwise
  // pass without a failure.
  bool finished = false;
  asio::co_spawn(ctx, body(), [&finished](std::exception_ptr e) {
    finished = true;
    if (e) {
      try {
        // Rethrowing is the way to get at the message inside an exception_ptr.
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "threw: " << ex.what();
      }
    }
  });
  // Returns early once the context has no work left, which needs the body and any driver it
  // started to be finished.
  ctx.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(finished);
}

// Runs a simple query and renders its answer as short strings that tests compare as a list: "T"
// for a row description, "D:" with the first column of a row, "C:" with row count and command tag,
// "!" with an error. "SELECT 1" thus gives "T", "D:1", "C:1:SELECT 1". Columns after the first are
// not shown.
asio::awaitable<std::vector<std::string>> simple_texts(const Client& client, std::string text) {
  std::vector<std::string> out;
  auto stream = detail::simple_query_raw(client, text);
  // A request refused before it was sent has no stream to read, so the list holds this one entry.
  if (!stream) co_return std::vector<std::string>{"!" + stream.error().to_string()};
  for (;;) {
    auto item = co_await stream->next();
    if (!item) {
      // Prefers the SQLSTATE, such as "!22012"; an error raised by the client itself has none and
      // shows its text.
      out.push_back("!" + std::string(item.error().code() ? item.error().code()->code() : item.error().to_string()));
      // After an error from the server the stream still has to be read up to its end; after other
      // kinds of error there is nothing more to wait for.
      if (item.error().kind() == Kind::Db) continue;
      break;
    }
    if (!*item) break;
    if (std::holds_alternative<simple_query::RowDescriptionItem>((*item)->value)) out.push_back("T");
    if (auto* row = std::get_if<SimpleQueryRow>(&(*item)->value)) {
      // A failed read and an SQL NULL both come out as "NULL".
      auto v = row->try_get(0);
      out.push_back("D:" + std::string(v && *v ? **v : "NULL"));
    }
    // A completion without a command tag is shown as "-", so the answer to an empty query reads
    // "C:0:-".
    if (auto* cc = std::get_if<simple_query::CommandCompleteItem>(&(*item)->value))
      out.push_back("C:" + std::to_string(cc->rows) + ":" + stream->command_tag().value_or("-"));
  }
  co_return out;
}

TEST(SqlwireIntegration, EachAuthenticationMethodLogsInOverTls) {
  for (const char* kind : {"TRUST", "PASSWORD", "MD5", "SCRAM"}) {
    SCOPED_TRACE(kind);
    const std::string prefix = std::string("PG_") + kind;
    // The password entry is optional in the settings, hence the count() check: at() would throw
    // for a method that has none.
    const Login login{settings().at(prefix + "_USER"),
                      settings().count(prefix + "_PASSWORD") ? settings().at(prefix + "_PASSWORD") : ""};
    run([login]() -> asio::awaitable<void> {
      auto s = co_await connect(login);
      CO_REQUIRE(s);
      // The second statement asks the server itself whether this backend's connection is
      // encrypted, so the test does not rely on the client's word. The cast to text yields "true",
      // where a plain boolean would arrive as "t".
      auto rows = co_await simple_texts(
          *s->client, "SELECT current_user; SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
      const std::vector<std::string> want = {"T", "D:" + login.user, "C:1:SELECT 1", "T", "D:true", "C:1:SELECT 1"};
      EXPECT_EQ(rows, want);
    });
  }
}

TEST(SqlwireIntegration, WrongPasswordIsRefused) {
  // TRUST is left out because that method checks no password, so a wrong one could not be refused.
  for (const char* kind : {"PASSWORD", "MD5", "SCRAM"}) {
    SCOPED_TRACE(kind);
    const Login login{settings().at(std::string("PG_") + kind + "_USER"), "not-the-password"};
    run([login]() -> asio::awaitable<void> {
      auto s = co_await connect(login);
      CO_REQUIRE(!s);
      // For a server error to_string() gives just the general kind; the reason is in the SQLSTATE,
      // here 28P01, invalid password.
      EXPECT_EQ(s.error().to_string(), "db error");
      EXPECT_EQ(s.error().code()->code(), "28P01");
    });
  }
}

TEST(SqlwireIntegration, ScramPreparesNonAsciiPasswords) {
  run([]() -> asio::awaitable<void> {
    const Login login = admin();
    auto a = co_await connect(login);
    CO_REQUIRE(a);
    // The server stores the verifier of the prepared password ("afib").
    CO_REQUIRE(co_await detail::batch_execute(
        *a->client,
        "DROP ROLE IF EXISTS corvabel_nfkc; CREATE ROLE corvabel_nfkc LOGIN PASSWORD 'a\xef\xac\x81"
        "b'"));
    // The password is sent in its unprepared form, with the ligature, and matches the stored
    // verifier only if the client normalises it to "afib" as the server did. The literal is split
    // before the "b" because a hex escape takes in every hex digit that follows it, and "b" is
    // one.
    const Login nfkc{"corvabel_nfkc",
                     "a\xef\xac\x81"
                     "b"};
    auto s = co_await connect(nfkc);
    // EXPECT and not CO_REQUIRE, so that the role is still dropped below when this login fails.
    EXPECT_TRUE(s.has_value());
    if (s) s->client.reset();
    CO_REQUIRE(co_await detail::batch_execute(*a->client, "DROP ROLE corvabel_nfkc"));
  });
}

TEST(SqlwireIntegration, SimpleQueriesAndBatches) {
  run([]() -> asio::awaitable<void> {
    const Login login = trust();
    auto s = co_await connect(login);
    CO_REQUIRE(s);
    {
      // Each statement of the text brings its own description, row and completion, all within one
      // stream.
      auto got = co_await simple_texts(*s->client, "SELECT 1; SELECT 2");
      const std::vector<std::string> want = {"T", "D:1", "C:1:SELECT 1", "T", "D:2", "C:1:SELECT 1"};
      EXPECT_EQ(got, want);
    }
    {
      // An empty query text is valid: it completes with zero rows and no command tag.
      auto got = co_await simple_texts(*s->client, "");
      const std::vector<std::string> want = {"C:0:-"};
      EXPECT_EQ(got, want);
    }
    // The second statement fails: the third never runs.
    {
      // The first statement's results arrive before the error. After "!22012", division by zero,
      // simple_texts reads on and meets the end of the stream, which adds no entry.
      auto got = co_await simple_texts(*s->client, "SELECT 'a'; SELECT 1/0; SELECT 'c'");
      const std::vector<std::string> want = {"T", "D:a", "C:1:SELECT 1", "!22012"};
      EXPECT_EQ(got, want);
    }
    auto batch =
        co_await detail::batch_execute(*s->client, "SELECT 1; CREATE TEMP TABLE b(x int); INSERT INTO b VALUES (1)");
    EXPECT_TRUE(batch.has_value());
    // The failure sits in the middle of the batch, so a result taken from the first or the last
    // statement alone would miss it. 42P01 is the code for an undefined table.
    auto failing = co_await detail::batch_execute(*s->client, "SELECT 1; SELECT x FROM missing_table; SELECT 2");
    CO_REQUIRE(!failing);
    EXPECT_EQ(failing.error().code()->code(), "42P01");
    {
      // The simple query path does not take COPY data. The refusal comes from the client, so there
      // is no SQLSTATE to show, and simple_texts stops reading at once.
      auto got = co_await simple_texts(*s->client, "COPY (SELECT 1) TO STDOUT");
      const std::vector<std::string> want = {"!unexpected message from server"};
      EXPECT_EQ(got, want);
    }
  });
}

TEST(SqlwireIntegration, ServerErrorCarriesItsFieldsAndCurrentStatus) {
  run([]() -> asio::awaitable<void> {
    const Login login = trust();
    auto s = co_await connect(login);
    CO_REQUIRE(s);
    // An open transaction block is needed for the status to become Failed; outside one, the
    // session would be Idle again after the error.
    CO_REQUIRE(co_await detail::batch_execute(*s->client, "BEGIN"));
    EXPECT_EQ(s->client->transaction_status(), TransactionStatus::InTransaction);
    auto stream = detail::simple_query_raw(*s->client, "SELECT 1/0");
    CO_REQUIRE(stream);
    std::optional<Error> error;
    for (;;) {
      auto item = co_await stream->next();
      if (!item) {
        error = item.error();
        // Already current when the error is seen.
        EXPECT_EQ(s->client->transaction_status(), TransactionStatus::Failed);
        // Reading goes on to the end of the stream, as ready_status() is checked further down.
        continue;
      }
      if (!*item) break;
    }
    CO_REQUIRE(error);
    const DbError* db = error->as_db_error();
    CO_REQUIRE(db);
    EXPECT_EQ(db->code().code(), "22012");
    EXPECT_EQ(db->severity(), "ERROR");
    EXPECT_EQ(db->parsed_severity(), error::Severity::Error);
    EXPECT_EQ(db->message(), "division by zero");
    // Checked for presence alone, since the name is that of a function inside the server.
    EXPECT_TRUE(db->routine().has_value());
    EXPECT_EQ(stream->ready_status(), TransactionStatus::Failed);
    // Without the rollback the session would stay in the failed block, and the Idle check at the
    // end could not hold.
    CO_REQUIRE(co_await detail::batch_execute(*s->client, "ROLLBACK"));
    auto syntax = co_await detail::batch_execute(*s->client, "SELEC 1");
    CO_REQUIRE(!syntax);
    EXPECT_EQ(syntax.error().code()->code(), "42601");
    // The server counts positions from 1, so the misspelt first word is at 1. Original means a
    // position in the text that the client sent.
    EXPECT_EQ(syntax.error().as_db_error()->position(),
              (error::ErrorPosition{error::ErrorPosition::Kind::Original, 1, {}}));
    EXPECT_EQ(s->client->transaction_status(), TransactionStatus::Idle);
  });
}

TEST(SqlwireIntegration, TerminatedBackendIsSeenAsClosed) {
  run([]() -> asio::awaitable<void> {
    const Login victim_login = trust();
    const Login killer_login = admin();
    auto victim = co_await connect(victim_login);
    auto killer = co_await connect(killer_login);
    CO_REQUIRE(victim && killer);
    // The list is "T", "D:" with the process id, and the completion; the size check guards the use
    // of pid[1].
    auto pid = co_await simple_texts(*victim->client, "SELECT pg_backend_pid()");
    CO_REQUIRE(pid.size() == 3);
    // substr(2) cuts off the "D:" that simple_texts puts in front, so "D:4711" becomes "4711".
    auto killed = co_await simple_texts(*killer->client, "SELECT pg_terminate_backend(" + pid[1].substr(2) + ")");
    EXPECT_EQ(killed[1], "D:t");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Waits up to 200 times 10 ms, about two seconds. The wait must suspend, because the driver
    // runs on this same thread and could not notice the closed connection otherwise.
    for (int i = 0; i < 200 && !*victim->driver_done; ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    CO_REQUIRE(*victim->driver_done);
    CO_REQUIRE(victim->driver_error->has_value());
    // 57P01 is the server's own reason, admin shutdown; the driver keeps it instead of a bare end
    // of stream.
    EXPECT_EQ((*victim->driver_error)->code()->code(), "57P01");
    EXPECT_TRUE(victim->client->is_closed());
    // On a closed connection the request is refused when it is made, so no stream comes back.
    auto after = detail::simple_query_raw(*victim->client, "SELECT 1");
    CO_REQUIRE(!after);
    EXPECT_TRUE(after.error().is_closed());
  });
}

TEST(SqlwireIntegration, TypedQueriesWithTextParameters) {
  run([]() -> asio::awaitable<void> {
    const Login login = trust();
    auto s = co_await connect(login);
    CO_REQUIRE(s);
    using query::ResultFormat;
    const Type int4 = *Type::from_oid(23);
    // The parameters hold string_views, so the text behind them has to outlive the call; here it
    // is literals. nullopt stands for SQL NULL, and the unspecified type leaves the server to
    // infer one, here from the cast to text.
    std::vector<std::pair<TextParam, Type>> params = {{TextParam{std::string_view("41")}, int4},
                                                      {TextParam{std::nullopt}, TextParam::unspecified_type()}};
    auto q = co_await detail::query_typed_raw_with_format(*s->client, "SELECT $1 + 1 AS n, $2::text AS t",
                                                          std::move(params), ResultFormat::Text);
    CO_REQUIRE(q);
    CO_REQUIRE(q->statement().columns().size() == 2);
    EXPECT_EQ(q->statement().columns()[0].name, "n");
    EXPECT_TRUE(q->statement().columns()[0].text_format);
    auto row = co_await q->next();
    CO_REQUIRE(row && *row);
    EXPECT_EQ((*row)->try_get_text(0).value(), std::optional<std::string_view>("42"));
    EXPECT_EQ((*row)->try_get_text(1).value(), std::nullopt);
    // The typed getter refuses a column in text format instead of reading its bytes as binary.
    EXPECT_EQ((*row)->try_get<std::string>(1).error().cause_message(),
              "the column was returned in text format; use `Row::try_get_text`");
    // The end of the rows has to be reached before the command tag is looked at.
    auto end = co_await q->next();
    CO_REQUIRE(end && !*end);
    EXPECT_EQ(q->command_tag(), "SELECT 1");

    // An invalid text for its declared type is sent as is; the server refuses it.
    std::vector<std::pair<TextParam, Type>> bad = {{TextParam{std::string_view("forty")}, int4}};
    // The server converts the parameter while the query is being started, so the error comes from
    // this call and not from a later next(). 22P02 reports an invalid text representation.
    auto refused =
        co_await detail::query_typed_raw_with_format(*s->client, "SELECT $1", std::move(bad), ResultFormat::Text);
    CO_REQUIRE(!refused);
    EXPECT_EQ(refused.error().code()->code(), "22P02");

    CO_REQUIRE(co_await detail::batch_execute(*s->client, "CREATE TEMP TABLE t(x int)"));
    std::vector<std::pair<TextParam, Type>> count = {{TextParam{std::string_view("3")}, TextParam::unspecified_type()}};
    auto insert = co_await detail::query_typed_raw_with_format(
        *s->client, "INSERT INTO t SELECT generate_series(1, $1::int)", std::move(count), ResultFormat::Text);
    CO_REQUIRE(insert);
    EXPECT_TRUE(insert->statement().columns().empty());
    auto none = co_await insert->next();
    CO_REQUIRE(none && !*none);
    // Taken from the tag "INSERT 0 3", whose last number is the row count.
    EXPECT_EQ(insert->rows_affected(), 3u);
    EXPECT_EQ(insert->command_tag(), "INSERT 0 3");

    std::vector<std::pair<TextParam, Type>> no_params;
    auto syntax = co_await detail::query_typed_raw_with_format(*s->client, "SELEC 1", no_params, ResultFormat::Text);
    CO_REQUIRE(!syntax);
    EXPECT_EQ(syntax.error().code()->code(), "42601");
    EXPECT_EQ(s->client->transaction_status(), TransactionStatus::Idle);

    // A type the client does not know keeps the server's OID under the name "unknown".
    CO_REQUIRE(co_await detail::batch_execute(*s->client, "BEGIN; CREATE TYPE colour AS ENUM ('red')"));
    auto enum_query =
        co_await detail::query_typed_raw_with_format(*s->client, "SELECT 'red'::colour", no_params, ResultFormat::Text);
    CO_REQUIRE(enum_query);
    EXPECT_EQ(enum_query->statement().columns()[0].type.name(), "unknown");
    // PostgreSQL gives objects made by users OIDs from 16384 upwards, so this shows that the real
    // OID was kept.
    EXPECT_GE(enum_query->statement().columns()[0].type.oid(), 16384u);
    auto enum_row = co_await enum_query->next();
    CO_REQUIRE(enum_row && *enum_row);
    EXPECT_EQ((*enum_row)->try_get_text(0).value(), std::optional<std::string_view>("red"));
    while (true) {
      auto rest = co_await enum_query->next();
      if (!rest || !*rest) break;
    }
    CO_REQUIRE(co_await detail::batch_execute(*s->client, "ROLLBACK"));
  });
}

TEST(SqlwireIntegration, PreparedStatementsAndTypeLookup) {
  run([]() -> asio::awaitable<void> {
    const Login login = trust();
    auto s = co_await connect(login);
    CO_REQUIRE(s);
    // The types are created inside a transaction that the ROLLBACK at the end undoes, so the
    // shared server keeps nothing and the test can run again.
    CO_REQUIRE(co_await detail::batch_execute(
        *s->client,
        "BEGIN; CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy'); CREATE DOMAIN posint AS int4 CHECK (VALUE > 0); "
        "CREATE TYPE pair AS (a int4, b text)"));
    // One column for each kind of lookup: an enum, the OID of a domain, a composite, an array of
    // the enum, and a parameter whose type the server infers from its cast.
    auto prepared = co_await detail::prepare(
        *s->client,
        "SELECT 'ok'::mood AS m, 'posint'::regtype::oid AS p, ROW(1, 'x')::pair AS c, ARRAY['ok']::mood[] AS a, "
        "$1::text || '!' AS t");
    CO_REQUIRE(prepared);
    EXPECT_EQ(prepared->name()[0], 's');
    CO_REQUIRE(prepared->params().size() == 1);
    EXPECT_EQ(prepared->params()[0].oid(), types::kTextOid);
    const auto& columns = prepared->columns();
    CO_REQUIRE(columns.size() == 5);
    EXPECT_EQ(columns[0].type.kind(), types::Kind::Enum);
    EXPECT_EQ(columns[0].type.enum_labels(), (std::vector<std::string>{"sad", "ok", "happy"}));
    EXPECT_EQ(columns[0].type.schema(), "public");
    EXPECT_EQ(columns[2].type.kind(), types::Kind::Composite);
    CO_REQUIRE(columns[2].type.fields().size() == 2);
    EXPECT_EQ(columns[2].type.fields()[1].name, "b");
    EXPECT_EQ(columns[2].type.fields()[1].type.name(), "text");
    EXPECT_EQ(columns[3].type.kind(), types::Kind::Array);
    EXPECT_EQ(columns[3].type.member()->oid(), columns[0].type.oid());
    // Preparing the statement also left the enum in the client's own table of types.
    EXPECT_TRUE(s->client->inner()->type_(columns[0].type.oid()).has_value());

    // Executing it with a value: binary results.
    const types::TextValue value(std::string("hi"));
    // The list holds plain pointers, so the value has to stay alive while the query uses it.
    const std::vector<const types::ToSql*> values = {&value};
    auto rows = co_await query::query(s->client->inner(), *prepared, values);
    CO_REQUIRE(rows);
    auto row = co_await rows->next();
    CO_REQUIRE(row && *row);
    EXPECT_EQ((*row)->try_get<std::string>(4).value(), "hi!");
    // A domain's own type (RowDescription reports domains as their base type).
    auto domain_oid = (*row)->try_get<Oid>(1);
    CO_REQUIRE(domain_oid);
    // The mirror of the rule for text results: the text getter refuses a column in binary format.
    EXPECT_EQ((*row)->try_get_text(4).error().cause_message(), "the column was returned in binary format");
    while (true) {
      auto rest = co_await rows->next();
      if (!rest || !*rest) break;
    }
    const std::vector<const types::ToSql*> no_values;
    auto domain = co_await prepare::get_type(s->client->inner(), *domain_oid);
    CO_REQUIRE(domain);
    EXPECT_EQ(domain->name(), "posint");
    EXPECT_EQ(domain->kind(), types::Kind::Domain);
    CO_REQUIRE(domain->member());
    EXPECT_EQ(domain->member()->name(), "int4");
    // The error has the client's own wording and not "db error": the parameter count is compared
    // with the prepared statement on this side.
    auto missing = co_await query::query(s->client->inner(), *prepared, no_values);
    CO_REQUIRE(!missing);
    EXPECT_EQ(missing.error().to_string(), "expected 1 parameters but got 0");
    CO_REQUIRE(co_await detail::batch_execute(*s->client, "ROLLBACK"));
  });
}

TEST(SqlwireIntegration, CopyOutStreamsChunks) {
  run([]() -> asio::awaitable<void> {
    const Login login = trust();
    auto s = co_await connect(login);
    CO_REQUIRE(s);
    CO_REQUIRE(co_await detail::batch_execute(
        *s->client,
        "CREATE TEMP TABLE c(x int, y text); INSERT INTO c VALUES (1, 'a'), (2, 'b'), (3, NULL); "
        "CREATE TEMP TABLE empty(x int)"));
    auto copy = co_await detail::copy_out(*s->client, "COPY (SELECT * FROM c ORDER BY x) TO STDOUT");
    CO_REQUIRE(copy);
    std::vector<std::string> chunks;
    for (;;) {
      auto chunk = co_await copy->next();
      CO_REQUIRE(chunk);
      if (!*chunk) break;
      // Copied into a string, because the chunk is gone at the end of this round.
      chunks.emplace_back((*chunk)->view());
    }
    // One chunk for each row, in COPY's text format: columns parted by tabs, a line feed at the
    // end, and \N for NULL.
    EXPECT_EQ(chunks, (std::vector<std::string>{"1\ta\n", "2\tb\n", "3\t\\N\n"}));
    EXPECT_EQ(copy->rows_affected(), 3u);
    EXPECT_EQ(copy->command_tag(), "COPY 3");
    EXPECT_EQ(copy->ready_status(), TransactionStatus::Idle);

    // An empty table still opens a stream; its first next() is already the end.
    auto empty = co_await detail::copy_out(*s->client, "COPY empty TO STDOUT");
    CO_REQUIRE(empty);
    auto nothing = co_await empty->next();
    CO_REQUIRE(nothing && !*nothing);
    EXPECT_EQ(empty->rows_affected(), 0u);

    auto refused = co_await detail::copy_out(*s->client, "COPY nowhere TO STDOUT");
    CO_REQUIRE(!refused);
    EXPECT_EQ(refused.error().code()->code(), "42P01");
    // The connection stays usable.
    {
      auto got = co_await simple_texts(*s->client, "SELECT 5");
      const std::vector<std::string> want = {"T", "D:5", "C:1:SELECT 1"};
      EXPECT_EQ(got, want);
    }
    // Dropping the last client handle ends the session in order over TLS.
    s->client.reset();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 200 && !*s->driver_done; ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(*s->driver_done);
    // The text after << is evaluated only if the check fails, so the empty optional is not
    // dereferenced when the session ended in order.
    EXPECT_FALSE(s->driver_error->has_value()) << (*s->driver_error)->to_string();
  });
}

// Many tasks on several threads share one client; each sees only its own
// answers.
asio::awaitable<void> ask_many(const Client* client, int worker, std::atomic<int>* wrong) {
  // Worker times 1000 plus the round makes every expected answer unique: worker 3 in round 7 asks
  // for 3007. With 25 rounds the ranges cannot overlap, so an answer routed to the wrong task
  // shows up as a mismatch.
  for (int i = 0; i < 25; ++i) {
    const std::string expected = std::to_string(worker * 1000 + i);
    // Even rounds use the simple protocol and odd ones the typed query, so that both kinds are
    // mixed on the one connection.
    if (i % 2 == 0) {
      auto stream = detail::simple_query_raw(*client, "SELECT " + expected);
      if (!stream) {
        ++*wrong;
        co_return;
      }
      std::string got;
      for (;;) {
        auto item = co_await stream->next();
        if (!item) {
          ++*wrong;
          co_return;
        }
        if (!*item) break;
        if (auto* row = std::get_if<SimpleQueryRow>(&(*item)->value)) got = std::string(*row->try_get(0).value());
      }
      if (got != expected) ++*wrong;
    } else {
      // The parameter is a view of `expected`, which lives until the end of this round. 25 is the
      // OID of text.
      std::vector<std::pair<TextParam, Type>> params = {{TextParam{std::string_view(expected)}, *Type::from_oid(25)}};
      auto op = detail::query_typed_raw_with_format(*client, "SELECT $1", std::move(params), query::ResultFormat::Text);
      auto q = co_await std::move(op);
      if (!q) {
        ++*wrong;
        co_return;
      }
      std::string got;
      for (;;) {
        auto row = co_await q->next();
        if (!row) {
          ++*wrong;
          co_return;
        }
        if (!*row) break;
        got = std::string(*(*row)->try_get_text(0).value());
      }
      if (got != expected) ++*wrong;
    }
  }
}

// connect takes its login by reference, and a spawned coroutine runs after the spawning expression
// has ended. This wrapper keeps the Login in its own frame, where it lasts until connect is done.
asio::awaitable<std::expected<Session, Error>> connect_trusted() {
  const Login login = trust();
  co_return co_await connect(login);
}

// COPY ... FROM STDIN asks for data that copy_out never sends: it is refused
// with its own error, the server's copy-in mode is ended, and the same
// connection goes on answering, in order.
TEST(SqlwireIntegration, CopyFromStdinIsRefusedAndTheConnectionStaysUsable) {
  run([]() -> asio::awaitable<void> {
    auto s = co_await connect(trust());
    CO_REQUIRE(s);
    CO_REQUIRE(
        co_await detail::batch_execute(*s->client, "CREATE TEMP TABLE sink(x int); INSERT INTO sink VALUES (7)"));
    // The second round shows that the first left nothing behind, neither from the refusal nor from
    // the copy below, which is dropped after one chunk without being read to its end.
    for (int round = 0; round < 2; ++round) {
      auto refused = co_await detail::copy_out(*s->client, "COPY sink FROM STDIN");
      CO_REQUIRE(!refused);
      EXPECT_EQ(refused.error().kind(), Kind::UnexpectedMessage);
      EXPECT_NE(refused.error().cause_message().value_or("").find("COPY FROM STDIN is not supported"),
                std::string::npos);
      EXPECT_EQ(s->client->transaction_status(), TransactionStatus::Idle);
      // The count is still 1: the refused copy added no row to the table.
      auto got = co_await simple_texts(*s->client, "SELECT count(*) FROM sink");
      const std::vector<std::string> want = {"T", "D:1", "C:1:SELECT 1"};
      EXPECT_EQ(got, want);
      auto copy = co_await detail::copy_out(*s->client, "COPY sink TO STDOUT");
      CO_REQUIRE(copy);
      auto chunk = co_await copy->next();
      CO_REQUIRE(chunk && *chunk);
      EXPECT_EQ((*chunk)->view(), "7\n");
    }
    // The driver is still running, so both refusals were handled without ending the connection.
    EXPECT_FALSE(*s->driver_done);
  });
}

TEST(SqlwireIntegration, ConcurrentRequestsFromSeveralThreads) {
  ASSERT_FALSE(settings().empty());
  asio::io_context ctx;
  std::optional<Session> session;
  // Whatever goes wrong while connecting just leaves the session empty, and the assertion after
  // the run reports that.
  asio::co_spawn(ctx, connect_trusted(), [&session](std::exception_ptr, std::expected<Session, Error> s) {
    if (s) session = std::move(*s);
  });
  ctx.run_for(std::chrono::seconds(10));
  // A context that has stopped has to be restarted before it can run again.
  ctx.restart();
  ASSERT_TRUE(session.has_value());
  std::atomic<int> wrong{0};
  std::atomic<int> finished{0};
  for (int worker = 0; worker < 8; ++worker) {
    // Each worker on its own strand, so the workers really run in parallel.
    asio::co_spawn(asio::make_strand(ctx), ask_many(&*session->client, worker, &wrong),
                   [&finished](std::exception_ptr) { ++finished; });
  }
  std::vector<std::thread> threads;
  // Four threads run the eight workers; this thread stays outside the context and only watches the
  // counter.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&ctx] { ctx.run_for(std::chrono::seconds(30)); });
  while (finished.load() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(wrong.load(), 0);
  // Comes after all workers are done, as they use the client through a plain pointer. Dropping it
  // ends the driver, and with no work left the threads' run_for calls return before their 30
  // seconds are over.
  session->client.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace sqlwire::testing
