// The connector's retry loop and back-off, the start-up's error mapping and
// format confirmation, and the failures that happen before any server is
// reached.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/timeout.hpp>
#include <platform/base/log.hpp>
#include <sqlwire/error.hpp>

#include "corvabel/dsql/session/connect.hpp"
#include "corvabel/dsql/session/physical.hpp"
#include "corvabel/dsql/transport/connect.hpp"

namespace corvabel::dsql::session {
namespace {

using namespace std::chrono_literals;
namespace log = platform::base::log;

class Captured final : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view) const noexcept override { return level <= log::Level::debug; }
  void log(log::Level level, std::string_view target, std::string message) override {
    std::lock_guard lock(mutex);
    lines.push_back(fmt::format("{} {}: {}", static_cast<int>(level), target, message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

struct SinkScope {
  std::shared_ptr<Captured> sink = std::make_shared<Captured>();
  std::shared_ptr<log::Sink> previous = log::install_sink(sink);
  ~SinkScope() { log::install_sink(previous); }
};

// An ErrorResponse body: severity, SQLSTATE, message.
sqlwire::Error server_error(std::string_view code, std::string_view message) {
  std::string body;
  body += 'S';
  body += "FATAL";
  body += '\0';
  body += 'V';
  body += "FATAL";
  body += '\0';
  body += 'C';
  body += code;
  body += '\0';
  body += 'M';
  body += message;
  body += '\0';
  body += '\0';
  return sqlwire::Error::db(body);
}

TEST(ConnectRetry, BackoffStaysWithinItsCeiling) {
  const ConnectRetryPolicy policy = application_retry_policy();
  struct Case {
    std::uint32_t attempt;
    std::chrono::nanoseconds ceiling;
  };
  for (const Case& c : {Case{0, 250ms}, Case{1, 250ms}, Case{2, 500ms}, Case{5, 4s}, Case{6, 8s}, Case{40, 8s},
                        Case{std::numeric_limits<std::uint32_t>::max(), 8s}}) {
    std::chrono::nanoseconds largest{0};
    for (int i = 0; i < 2000; ++i) {
      const auto pause = policy.jittered_backoff(c.attempt);
      ASSERT_GE(pause.count(), 0) << c.attempt;
      ASSERT_LE(pause, c.ceiling) << c.attempt;
      largest = std::max(largest, pause);
    }
    EXPECT_GT(largest, c.ceiling / 2) << "the pauses should spread over the range, attempt " << c.attempt;
  }
  // A product past the largest duration saturates before the cap applies.
  const ConnectRetryPolicy huge{std::chrono::nanoseconds::max() / 2, 3s, 6};
  EXPECT_LE(huge.jittered_backoff(31), 3s);
}

platform::async::Task<std::expected<int, DsqlError>> failing_attempt(std::shared_ptr<int> calls, DsqlError error) {
  ++*calls;
  co_return std::unexpected(std::move(error));
}

TEST(ConnectRetry, RetriesOnlyTheQuotaFailuresUpToThePolicy) {
  SinkScope logs;
  platform::async::Runtime runtime({.worker_threads = 1});
  const DsqlError count = startup_error(server_error("53300", "too many connections"), {});
  const DsqlError rate = startup_error(server_error("53400", "rate exceeded"), {});
  const DsqlError auth = startup_error(server_error("28P01", "password authentication failed"), {});
  ASSERT_EQ(count.kind(), DsqlError::Kind::Limit);
  EXPECT_EQ(count.limit_kind(), LimitKind::ConnectionCount);
  ASSERT_EQ(rate.kind(), DsqlError::Kind::Limit);
  EXPECT_EQ(rate.limit_kind(), LimitKind::ConnectionRate);
  EXPECT_EQ(auth.kind(), DsqlError::Kind::Authentication);

  struct Case {
    DsqlError error;
    std::uint32_t attempts;
    int expected_calls;
  };
  const std::vector<Case> cases{{count, 6, 6},
                                {rate, 3, 3},
                                {count, 0, 1},
                                {auth, 6, 1},
                                {DsqlError::transport("down"), 6, 1},
                                {DsqlError::tls(TlsFailureKind::Certificate, "bad"), 6, 1}};
  for (const Case& c : cases) {
    auto calls = std::make_shared<int>(0);
    const ConnectRetryPolicy policy{0ns, 0ns, c.attempts};
    const DsqlError error = c.error;
    auto run = connect_with_retry(policy, [calls, error] { return failing_attempt(calls, error); });
    auto result = runtime.block_on(std::move(run));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(*calls, c.expected_calls) << c.error.display();
    EXPECT_EQ(result->error().kind(), c.error.kind());
  }
  std::lock_guard lock(logs.sink->mutex);
  const std::string target = "2 corvabel_dsql::session::connect: ";
  const std::vector<std::string> first_case(logs.sink->lines.begin(), logs.sink->lines.begin() + 6);
  EXPECT_EQ(first_case, (std::vector<std::string>{
                            target + "DSQL connection quota reached (53300); retrying in 0 ms (attempt 1 of 6)",
                            target + "DSQL connection quota reached (53300); retrying in 0 ms (attempt 2 of 6)",
                            target + "DSQL connection quota reached (53300); retrying in 0 ms (attempt 3 of 6)",
                            target + "DSQL connection quota reached (53300); retrying in 0 ms (attempt 4 of 6)",
                            target + "DSQL connection quota reached (53300); retrying in 0 ms (attempt 5 of 6)",
                            target + "DSQL connection quota still reached after 6 attempts",
                        }));
}

TEST(Physical, ConfirmsThePinnedFormats) {
  SinkScope logs;
  using F = decode::SessionFormat;
  struct Case {
    F format;
    std::string error;  // empty: confirmed
  };
  const std::vector<Case> cases{
      {F{"UTC", "ISO, MDY", "iso_8601"}, ""},
      {F{" utc ", "iso, dmy", "ISO_8601"}, ""},
      {F{"UTC", "ISO", std::nullopt}, ""},
      {F{"UTC", "SQL, DMY", "iso_8601"}, "The server reported DateStyle = \"SQL\" after Corvabel set it to ISO."},
      {F{std::nullopt, "Postgres, MDY", "iso_8601"},
       "The server reported DateStyle = \"Postgres\" after Corvabel set it to ISO."},
      {F{"Europe/Paris", "ISO", "iso_8601"},
       "The server reported TimeZone = \"Europe/Paris\" after Corvabel set it to UTC."},
  };
  for (const Case& c : cases) {
    auto confirmed = confirm_pinned_formats(c.format);
    if (c.error.empty()) {
      EXPECT_TRUE(confirmed) << confirmed.error().display();
    } else {
      ASSERT_FALSE(confirmed);
      EXPECT_EQ(confirmed.error().kind(), DsqlError::Kind::Internal);
      EXPECT_EQ(confirmed.error().text(), c.error);
    }
  }
  std::lock_guard lock(logs.sink->mutex);
  EXPECT_EQ(logs.sink->lines,
            (std::vector<std::string>{
                "2 corvabel_dsql::session::physical: The server did not report IntervalStyle; the pinned value is "
                "unconfirmed.",
                "2 corvabel_dsql::session::physical: The server did not report TimeZone; the pinned value is "
                "unconfirmed."}));
}

TEST(Physical, StartupAndStatementErrors) {
  EXPECT_EQ(startup_error(sqlwire::Error::closed(), {}).text(), "Connection startup failed: connection closed");
  const DbError record = db_error_from_driver(*server_error("28P01", "bad token").as_db_error(), {});
  EXPECT_EQ(record.code, "28P01");
  EXPECT_EQ(record.message, "bad token");
  const DsqlError auth = startup_error(server_error("28P01", "bad token"), {});
  ASSERT_NE(auth.db_error(), nullptr);
  EXPECT_EQ(auth.db_error()->code, "28P01");
}

TEST(Connector, MissingSdkCredentialsFailBeforeAnyNetwork) {
  platform::async::Runtime runtime({.worker_threads = 1});
  ConnectParams params;
  params.identity = *ClusterIdentity::parse("arn:aws:dsql:us-east-1:123456789012:cluster/abc");
  params.route.dial_host = "host.invalid";  // never resolved
  params.route.tls_server_name = "host.invalid";
  params.route.token_host = "abc.dsql.us-east-1.on.aws";
  params.user = "admin";
  params.credentials = SdkCredentials{};
  auto open = DsqlConnector::single_attempt(std::move(params)).open();
  auto result = runtime.block_on(std::move(open));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), DsqlError::Kind::Credentials);
  EXPECT_EQ(result->error().text(), "No AWS credentials are configured for this profile.");
}

// A listener that accepts TCP (through the backlog) and never answers.
struct SilentListener {
  int fd = -1;
  std::uint16_t port = 0;
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd); }
};

platform::async::Task<std::expected<PgConnectionPtr, DsqlError>> start_on_silent(std::uint16_t port,
                                                                                 std::chrono::nanoseconds limit) {
  asio::ip::tcp::socket socket(platform::async::current_runtime().io_context());
  std::error_code ec;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) co_return std::unexpected(DsqlError::internal(ec.message()));
  StartupParams params;
  params.user = "u";
  params.application_name = "Corvabel";
  params.startup_limit = limit;
  auto start = start_physical(sqlwire::make_stream(std::move(socket)), params);
  co_return co_await std::move(start);
}

TEST(Physical, StartupTimeLimitNamesWholeSeconds) {
  SilentListener silent;
  platform::async::Runtime runtime({.worker_threads = 1});
  auto started = runtime.block_on(start_on_silent(silent.port, 1s));
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().kind(), DsqlError::Kind::Transport);
  EXPECT_EQ(started->error().text(), "Connection startup didn't finish within 1 s.");
}

TEST(Transport, SilentServerHitsTheTlsTimeLimitEitherWay) {
  SilentListener silent;
  platform::async::Runtime runtime({.worker_threads = 1});
  auto setup = transport::build_tls_config(transport::TlsSettings{});
  ASSERT_TRUE(setup);
  for (const auto negotiation :
       {transport::NegotiationOption::Automatic, transport::NegotiationOption::SslRequestOnly}) {
    transport::ResolvedRoute route;
    route.dial_host = "127.0.0.1";
    route.tls_server_name = "localhost";
    route.port = silent.port;
    transport::TransportOptions options = application_transport_options();
    options.tls_timeout = 200ms;
    options.negotiation = negotiation;
    auto result = runtime.block_on(transport::connect_stream(route, *setup, options));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind(), DsqlError::Kind::Transport);
    EXPECT_EQ(result->error().text(), "The TLS handshake with localhost timed out after 0.2 s.");
  }
}

platform::async::Task<bool> abandon_after(std::chrono::milliseconds wait, transport::ResolvedRoute route,
                                          transport::TlsSetup setup, transport::TransportOptions options) {
  auto connecting = transport::connect_stream(std::move(route), std::move(setup), options);
  auto limited = platform::async::timeout(wait, std::move(connecting));
  auto result = co_await std::move(limited);
  co_return !result.has_value();  // true: the time limit dropped the connect
}

TEST(Transport, AbandonedConnectClosesItsSocket) {
  SilentListener silent;
  platform::async::Runtime runtime({.worker_threads = 1});
  auto setup = transport::build_tls_config(transport::TlsSettings{});
  ASSERT_TRUE(setup);
  transport::ResolvedRoute route;
  route.dial_host = "127.0.0.1";
  route.tls_server_name = "localhost";
  route.port = silent.port;
  for (const auto negotiation :
       {transport::NegotiationOption::Automatic, transport::NegotiationOption::SslRequestOnly}) {
    transport::TransportOptions options = application_transport_options();  // 20 s for TLS
    options.negotiation = negotiation;
    auto abandoned = runtime.block_on(abandon_after(150ms, route, *setup, options));
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE(*abandoned);
    // The server side of the abandoned connection sees its end at once, long
    // before the TLS limit.
    const int peer = accept(silent.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    timeval wait{5, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    ssize_t got = 0;
    do {
      got = recv(peer, buffer, sizeof buffer, 0);  // the ClientHello or SSLRequest, then the end
    } while (got > 0);
    EXPECT_EQ(got, 0) << "the client's socket stayed open";
    close(peer);
  }
}

// Answers every connection's first bytes with one byte, then closes it.
struct AnsweringServer {
  SilentListener listener;
  std::thread thread;
  AnsweringServer(char answer, int connections) {
    thread = std::thread([this, answer, connections] {
      for (int i = 0; i < connections; ++i) {
        const int peer = accept(listener.fd, nullptr, nullptr);
        if (peer < 0) return;
        char buffer[8];
        (void)recv(peer, buffer, sizeof buffer, MSG_WAITALL);
        (void)send(peer, &answer, 1, MSG_NOSIGNAL);
        close(peer);
      }
    });
  }
  ~AnsweringServer() { thread.join(); }
};

TEST(Transport, SslRequestAnswersOtherThanS) {
  platform::async::Runtime runtime({.worker_threads = 1});
  auto setup = transport::build_tls_config(transport::TlsSettings{});
  ASSERT_TRUE(setup);
  struct Case {
    char answer;
    transport::NegotiationOption negotiation;
    int connections;
    std::string message;
  };
  const std::string refused =
      "TLS negotiation (SSLRequest) with localhost failed: the server refused TLS (it answered N), and DSQL requires "
      "TLS";
  const std::vector<Case> cases{
      {'N', transport::NegotiationOption::SslRequestOnly, 1, refused},
      {'E', transport::NegotiationOption::SslRequestOnly, 1,
       "TLS negotiation (SSLRequest) with localhost failed: unexpected answer 0x45 to SSLRequest"},
      // The direct handshake reads the N as a broken record: a protocol
      // failure, so SSLRequest is tried on a new connection.
      {'N', transport::NegotiationOption::Automatic, 2,
       refused + ". (Before that, direct TLS was tried and this server does not offer it (The TLS handshake with "
                 "localhost failed: "},
  };
  for (const Case& c : cases) {
    AnsweringServer server(c.answer, c.connections);
    transport::ResolvedRoute route;
    route.dial_host = "127.0.0.1";
    route.tls_server_name = "localhost";
    route.port = server.listener.port;
    transport::TransportOptions options = application_transport_options();
    options.negotiation = c.negotiation;
    auto result = runtime.block_on(transport::connect_stream(route, *setup, options));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind(), DsqlError::Kind::Tls);
    EXPECT_EQ(result->error().tls_kind(), TlsFailureKind::Protocol);
    EXPECT_TRUE(result->error().text().starts_with(c.message)) << result->error().text();
  }
}

TEST(Transport, EveryAddressRefusedIsListed) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);
  close(fd);  // nothing listens there now

  platform::async::Runtime runtime({.worker_threads = 1});
  auto setup = transport::build_tls_config(transport::TlsSettings{});
  ASSERT_TRUE(setup);
  transport::ResolvedRoute route;
  route.dial_host = "127.0.0.1";
  route.tls_server_name = "localhost";
  route.port = port;
  auto result = runtime.block_on(transport::connect_stream(route, *setup, application_transport_options()));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().text(),
            fmt::format("Could not connect to 127.0.0.1:{0}: 127.0.0.1:{0}: Connection refused", port));

  route.dial_host = "name.invalid";
  auto unresolved = runtime.block_on(transport::connect_stream(route, *setup, application_transport_options()));
  ASSERT_TRUE(unresolved);
  ASSERT_FALSE(*unresolved);
  EXPECT_TRUE(unresolved->error().text().starts_with("Could not resolve name.invalid: ")) << unresolved->error().text();
}

}  // namespace
}  // namespace corvabel::dsql::session
