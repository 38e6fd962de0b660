// Start-up and authentication against a scripted server.
#include <gtest/gtest.h>

#include "asio_ops.hpp"
#include "fake_server.hpp"
#include "platform/base/log.hpp"

namespace sqlwire::testing {
namespace {

using Result = std::expected<std::pair<Client, Connection>, Error>;
// Whether start-up succeeded; a session that opened is closed at once so
// that the server script ends.
using Outcome = std::expected<void, Error>;

// The start-up parameters as name/value pairs, and whether the stream began
// with a StartupMessage of protocol 3.0 (never an SSLRequest).
std::vector<std::pair<std::string, std::string>> startup_params(const std::string& body, bool* is_v3) {
  *is_v3 = body.substr(0, 4) == be_i32(196608);
  std::vector<std::pair<std::string, std::string>> out;
  // The pairs start after the four version bytes, which is_v3 already reports on.
  std::size_t i = 4;
  // Each name and value ends in a NUL, and an empty name ends the list. For "user\0role\0\0" after
  // the version, i is 4, a is 8 and b is 13; that gives {"user", "role"} and i becomes 14, where
  // the closing NUL stops the loop. The body must hold complete pairs.
  while (i < body.size() && body[i] != '\0') {
    const auto a = body.find('\0', i);
    const auto b = body.find('\0', a + 1);
    out.emplace_back(body.substr(i, a - i), body.substr(a + 1, b - a - 1));
    i = b + 1;
  }
  return out;
}

TEST(SqlwireStartup, SendsParametersInOrderAndNoSslRequest) {
  struct Case {
    Config config;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  Config all;
  all.user("role").dbname("postgres").options("-c x=1").application_name("Corvabel");
  // Options left unset must be absent from the message rather than sent with empty values.
  // client_encoding is expected in both cases although neither config sets it.
  Config minimal;
  minimal.user("role");
  const std::vector<Case> cases = {
      {all,
       {{"client_encoding", "UTF8"},
        {"user", "role"},
        {"database", "postgres"},
        {"options", "-c x=1"},
        {"application_name", "Corvabel"}}},
      {minimal, {{"client_encoding", "UTF8"}, {"user", "role"}}},
  };
  for (const auto& c : cases) {
    std::string seen;
    run_pair(
        [&seen](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
          auto startup = co_await server->read_startup();
          CO_REQUIRE(startup);
          seen = startup->body;
          {
            const std::string bytes = startup_ok();
            co_await server->write(bytes);
          }
        },
        [&c](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
          auto r = co_await detail::connect_raw(c.config, std::move(stream), tls::NoTls{});
          EXPECT_TRUE(r.has_value());
        });
    bool v3 = false;
    // Comparing vectors checks the order of the parameters as well as their values.
    EXPECT_EQ(startup_params(seen, &v3), c.expected);
    EXPECT_TRUE(v3);
  }
}

TEST(SqlwireStartup, InitialStatusAndBackendKey) {
  struct Case {
    char letter;
    TransactionStatus status;
  };
  // I, T and E are the status letters of ReadyForQuery; X is not one of them and is expected to
  // read as Idle.
  for (const Case c : {Case{'I', TransactionStatus::Idle}, Case{'T', TransactionStatus::InTransaction},
                       Case{'E', TransactionStatus::Failed}, Case{'X', TransactionStatus::Idle}}) {
    // The captured c lives in the closure and not in the coroutine frame, so each closure has to
    // outlive the coroutine it started.
    run_pair([c](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> { co_await server->accept(c.letter); },
             [c](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
               auto r = co_await detail::connect_raw(test_config(), std::move(stream), tls::NoTls{});
               CO_REQUIRE(r);
               EXPECT_EQ(r->first.transaction_status(), c.status);
               // Zero is what a session reports here;
               // NoticesAfterAuthenticationComeFirstFromTheDriver covers a server that does send a
               // key.
               EXPECT_EQ(r->first.process_id(), 0);
               EXPECT_EQ(r->first.secret_key(), 0);
               EXPECT_EQ(r->second.parameter("DateStyle"), "ISO, MDY");
             });
  }
}

// A server that answers the start-up with `script` and records what the
// client sent next.
struct Exchange {
  std::vector<std::string> server_sends;  // one write per client message awaited in between
  // Messages after the StartupMessage, in order of arrival: those awaited between two writes and
  // those drained at the end. The StartupMessage itself is read but not kept.
  std::vector<FrontendMessage> received;
};

// Plays the script against connect_raw and stores the outcome in *result. The session stays local
// to the client coroutine, so it is gone when that coroutine ends and the server's last read loop
// can finish. The script needs at least one entry, or both sides would wait for each other.
void run_exchange(Exchange& exchange, const Config& config, Outcome* result) {
  run_pair(
      [&exchange](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
        co_await server->read_startup();
        for (std::size_t i = 0; i < exchange.server_sends.size(); ++i) {
          // The first write answers the StartupMessage, already read above; each later one waits
          // for a client message. With {auth(3), auth(11, "r=x")} the server asks for a password,
          // reads it, then sends the second entry. If the client gives up early, the read fails
          // and the remaining entries are not sent.
          if (i > 0) {
            auto m = co_await server->read();
            if (!m) co_return;
            exchange.received.push_back(*m);
          }
          co_await server->write(exchange.server_sends[i]);
        }
        // Whatever the client still sends before it gives up.
        for (;;) {
          auto m = co_await server->read();
          if (!m) co_return;
          exchange.received.push_back(*m);
        }
      },
      [&config, result](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
        auto r = co_await detail::connect_raw(config, std::move(stream), tls::NoTls{});
        if (r) {
          *result = Outcome{};
        } else {
          *result = std::unexpected(std::move(r.error()));
        }
      });
}

TEST(SqlwireStartup, FailuresDuringAuthentication) {
  // A mechanism list is a run of NUL-terminated names closed by an empty one, hence two NULs. They
  // are appended as characters because a string built from a plain literal would stop at the first
  // NUL.
  const std::string sasl_plus_only = std::string("SCRAM-SHA-256-PLUS") + '\0' + '\0';
  const std::string sasl_other = std::string("OAUTHBEARER") + '\0' + '\0';
  struct Case {
    const char* name;
    // Writes for run_exchange; an empty list means that the server closes right after the
    // start-up.
    std::vector<std::string> sends;
    bool with_password;
    Kind kind;
    // Left empty when only the kind of the error is checked.
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"cleartext without password", {auth(3)}, false, Kind::Config, "password missing"},
      {"md5 without password", {auth(5, "abcd")}, false, Kind::Config, "password missing"},
      {"sasl without password", {auth(10, sasl_plus_only)}, false, Kind::Config, "password missing"},
      {"kerberos", {auth(2)}, true, Kind::Authentication, "unsupported authentication method"},
      {"sspi", {auth(9)}, true, Kind::Authentication, "unsupported authentication method"},
      {"other sasl mechanisms", {auth(10, sasl_other)}, true, Kind::Authentication, "unsupported SASL mechanism"},
      {"sasl continue after a password", {auth(3), auth(11, "r=x")}, true, Kind::UnexpectedMessage, ""},
      {"notice before authentication ends", {auth(3), notice("hello")}, true, Kind::UnexpectedMessage, ""},
      {"server error", {error_response("28P01", "password authentication failed", "FATAL")}, true, Kind::Db, ""},
      {"bad mechanism list", {auth(10, "SCRAM-SHA-256")}, true, Kind::Parse, "unexpected EOF"},
      {"bytes after the mechanism list",
       {auth(10, std::string("SCRAM-SHA-256") + '\0' + '\0' + "x")},
       true,
       Kind::Parse,
       "invalid message length: expected to be at end of iterator for sasl"},
      {"scram nonce not extending ours",
       {auth(10, sasl_plus_only), auth(11, "r=zzz,s=QUJD,i=4096")},
       true,
       Kind::Authentication,
       "invalid nonce"},
      {"stream ends", {}, true, Kind::Closed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange exchange{c.sends, {}};
    // test_config() must not bring a password of its own, since the first three cases expect
    // "password missing".
    Config config = test_config();
    if (c.with_password) config.password("secret");
    Outcome result = std::unexpected(Error::closed());
    // With nothing to send, run_exchange would go straight to reading while the client still waits
    // for an answer to its start-up, so this case has its own server that closes.
    if (c.sends.empty()) {
      // The server closes right after reading the start-up.
      run_pair(
          [](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
            co_await server->read_startup();
            server->close();
          },
          [&config, &result](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
            auto r = co_await detail::connect_raw(config, std::move(stream), tls::NoTls{});
            if (!r) result = std::unexpected(std::move(r.error()));
          });
    } else {
      run_exchange(exchange, config, &result);
    }
    // error() may be read only when there is no value. A failure here leaves the whole test, so
    // later cases do not run.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().to_string();
    if (!c.cause.empty()) {
      EXPECT_EQ(result.error().cause_message(), c.cause);
    }
  }
}

// The server offers only the PLUS variant, yet a client on NoTls must answer with the plain
// mechanism name. The scripted error then ends the login, so no valid SCRAM reply is needed.
TEST(SqlwireStartup, ScramChoosesPlainMechanismWithoutBinding) {
  Exchange exchange{{auth(10, std::string("SCRAM-SHA-256-PLUS") + '\0' + '\0'), error_response("28P01", "no", "FATAL")},
                    {}};
  Config config = test_config();
  config.password("secret");
  Outcome result = std::unexpected(Error::closed());
  run_exchange(exchange, config, &result);
  ASSERT_FALSE(exchange.received.empty());
  const auto& initial = exchange.received.front();
  EXPECT_EQ(initial.tag, 'p');
  // The name is 13 characters plus its NUL, so bytes 0 to 13. A four-byte length follows at 14 to
  // 17, which puts the client-first message at offset 18. The check there stops after "r=" because
  // the nonce follows.
  EXPECT_EQ(initial.body.substr(0, 14), std::string("SCRAM-SHA-256") + '\0');
  // The client-first message starts with the gs2 header of a client without
  // channel binding.
  EXPECT_EQ(initial.body.substr(18, 8), "n,,n=,r=");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code()->code(), "28P01");
}

// The expected hash depends on the user in test_config(), the password and the salt; changing one
// of them means computing it anew.
TEST(SqlwireStartup, Md5AnswersWithTheSaltedHash) {
  Exchange exchange{{auth(5, std::string("\x01\x02\x03\x04", 4)), startup_ok()}, {}};
  Config config = test_config();
  config.password("secret");
  // A default Outcome means success, so it starts as an error: the check below passes only if
  // run_exchange stored a success.
  Outcome result = std::unexpected(Error::closed());
  run_exchange(exchange, config, &result);
  EXPECT_TRUE(result.has_value());
  ASSERT_FALSE(exchange.received.empty());
  EXPECT_EQ(exchange.received.front().tag, 'p');
  // The body is "md5", 32 hex digits and a NUL.
  EXPECT_EQ(exchange.received.front().body, std::string("md598a0412b9c31436fc53776e863350083") + '\0');
}

TEST(SqlwireStartup, EmbeddedNulSendsNothing) {
  // Starts as true so that the test fails unless the server really saw the stream end without a
  // start-up.
  bool got_anything = true;
  Result result = std::unexpected(Error::closed());
  run_pair(
      [&got_anything](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
        auto m = co_await server->read_startup();
        got_anything = m.has_value();
      },
      [&result](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
        Config config = test_config();
        // The explicit length 6 keeps the NUL and what follows it; without it the name would be
        // just "al", which is valid.
        config.user(std::string("al\0ice", 6));
        result = co_await detail::connect_raw(config, std::move(stream), tls::NoTls{});
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Kind::Encode);
  EXPECT_EQ(result.error().cause_message(), "string contains embedded null");
  EXPECT_FALSE(got_anything);
}

// Both notices arrive before connect_raw returns, when nobody polls yet, so the connection has to
// keep them and hand them out in order. A notice before authentication ends is an error instead,
// as FailuresDuringAuthentication shows.
TEST(SqlwireStartup, NoticesAfterAuthenticationComeFirstFromTheDriver) {
  std::vector<std::string> seen;
  run_pair(
      [](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
        co_await server->read_startup();
        {
          // All in one write, with the key message between the notices: process id 7, then secret
          // key 9, each a big-endian 32-bit integer.
          const std::string bytes = auth(0) + notice("one") + msg('K', be_i32(7) + be_i32(9)) + notice("two") + ready();
          co_await server->write(bytes);
        }
        co_await server->read();  // Terminate
      },
      [&seen](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
        auto r = co_await detail::connect_raw(test_config(), std::move(stream), tls::NoTls{});
        CO_REQUIRE(r);
        EXPECT_EQ(r->first.process_id(), 7);
        EXPECT_EQ(r->first.secret_key(), 9);
        Connection connection = std::move(r->second);
        { Client dropped = std::move(r->first); }
        // The loop can end because the client was dropped just above; with a live client the
        // connection would go on waiting for requests. An empty optional marks the orderly end.
        for (;;) {
          auto polled = co_await detail::poll_message(connection);
          CO_REQUIRE(polled);
          if (!*polled) break;
          if (auto* n = std::get_if<Notice>(&**polled)) seen.push_back(n->record.message());
        }
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace sqlwire::testing

namespace sqlwire::testing {
namespace {

// Every record at every level, as "target message".
class LineSink final : public platform::base::log::Sink {
 public:
  // No level is filtered out, so a password in the most detailed record would be caught too.
  bool enabled(platform::base::log::Level, std::string_view) const noexcept override { return true; }
  void log(platform::base::log::Level, std::string_view target, std::string message) override {
    // There is no lock here, so records must come from one thread at a time.
    lines.push_back(std::string(target) + " " + message);
  }
  std::vector<std::string> lines;
};

// Logs in with a cleartext password, where the secret itself is sent, then runs one query, so that
// records from both phases are searched.
TEST(SqlwireStartup, PasswordNeverReachesTheLog) {
  auto sink = std::make_shared<LineSink>();
  platform::base::log::install_sink(sink);
  // Remains valid after the sink is replaced below, because the local shared_ptr still owns the
  // object.
  const std::vector<std::string>& lines = sink->lines;
  run_pair(
      [](std::shared_ptr<FakeServer> server) -> asio::awaitable<void> {
        co_await server->read_startup();
        {
          const std::string bytes = auth(3);
          co_await server->write(bytes);
        }
        co_await server->read();
        co_await server->write(startup_ok());
        co_await server->read_request();
        {
          const std::string bytes = command_complete("SELECT 0") + ready('I');
          co_await server->write(bytes);
        }
        co_await server->read();
      },
      [](std::unique_ptr<ByteStream> stream) -> asio::awaitable<void> {
        Config config = test_config();
        config.password("hunter2-secret");
        auto r = co_await detail::connect_raw(config, std::move(stream), tls::NoTls{});
        CO_REQUIRE(r);
        auto connection = std::make_shared<Connection>(std::move(r->second));
        // batch_execute gets its answer only while something drives the connection, so the driver
        // must be running before the query is awaited. The shared_ptr keeps the connection alive
        // for the detached coroutine.
        asio::co_spawn(co_await asio::this_coro::executor, drive_until_end(connection), asio::detached);
        const Client client = std::move(r->first);
        auto done = co_await detail::batch_execute(client, "SELECT 0");
        EXPECT_TRUE(done.has_value());
      });
  platform::base::log::install_sink(nullptr);
  // With no records at all the loop below would pass without having checked anything.
  EXPECT_FALSE(lines.empty());
  // Searching for the first part of the password also catches a record that holds it cut short.
  for (const auto& line : lines) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

}  // namespace
}  // namespace sqlwire::testing
