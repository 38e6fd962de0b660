// dsql-probe connect: opens one connection through the engine's connector
// and reports how it was made.
//
//   dsql-probe connect --arn ARN --user USER [--endpoint HOST] [--port N]
//       [--network JSON] [--tls verifyFull|require]
//       [--trust system|systemAndCustomCa|customCaOnly] [--ca FILE]
//       [--negotiation automatic|direct|sslRequest] [--at EPOCH]
//       [--attempts N] [--base-ms MS] [--connect-timeout S] [--tls-timeout S]
//       [--pin-formats]
//
// Credentials come from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
// AWS_SESSION_TOKEN. --port overrides 5432 (tests only). Prints
// {"negotiation","tlsVersion","alpn","directFailure","tlsLevel","attempts",
// "sessionFormat"} or {"error":{"kind","tlsFailure","message","guidance"},"attempts"}
// (exit 1). Log lines from debug up go to standard error as
// "LEVEL target: message".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <corvabel/protocol/dsql/connection.hpp>
#include <corvabel/protocol/dsql/error_kind.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>
#include <platform/base/log.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/dsql/auth.hpp"
#include "corvabel/dsql/session/connect.hpp"
#include "corvabel/dsql/transport/route.hpp"
#include "corvabel/dsql/transport/tls.hpp"
#include "dsql_probe_connect.hpp"

namespace corvabel::dsql::probe {

namespace probe_connect {

namespace json = platform::json;
namespace log = platform::base::log;
using protocol::dsql::DsqlTlsLevel;
using protocol::dsql::DsqlTrustMode;

// Installed by run_connect only, so `connect` writes log lines to standard error while standard
// output carries just the JSON answer.
class StderrSink final : public log::Sink {
 public:
  // The target is ignored: a level passes when it compares at or before debug in the enum's order.
  bool enabled(log::Level level, std::string_view) const noexcept override { return level <= log::Level::debug; }
  void log(log::Level level, std::string_view target, std::string message) override {
    std::string_view name = "DEBUG";
    if (level == log::Level::error) name = "ERROR";
    if (level == log::Level::warn) name = "WARN";
    if (level == log::Level::info) name = "INFO";
    // The runtime has two worker threads that may log at once; the lock keeps the pieces of one
    // line together on standard error.
    const std::lock_guard lock(mutex_);
    std::cerr << name << " " << target << ": " << message << "\n";
  }

 private:
  std::mutex mutex_;
};

// Returns 2 so a caller can print and leave in one statement. Code 2 goes with a plain message on
// standard error, code 1 with an error object on standard output.
int connect_fail(const std::string& text) {
  std::cerr << text << "\n";
  return 2;
}

// An empty variable counts as unset, so an empty AWS_SESSION_TOKEN gives credentials without a
// token.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Fractions are accepted and rounded to the nearest millisecond rather than cut off: "0.25" gives
// 250 ms and "0.0126" gives 13 ms.
std::chrono::milliseconds seconds_arg(const std::string& text) {
  return std::chrono::round<std::chrono::milliseconds>(std::chrono::duration<double>(std::stod(text)));
}

struct Outcome {
  std::string json;
  bool ok = false;
};

// Runs the retry loop itself, around the connector's inner open() and with the connector's own
// policy, because that is where the attempts can be counted. The connector is taken by value, so
// it lives in the coroutine frame across the wait.
platform::async::Task<Outcome> connect_and_report(session::RetryingConnector<session::DsqlConnector> connector) {
  auto attempts = std::make_shared<std::uint32_t>(0);
  const session::DsqlConnector inner = connector.inner();
  // The counter is shared, so copies of this lambda add to the same number and it can still be
  // read after the loop ends. It goes up before open() runs, so failed attempts count too: a
  // success on the third try reports 3.
  auto counted = session::connect_with_retry(connector.policy(), [attempts, inner] {
    ++*attempts;
    return inner.open();
  });
  auto opened = co_await std::move(counted);
  Outcome out;
  json::Writer w(out.json);
  if (!opened) {
    const DsqlError& error = opened.error();
    w.begin_object().key("error").begin_object();
    w.member("kind", error.protocol_kind());
    w.key("tlsFailure");
    // tls_kind() is read only for an error of kind Tls; for other kinds the key stays in the
    // output as null.
    if (error.kind() == DsqlError::Kind::Tls)
      w.string(debug_name(error.tls_kind()));
    else
      w.null();
    w.member("message", error.display())
        .member("guidance", error.guidance(GuidanceContext{std::nullopt, std::nullopt}))
        .end_object();
    w.member("attempts", static_cast<unsigned>(*attempts)).end_object();
    co_return out;
  }
  // The reference points into `opened`, which stays alive in the coroutine frame until the answer
  // is written.
  const transport::ConnectReport& report = opened->report;
  const decode::SessionFormat format = opened->connection->session_format();
  w.begin_object()
      .member("negotiation", report.negotiation == transport::TlsNegotiation::Direct ? "direct" : "sslRequest")
      .member("tlsVersion", report.tls_version)
      .member("alpn", report.alpn);
  w.key("directFailure");
  // This is the success branch, so a direct failure here is extra information about a connection
  // that was made; it leaves `ok` and the exit code alone.
  if (report.direct_failure) {
    w.begin_object()
        .member("kind", debug_name(report.direct_failure->second))
        .member("message", report.direct_failure->first)
        .end_object();
  } else {
    w.null();
  }
  w.member("tlsLevel", report.tls_level).member("attempts", static_cast<unsigned>(*attempts));
  w.key("sessionFormat")
      .begin_object()
      .member("timeZone", format.timezone)
      .member("dateStyle", format.datestyle)
      .member("intervalStyle", format.intervalstyle)
      .end_object()
      .end_object();
  out.ok = true;
  co_return out;
}

}  // namespace probe_connect

// Settings are layered: the --network JSON or the engine's defaults come first, then single
// options replace them. Checks stop at the first failure, which ends with code 2, or with 1 when
// the TLS setup fails.
std::expected<session::ConnectParams, int> build_connect_params(const ConnectArgs& args, bool pin_formats) {
  using namespace probe_connect;
  // The map's transparent comparator lets a string_view be looked up without building a string.
  // Absent options give nullopt, which leaves the default in place.
  const auto arg = [&](std::string_view key) -> std::optional<std::string> {
    auto it = args.find(key);
    return it == args.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // run_query relies on this check, as it makes none of its own; the dereferences of both options
  // further down depend on it.
  if (!arg("arn") || !arg("user")) return std::unexpected(connect_fail("dsql-probe: --arn and --user are required"));
  auto identity = ClusterIdentity::parse(*arg("arn"));
  if (!identity) return std::unexpected(connect_fail(identity.error().display()));
  protocol::dsql::DsqlClusterNetwork network;
  if (auto text = arg("network")) {
    auto read = json::read_text<protocol::dsql::DsqlClusterNetwork>(*text);
    if (!read) return std::unexpected(connect_fail(read.error().message));
    network = std::move(*read);
  }
  const std::optional<std::string> endpoint = arg("endpoint");
  auto route = transport::resolve_route(*identity, endpoint, network);
  if (!route) return std::unexpected(connect_fail(route.error().display()));
  // Set after the route is resolved, so the option wins over the port the route came with.
  if (auto port = arg("port")) route->port = static_cast<std::uint16_t>(std::stoul(*port));

  transport::TlsSettings tls;
  tls.level = network.tls_level;
  tls.trust = network.trust_mode;
  // Only the exact text "require" selects that level; other given text selects verify_full, and
  // without the option the network's level stays.
  if (auto level = arg("tls")) tls.level = *level == "require" ? DsqlTlsLevel::require : DsqlTlsLevel::verify_full;
  if (auto trust = arg("trust"))
    tls.trust = *trust == "customCaOnly"        ? DsqlTrustMode::custom_ca_only
                : *trust == "systemAndCustomCa" ? DsqlTrustMode::system_and_custom_ca
                                                : DsqlTrustMode::system;
  // Read in binary mode so the bytes reach the TLS setup unchanged.
  if (auto ca = arg("ca")) {
    std::ifstream in(*ca, std::ios::binary);
    if (!in) return std::unexpected(connect_fail("cannot read " + *ca));
    std::ostringstream text;
    text << in.rdbuf();
    tls.ca_bundle = text.str();
  }

  session::ConnectParams params;
  // Built before a connection is tried, so a failure here reports 0 attempts. It is printed in the
  // same JSON shape as a failed connection, hence code 1.
  auto setup = transport::build_tls_config(tls);
  if (!setup) {
    std::string out;
    json::Writer w(out);
    w.begin_object().key("error").begin_object().member("kind", setup.error().protocol_kind()).key("tlsFailure").null();
    w.member("message", setup.error().display()).end_object().member("attempts", 0U).end_object();
    std::cout << out << "\n";
    return std::unexpected(1);
  }
  params.tls = std::move(*setup);
  // Moved only now because resolve_route above still needed the identity.
  params.identity = std::move(*identity);
  params.route = std::move(*route);
  params.user = *arg("user");
  params.transport = session::application_transport_options();
  // Three cases differ: no option keeps the application's own choice, a known word forces one way,
  // and other text selects Automatic.
  if (auto negotiation = arg("negotiation"))
    params.transport.negotiation = *negotiation == "direct"       ? transport::NegotiationOption::DirectOnly
                                   : *negotiation == "sslRequest" ? transport::NegotiationOption::SslRequestOnly
                                                                  : transport::NegotiationOption::Automatic;
  if (auto s = arg("connect-timeout")) params.transport.connect_timeout = seconds_arg(*s);
  if (auto s = arg("tls-timeout")) params.transport.tls_timeout = seconds_arg(*s);
  // Starts from the application's policy, so --attempts and --base-ms each change one field and
  // leave the rest.
  params.retry = session::application_retry_policy();
  if (auto n = arg("attempts")) params.retry.attempts = static_cast<std::uint32_t>(std::stoul(*n));
  if (auto ms = arg("base-ms")) params.retry.base = std::chrono::milliseconds(std::stoll(*ms));
  params.pin_formats = pin_formats;

  const auto key = env_value("AWS_ACCESS_KEY_ID");
  const auto secret = env_value("AWS_SECRET_ACCESS_KEY");
  if (!key || !secret) return std::unexpected(connect_fail("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set"));
  session::ProviderCredentials credentials;
  credentials.provider = std::make_shared<platform::aws::StaticCredentialsProvider>(
      platform::aws::Credentials(*key, *secret, env_value("AWS_SESSION_TOKEN")));
  // Replaces the credentials' time source with a fixed instant, counted in seconds from the Unix
  // epoch; repeated calls return the same time, so it does not move on during retries.
  if (auto at = arg("at")) {
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(*at)));
    credentials.time_source = [when] { return when; };
  }
  params.credentials = std::move(credentials);
  return params;
}

int run_connect(int argc, char** argv) {
  using namespace probe_connect;
  ConnectArgs args;
  bool pin_formats = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view name = argv[i];
    // Tested before the general case because this flag takes no value; otherwise the next argument
    // would be swallowed as one.
    if (name == "--pin-formats") {
      pin_formats = true;
      continue;
    }
    if (!name.starts_with("--") || i + 1 >= argc)
      return connect_fail("dsql-probe connect: bad argument " + std::string(name));
    // Stored without the leading dashes, the form build_connect_params looks up. A repeated option
    // keeps its last value.
    args[std::string(name.substr(2))] = argv[++i];
  }
  const auto arg = [&](std::string_view key) -> std::optional<std::string> {
    auto it = args.find(key);
    return it == args.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  if (!arg("arn") || !arg("user")) return connect_fail("dsql-probe connect: --arn and --user are required");
  // Installed before the parameters are built, so log lines from that step are shown as well.
  log::install_sink(std::make_shared<StderrSink>());
  auto built = build_connect_params(args, pin_formats);
  if (!built) return built.error();
  session::ConnectParams params = std::move(*built);

  Outcome outcome;
  {
    // The runtime lives only in this block: it is destroyed before the answer is printed and
    // before the log sink is removed.
    platform::async::Runtime runtime({.worker_threads = 2});
    auto run = connect_and_report(session::make_connector(std::move(params)));
    auto result = runtime.block_on(std::move(run));
    // A failure of block_on itself gives no Outcome to print; a connection that could not be
    // opened arrives as an Outcome with `ok` false instead.
    if (!result) return connect_fail(result.error().message());
    outcome = std::move(*result);
  }
  std::cout << outcome.json << "\n";
  log::install_sink(nullptr);
  return outcome.ok ? 0 : 1;
}

}  // namespace corvabel::dsql::probe
