/*
 * Connects DSQL sessions to the running application. A connect reads the saved connection from the
 * local database, checks its CA bundle, gets an AWS configuration and a TLS setup from two caches,
 * and then dials with retries, each attempt under its own call record. Connectors and the
 * environment share one Shared, which reaches the application through a weak handle, so their
 * methods lock it first and have an answer ready for when it is gone. Registration creates one
 * manager per application and subscribes it to credential changes; shutdown takes effect once, and
 * not before registration.
 */
#include "corvabel_lib/service/dsql_session_manager/desktop.hpp"

#include <atomic>
#include <charconv>

#include <corvabel/app/paths.hpp>
#include <corvabel/app/test_endpoints.hpp>
#include <corvabel/aws_auth/shared_config.hpp>
#include <corvabel/aws_tracing/redaction.hpp>
#include <corvabel/dsql/transport/route.hpp>
#include <corvabel/dsql/transport/tls.hpp>
#include <corvabel/sql_results/store/result_store.hpp>
#include <platform/async/runtime.hpp>
#include <platform/base/file.hpp>
#include <platform/base/hash.hpp>
#include <platform/base/log.hpp>

#include "corvabel_lib/host/credentials.hpp"
#include "corvabel_lib/host/events.hpp"
#include "corvabel_lib/service/dsql_service.hpp"
#include "corvabel_lib/service/logging.hpp"

namespace corvabel_lib::service::dsql_session_manager::desktop {
namespace {

namespace log = platform::base::log;
namespace dsql = corvabel::dsql;
namespace proto = corvabel::protocol::dsql;
using dsql::DsqlError;
using dsql::PhysicalConnectionPtr;

// The first two limits are given to the writer of the result store, the third to the pruning at
// startup. 8'388'608 bytes are 8 MiB, and 86'400 seconds are 24 hours.
constexpr std::uint64_t kResultMaxRows = 5000;
constexpr std::uint64_t kResultMaxBytes = 8'388'608;
constexpr std::chrono::seconds kResultMaxAge{86'400};

// Empty once the application has gone. Callers must test the result before using it, because a
// connector or environment can outlive the application.
std::optional<host::AppHandle> app_of(const Shared& shared) { return shared.app.lock(); }

std::string_view route_kind_name(proto::DsqlRouteKind kind) {
  switch (kind) {
    case proto::DsqlRouteKind::public_endpoint:
      return "public";
    case proto::DsqlRouteKind::private_link_private_dns:
      return "privateLinkPrivateDns";
    case proto::DsqlRouteKind::private_link_no_private_dns:
      return "privateLinkNoPrivateDns";
  }
  // The switch has no default label, so a value that no case names ends up here and is reported as
  // public.
  return "public";
}

// Stands in when no network settings are stored for a cluster. The ARN is the one field set; the
// rest keep the defaults of their type.
proto::DsqlClusterNetwork default_network(std::string cluster_arn) {
  proto::DsqlClusterNetwork network;
  network.cluster_arn = std::move(cluster_arn);
  return network;
}

// One attempt with its call record. An attempt its caller abandons closes
// its record as cancelled (the guard), so no "Connect" stays running.
platform::async::Task<dsql::session::OpenResult> attempt(host::AppHandle app, dsql::session::DsqlConnector connector,
                                                         aws_call_ledger::AwsCallContext context,
                                                         aws_call_ledger::AwsErrorContext error_context) {
  // A record that could not be started doesn't stop the attempt: the guard is then empty and the
  // connection is made unrecorded.
  auto started = aws_call_ledger::start_aws_call(app, std::move(context));
  aws_call_ledger::CancelUnfinishedCall guard(app, started ? std::optional(std::move(*started)) : std::nullopt);
  auto opening = connector.open();
  auto opened = co_await std::move(opening);
  // Taking the call empties the guard, so its destructor has nothing left to cancel, and the call
  // is closed exactly once, as finished or as failed.
  if (auto run = guard.take()) {
    if (opened) {
      (void)aws_call_ledger::finish_aws_call(app, std::move(*run), connect_result_summary(opened->report));
    } else {
      // The converted error goes into the record alone. The caller gets the original result back,
      // so the retry logic judges the DsqlError itself.
      auto error = dsql::to_aws_error(opened.error(), "Connect", error_context.profile, error_context.region,
                                      error_context.resource);
      (void)aws_call_ledger::fail_aws_call(app, std::move(*run), std::move(error));
    }
  }
  co_return opened;
}

// Makes a fresh attempt on each call. Its members are copied into the coroutine rather than moved,
// so the factory can be called again for a retry and every attempt starts from the same connector
// and context.
struct AttemptFactory {
  host::AppHandle app;
  dsql::session::DsqlConnector connector;
  aws_call_ledger::AwsCallContext context;
  aws_call_ledger::AwsErrorContext error_context;
  platform::async::Task<dsql::session::OpenResult> operator()() const {
    return attempt(app, connector, context, error_context);
  }
};

// The digest an imported bundle is named by, in the lower case its file name
// and the hash of its bytes use.
std::string custom_ca_digest(std::string_view sha256) {
  std::string digest(sha256);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char may hold. A stored "AB12" becomes "ab12".
  for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return digest;
}

}  // namespace

// Returns the cached configuration for a profile and region, or builds and stores one. The strings
// are taken by value so that they stay valid in the coroutine while it is suspended.
platform::async::Task<platform::aws::ClientConfig> SdkConfigCache::get(std::string profile, std::string region) {
  {
    std::lock_guard guard(mutex_);
    if (auto found = entries_.find({profile, region}); found != entries_.end()) co_return found->second;
  }
  // Built with the mutex released, since a lock must not be held across a suspension. Two callers
  // that miss together therefore both build, and the later one's result stays in the map.
  auto building = corvabel::aws_auth::config_with_mfa_cache(profile, region);
  platform::aws::ClientConfig config = co_await std::move(building);
  {
    std::lock_guard guard(mutex_);
    entries_.insert_or_assign({profile, region}, config);
  }
  co_return config;
}

// Puts a ready configuration in place, replacing one already held for the same pair, so that get
// returns it without building.
void SdkConfigCache::insert(const std::string& profile, const std::string& region, platform::aws::ClientConfig config) {
  std::lock_guard guard(mutex_);
  entries_.insert_or_assign({profile, region}, std::move(config));
}

// Matches on the profile half of the key, so every region of that profile goes. A change to "dev"
// drops dev/us-east-1 and dev/us-west-2 but keeps prod/us-east-1; all_profiles empties the map.
void SdkConfigCache::invalidate(const credentials::ProfileCredentialsChanged& change) {
  std::lock_guard guard(mutex_);
  std::erase_if(entries_,
                [&](const auto& entry) { return change.all_profiles || entry.first.first == change.profile_name; });
}

// Reuses a TLS setup for the same trust mode, level and CA digest. The bundle's bytes are not part
// of the key, so the caller must pass a digest that truly belongs to the bytes in settings;
// otherwise a setup built from another bundle could be returned.
std::expected<dsql::transport::TlsSetup, DsqlError> TlsConfigCache::get(const dsql::transport::TlsSettings& settings,
                                                                        std::string_view ca_digest) {
  std::tuple<int, int, std::string> key{static_cast<int>(settings.trust), static_cast<int>(settings.level),
                                        std::string(ca_digest)};
  {
    std::lock_guard guard(mutex_);
    if (auto found = entries_.find(key); found != entries_.end()) return found->second;
  }
  // Building happens outside the lock. A failure is returned and not stored, so the next call with
  // the same settings tries again.
  auto built = dsql::transport::build_tls_config(settings);
  if (!built) return std::unexpected(std::move(built.error()));
  std::lock_guard guard(mutex_);
  // A full cache is emptied as a whole instead of dropping a single entry. This bounds its size,
  // and the price is that setups still in use elsewhere are built again when next asked for.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_.insert_or_assign(std::move(key), *built);
  return built;
}

std::size_t TlsConfigCache::size() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

std::size_t SdkConfigCache::size() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

// Loads all that a connect needs from the database within one with_db call. The two failures stay
// apart: a database error keeps its own text, while a connection row that is no longer there
// becomes kConnectionDeleted.
std::expected<ConnectTarget, std::string> connect_target(const host::AppHandle& app, std::string_view connection_id) {
  namespace store = corvabel::local_store;
  auto target = dsql_service::with_db(
      app, [&](store::DsqlRepository& repository) -> store::DsqlResult<std::optional<ConnectTarget>> {
        auto connection = repository.connection(connection_id);
        if (!connection) return std::unexpected(std::move(connection.error()));
        if (!*connection) return std::optional<ConnectTarget>();
        // The cluster is looked up by profile and ARN, the network settings by ARN alone, so
        // connections of different profiles to one cluster share those settings. Either may be
        // absent without making the lookup fail.
        auto cluster = repository.cluster_by_arn((*connection)->profile_name, (*connection)->cluster_arn);
        if (!cluster) return std::unexpected(std::move(cluster.error()));
        auto network = repository.network_for((*connection)->cluster_arn);
        if (!network) return std::unexpected(std::move(network.error()));
        // The connection row is moved last, because both lookups above still read its fields.
        return std::optional(ConnectTarget{std::move(**connection), std::move(*cluster), std::move(*network)});
      });
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target) return std::unexpected(std::string(kConnectionDeleted));
  return std::move(**target);
}

// Gives the bytes of the imported bundle, or an empty optional for system trust. Any other trust
// mode must produce a bundle or an error, so a missing or damaged one never turns into system
// trust unnoticed.
std::expected<std::optional<std::string>, DsqlError> read_custom_ca(const std::filesystem::path& data_dir,
                                                                    const proto::DsqlClusterNetwork& network) {
  if (network.trust_mode == proto::DsqlTrustMode::system) return std::optional<std::string>();
  if (!network.custom_ca_sha256)
    return std::unexpected(DsqlError::config("Import a CA bundle to use custom CA trust."));
  // The path helper can refuse the stored digest, in which case no file is read.
  auto path = corvabel::app::paths::dsql_ca_path(data_dir, *network.custom_ca_sha256);
  if (!path) return std::unexpected(DsqlError::config("Invalid CA bundle reference."));
  auto bytes = platform::base::read_file(*path);
  if (!bytes) {
    return std::unexpected(DsqlError::config("The imported CA bundle could not be read: " + bytes.error().message));
  }
  // The file is named by the digest of what was imported; a file whose bytes
  // no longer match was changed or replaced since and is not trusted.
  if (platform::base::sha256_hex(*bytes) != custom_ca_digest(*network.custom_ca_sha256)) {
    return std::unexpected(DsqlError::config(
        "The imported CA bundle could not be read: its contents no longer match the imported bundle"));
  }
  return std::optional(std::move(*bytes));
}

// Describes a connect for the call ledger. Sessions and the connection test both build their
// records here, so the two look alike. The summary holds just the kind of route, TLS level and
// role, and passes through redaction before it is attached.
aws_call_ledger::AwsCallContext connect_call_context(const proto::DsqlConnection& connection,
                                                     const dsql::ClusterIdentity& identity,
                                                     const dsql::transport::ResolvedRoute& route,
                                                     const proto::DsqlClusterNetwork& network,
                                                     const aws_call_ledger::AwsCallScope& scope) {
  platform::json::Object summary{
      {"route", route_kind_name(route.kind)},
      {"tlsLevel", network.tls_level == proto::DsqlTlsLevel::require ? "require" : "verifyFull"},
      {"role", connection.role},
  };
  return aws_call_ledger::AwsCallContext("Connect", aws_call_ledger::AwsService::dsql)
      .with_scope(scope)
      .with_profile(connection.profile_name)
      .with_region(identity.region)
      .with_resource(identity.arn)
      .with_request_summary(corvabel::aws_tracing::redact_sensitive_json(platform::json::Value(std::move(summary))));
}

// The success half of a call record, the counterpart of the request summary above. An unknown TLS
// version is written as null rather than left out.
platform::json::Value connect_result_summary(const dsql::transport::ConnectReport& report) {
  return platform::json::Object{
      {"outcome", "connected"},
      {"negotiation", report.negotiation == dsql::transport::TlsNegotiation::SslRequest ? "sslRequest" : "direct"},
      {"tlsVersion", report.tls_version ? platform::json::Value(*report.tls_version) : platform::json::Value()},
      {"tcpMs", static_cast<unsigned long long>(report.resolve_ms + report.tcp_ms)},
      {"tlsMs", static_cast<unsigned long long>(report.tls_ms)},
  };
}

// Sends the dial to a test address when one is configured and otherwise leaves the route alone.
// Just dial_host and port change, so token_host and the other fields remain those of the real
// cluster.
void apply_test_dial_override(dsql::transport::ResolvedRoute& route) {
  auto address = corvabel::app::test_endpoint(kTestConnectEndpoint);
  if (!address) return;
  // The loaded table holds only http(s) addresses on a loopback host.
  std::string_view rest = *address;
  rest.remove_prefix(rest.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = rest;
  std::uint16_t port = dsql::transport::kDsqlPort;
  // Searches from the end because an IPv6 address has colons of its own. "[::1]:6543" splits into
  // "[::1]" and 6543, while "[::1]" ends with a bracket, so its last colon isn't taken for a port
  // separator and kDsqlPort stays.
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos && !rest.ends_with("]")) {
    host = rest.substr(0, colon);
    const std::string_view digits = rest.substr(colon + 1);
    // The result needs no check for the default to hold: from_chars leaves port unchanged when
    // there are no digits or the number doesn't fit 16 bits.
    std::from_chars(digits.data(), digits.data() + digits.size(), port);
  }
  // The brackets belong to the URL notation and are not part of the address to dial.
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  route.dial_host = std::string(host);
  route.port = port;
}

// A tab marks the calls as belonging to a session the user has open; without one they are grouped
// under the metadata flow.
aws_call_ledger::AwsCallScope connector_scope(const std::optional<std::string>& tab_id) {
  aws_call_ledger::AwsCallScope scope;
  scope.flow_id = tab_id ? "dsql-session" : "dsql-metadata";
  scope.tab_id = tab_id;
  return scope;
}

// Opens one physical connection. The connection record, network settings and CA file are read anew
// each time, so edits take effect at the next connect; the SDK configuration and TLS setup may
// come from the shared caches.
platform::async::Task<std::expected<PhysicalConnectionPtr, DsqlError>> DesktopConnector::connect() {
  std::optional<host::AppHandle> app = app_of(*shared_);
  if (!app) co_return std::unexpected(DsqlError::session_closed("Failed to get database state"));
  auto target = connect_target(*app, connection_id_);
  // A lookup failure is plain text, so it is wrapped as a closed session here. Later failures
  // already are DsqlErrors and pass on with their own kind.
  if (!target) co_return std::unexpected(DsqlError::session_closed(std::move(target.error())));
  auto identity = dsql::ClusterIdentity::parse(target->connection.cluster_arn);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  proto::DsqlClusterNetwork network = target->network ? *target->network : default_network(identity->arn);
  // Done before the SDK configuration is requested, so an unusable bundle ends the connect without
  // waiting for the profile.
  auto ca = read_custom_ca(shared_->data_dir, network);
  if (!ca) co_return std::unexpected(std::move(ca.error()));
  std::optional<std::string> endpoint;
  if (target->cluster && target->cluster->endpoint) endpoint = target->cluster->endpoint;

  auto configuring = shared_->sdk_configs.get(target->connection.profile_name, identity->region);
  platform::aws::ClientConfig config = co_await std::move(configuring);

  // A view into the endpoint string above, which therefore has to live until the route is
  // resolved.
  std::optional<std::string_view> endpoint_view;
  if (endpoint) endpoint_view = *endpoint;
  auto route = dsql::transport::resolve_route(*identity, endpoint_view, network);
  if (!route) co_return std::unexpected(std::move(route.error()));
  // Must come before the route is moved into the connect parameters, or the attempts would dial
  // the original address.
  apply_test_dial_override(*route);
  // The bundle's bytes matched this digest in read_custom_ca just now.
  std::string ca_digest;
  // Left unset with system trust, for which read_custom_ca returns no bundle.
  if (*ca && network.custom_ca_sha256) ca_digest = custom_ca_digest(*network.custom_ca_sha256);
  dsql::transport::TlsSettings tls_settings{std::move(*ca), network.tls_level, network.trust_mode};
  auto tls = shared_->tls_configs.get(tls_settings, ca_digest);
  if (!tls) co_return std::unexpected(std::move(tls.error()));

  // Built while the route is still whole; it is moved into the parameters below.
  auto context = connect_call_context(target->connection, *identity, *route, network, scope_);
  aws_call_ledger::AwsErrorContext error_context;
  error_context.profile = target->connection.profile_name;
  error_context.region = identity->region;
  error_context.resource = identity->arn;

  dsql::session::ConnectParams params{*identity,
                                      std::move(*route),
                                      target->connection.role,
                                      "Corvabel",
                                      dsql::session::SdkCredentials{std::move(config)},
                                      dsql::session::application_transport_options(),
                                      dsql::session::application_retry_policy(),
                                      std::move(*tls)};
  // Copied out first, because params is moved into the connector on the next line.
  const dsql::session::ConnectRetryPolicy policy = params.retry;
  // The connector itself tries once and the repeating is left to connect_with_retry, so that every
  // try passes through attempt and gets a call record of its own.
  AttemptFactory factory{*app, dsql::session::DsqlConnector::single_attempt(std::move(params)), std::move(context),
                         std::move(error_context)};
  auto attempts = dsql::session::connect_with_retry(policy, std::move(factory));
  auto opened = co_await std::move(attempts);
  // Credentials that could not be resolved are the connection's profile's.
  if (!opened) co_return std::unexpected(std::move(opened.error()).with_profile(target->connection.profile_name));
  // The report isn't passed on; attempt has already written it to the call record.
  co_return PhysicalConnectionPtr(std::move(opened->connection));
}

// An error means that the application or its database failed; an empty optional means that the
// lookup worked but the connection doesn't exist.
std::expected<std::optional<DsqlConnection>, std::string> DesktopDsqlEnvironment::connection(
    std::string_view connection_id) {
  auto app = app_of(*shared_);
  if (!app) return std::unexpected(std::string(corvabel::local_store::kDatabaseStateMissing));
  return dsql_service::with_db(
      *app, [&](corvabel::local_store::DsqlRepository& repository) { return repository.connection(connection_id); });
}

// Doesn't touch the database. The connector keeps the connection's id and reads the record when it
// connects, so it sees later edits.
corvabel::dsql::ConnectorPtr DesktopDsqlEnvironment::connector(const DsqlConnection& connection,
                                                               std::optional<std::string> tab_id) {
  return std::make_shared<DesktopConnector>(connection.id, connector_scope(tab_id), shared_);
}

// Best effort: a failed write is logged and must not disturb the session. The application state is
// refreshed after a successful write only, since otherwise there is nothing new to show.
void DesktopDsqlEnvironment::touch_connection(std::string_view connection_id, std::string_view at) {
  auto app = app_of(*shared_);
  if (!app) return;
  auto touched = dsql_service::with_db(*app, [&](corvabel::local_store::DsqlRepository& repository) {
    return repository.touch_connection(connection_id, at);
  });
  if (!touched) {
    log::warn(kDesktopLogTarget, "Recording the DSQL connection's last use failed: {}", touched.error());
    return;
  }
  // The refresh waits for the state's edit lock, so it runs as its own task
  // rather than holding up the status forwarder that called in here.
  struct Refresh {
    // A static function taking the handle by value keeps it in the coroutine's own frame. Captures
    // of a lambda would be destroyed when touch_connection returns, while the task may still be
    // running.
    static platform::async::Task<void> run(host::AppHandle app) {
      auto refreshing = dsql_service::refresh_app_state(app);
      auto refreshed = co_await std::move(refreshing);
      if (!refreshed) log::warn(kDesktopLogTarget, "Refreshing DSQL connections failed: {}", refreshed.error());
    }
  };
  // Nobody awaits the detached task, which is why it logs its own failure.
  app->runtime().spawn(Refresh::run(*app)).detach();
}

void DesktopDsqlEnvironment::forget_catalog(std::string_view connection_id) {
  auto app = app_of(*shared_);
  if (!app) return;
  auto forgotten = dsql_service::with_db(*app, [&](corvabel::local_store::DsqlRepository& repository) {
    return repository.forget_catalog(connection_id);
  });
  if (!forgotten) {
    log::warn(kDesktopLogTarget, "Forgetting the DSQL catalog of an edited connection failed: {}", forgotten.error());
  }
}

// Drops the cached configurations, so the next connect under a changed profile builds a new one.
// TLS setups don't depend on credentials and stay.
void DesktopDsqlEnvironment::credentials_changed(const credentials::ProfileCredentialsChanged& change) {
  shared_->sdk_configs.invalidate(change);
}

// With the application gone there is nobody left to notify, so the update is dropped. A failed
// emit is ignored as well.
void DesktopDsqlEnvironment::emit_session_updated(const DsqlSessionStatus& status) {
  auto app = app_of(*shared_);
  if (!app) return;
  (void)app->emit_payload(host::kDsqlSessionUpdated, proto::DsqlSessionUpdatedPayload{status});
}

// Sends a complete run status. It shares its event name with emit_run_changes, and the flag in the
// payload, false here, is what tells a receiver which of the two it got.
void DesktopDsqlEnvironment::emit_run_updated(const DsqlRunStatus& status) {
  auto app = app_of(*shared_);
  if (!app) return;
  (void)app->emit_payload(host::kDsqlRunUpdated, proto::DsqlRunUpdatedPayload{status, false});
}

// The flag is true here: the payload carries changes, to be applied to a status already known
// instead of replacing it.
void DesktopDsqlEnvironment::emit_run_changes(const DsqlRunStatus& changes) {
  auto app = app_of(*shared_);
  if (!app) return;
  (void)app->emit_payload(host::kDsqlRunUpdated, proto::DsqlRunUpdatedPayload{changes, true});
}

void DesktopDsqlEnvironment::emit_log(const corvabel::protocol::logs::BackendLogEntry& entry) {
  auto app = app_of(*shared_);
  if (!app) return;
  if (auto emitted = logging::emit_backend_log(*app->sink(), entry); !emitted) {
    log::debug(kDesktopLogTarget, "Sending a DSQL log entry failed: {}", emitted.error());
  }
}

namespace {

// The fields are matched by position, and the two types order them differently: oid comes first in
// the stored form and third in DomainInfo. A change to either type must be followed here and in
// domain_info_of, its inverse.
corvabel::local_store::DsqlStoredDomain stored_domain_of(const dsql::decode::DomainInfo& domain) {
  return corvabel::local_store::DsqlStoredDomain{domain.oid, domain.schema, domain.name, domain.base_type_oid,
                                                 domain.base_type_modifier};
}

dsql::decode::DomainInfo domain_info_of(const corvabel::local_store::DsqlStoredDomain& domain) {
  return dsql::decode::DomainInfo{domain.schema, domain.name, domain.oid, domain.base_type_oid,
                                  domain.base_type_modifier};
}

}  // namespace

std::expected<std::optional<proto::DsqlCatalog>, std::string> DesktopDsqlEnvironment::cached_catalog(
    std::string_view connection_id) {
  auto app = app_of(*shared_);
  if (!app) return std::unexpected(std::string(corvabel::local_store::kDatabaseStateMissing));
  return dsql_service::with_db(*app, [&](corvabel::local_store::DsqlRepository& repository) {
    return repository.cached_catalog(connection_id);
  });
}

// Callers can get three answers: an error, an empty optional when no domains are stored, or a
// list, which may itself be empty.
std::expected<std::optional<std::vector<dsql::decode::DomainInfo>>, std::string> DesktopDsqlEnvironment::cached_domains(
    std::string_view connection_id) {
  auto app = app_of(*shared_);
  if (!app) return std::unexpected(std::string(corvabel::local_store::kDatabaseStateMissing));
  auto stored = dsql_service::with_db(*app, [&](corvabel::local_store::DsqlRepository& repository) {
    return repository.cached_domains(connection_id);
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<std::vector<dsql::decode::DomainInfo>>();
  std::vector<dsql::decode::DomainInfo> out;
  out.reserve((*stored)->size());
  for (const auto& domain : **stored) out.push_back(domain_info_of(domain));
  return std::optional(std::move(out));
}

std::expected<void, std::string> DesktopDsqlEnvironment::store_catalog(
    const proto::DsqlCatalog& catalog, const std::optional<std::vector<dsql::decode::DomainInfo>>& domains) {
  auto app = app_of(*shared_);
  if (!app) return std::unexpected(std::string(corvabel::local_store::kDatabaseStateMissing));
  // Stays empty when the caller has no domains to give, so the repository can tell "not known"
  // from a known list without entries. The conversion is finished before with_db, which keeps the
  // callback to the database call alone.
  std::optional<std::vector<corvabel::local_store::DsqlStoredDomain>> stored;
  if (domains) {
    stored.emplace();
    stored->reserve(domains->size());
    for (const auto& domain : *domains) stored->push_back(stored_domain_of(domain));
  }
  return dsql_service::with_db(*app, [&](corvabel::local_store::DsqlRepository& repository) {
    return repository.replace_catalog(catalog, stored);
  });
}

std::expected<void, std::string> DesktopDsqlEnvironment::store_description(
    std::string_view connection_id, const proto::DsqlStoredTableDescription& stored) {
  auto app = app_of(*shared_);
  if (!app) return std::unexpected(std::string(corvabel::local_store::kDatabaseStateMissing));
  return dsql_service::with_db(*app, [&](corvabel::local_store::DsqlRepository& repository) {
    return repository.store_description(connection_id, stored);
  });
}

// Finds a description by connection, schema and table name. As with the other reads, having none
// is an empty optional and not an error.
std::expected<std::optional<proto::DsqlStoredTableDescription>, std::string> DesktopDsqlEnvironment::stored_description(
    std::string_view connection_id, std::string_view schema, std::string_view table) {
  auto app = app_of(*shared_);
  if (!app) return std::unexpected(std::string(corvabel::local_store::kDatabaseStateMissing));
  return dsql_service::with_db(*app, [&](corvabel::local_store::DsqlRepository& repository) {
    return repository.stored_description(connection_id, schema, table);
  });
}

// Prunes old results before the store is opened on the same directory. A failed pruning is logged
// and the manager is created all the same.
DsqlSessionManager create_manager(const host::AppHandle& app, const std::filesystem::path& data_dir) {
  const std::filesystem::path root = data_dir / "sql-results";
  if (auto pruned = corvabel::sql_results::store::prune_result_dirs(root, kResultMaxAge); !pruned) {
    log::warn(kDesktopLogTarget, "Pruning old SQL results failed: {}", pruned.error().message());
  } else if (!pruned->removed.empty()) {
    log::info(kDesktopLogTarget, "Pruned {} old SQL result(s)", pruned->removed.size());
  }
  // Owned jointly by the environment and the connectors it hands out, so a connector can still use
  // the caches after the environment is gone.
  auto shared = std::make_shared<Shared>(host::WeakAppHandle(app), data_dir);
  auto environment = std::make_shared<DesktopDsqlEnvironment>(std::move(shared));
  auto clock = std::make_shared<dsql::session::SystemClock>();
  auto results = corvabel::sql_results::store::ResultStore::with_writer_options(root, kResultMaxRows, kResultMaxBytes);
  return DsqlSessionManager(std::move(environment), std::move(clock), std::move(results),
                            SessionManagerSettings::desktop());
}

namespace {
// Registered beside the manager: whether its shutdown has run.
struct ManagerShutdown {
  // Set with an exchange, so that of several concurrent shutdown calls just the first sees false
  // and goes on.
  std::atomic<bool> done{false};
};
}  // namespace

std::shared_ptr<DsqlSessionManager> registered_manager(const host::AppHandle& app) {
  return app.try_state<DsqlSessionManager>();
}

// A repeated call returns at once, without pruning again or adding a second subscription.
void register_manager(const host::AppHandle& app, const std::filesystem::path& data_dir) {
  if (registered_manager(app)) return;
  auto manager = std::make_shared<DsqlSessionManager>(create_manager(app, data_dir));
  // The subscription holds the manager; the manager holds the application weakly.
  host::credentials_change_hub(app)->subscribe(
      [manager](const credentials::ProfileCredentialsChanged& change) { manager->credentials_changed(change); });
  app.manage(manager);
  app.manage(std::make_shared<ManagerShutdown>());
}

// Does nothing if no manager was registered or a shutdown has already run.
void shutdown_registered_manager(const host::AppHandle& app) {
  auto manager = registered_manager(app);
  auto once = app.try_state<ManagerShutdown>();
  // The exchange comes last in the condition on purpose: a call made before registration stops at
  // the earlier tests and doesn't use up the single run.
  if (!manager || !once || once->done.exchange(true)) return;
  manager->shutdown();
}

}  // namespace corvabel_lib::service::dsql_session_manager::desktop
