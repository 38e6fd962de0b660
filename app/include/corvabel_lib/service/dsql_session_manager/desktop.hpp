#pragma once

// The desktop side of the DSQL session manager: the environment over the
// local store, the events and the call ledger; the connector that turns a
// saved connection into an open connection; the cache of AWS client
// configurations it signs tokens with; and the making of the one manager.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <corvabel/dsql/session/connect.hpp>
#include <corvabel/dsql/transport/tls.hpp>
#include <corvabel/protocol/dsql/cluster.hpp>
#include <corvabel/protocol/dsql/connection.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/client_config.hpp>
#include <platform/json/value.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/aws_call_ledger.hpp"
#include "corvabel_lib/service/dsql_session_manager/manager.hpp"

namespace corvabel_lib::service::dsql_session_manager::desktop {

inline constexpr std::string_view kDesktopLogTarget = "corvabel_lib::service::dsql_session_manager::desktop";
inline constexpr std::string_view kConnectionDeleted = "The connection was deleted.";
// The test endpoint that stands in for every cluster's address in test modes.
inline constexpr std::string_view kTestConnectEndpoint = "dsql-connect";

// AWS client configurations by (profile, region). The lock is held only for
// a lookup or an insertion, never while a configuration is built.
class SdkConfigCache {
 public:
  // The cached configuration, or one built with the profile's MFA cache and
  // stored (replacing one a concurrent connect stored meanwhile).
  platform::async::Task<platform::aws::ClientConfig> get(std::string profile, std::string region);
  void insert(const std::string& profile, const std::string& region, platform::aws::ClientConfig config);
  // Drops every region's entry of the changed profile, or all of them.
  void invalidate(const credentials::ProfileCredentialsChanged& change);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, platform::aws::ClientConfig> entries_;
};

// Built client TLS contexts by (trust mode, TLS level, digest of the imported
// CA bundle): a context is immutable and shared by every connection using it,
// and building one (a new SSL_CTX, the bundle parsed) costs more than the
// rest of a connect's local work. The bundle's bytes are checked against the
// digest on every connect before the cache is asked. A few entries at most:
// an import of another bundle starts again from an empty cache.
class TlsConfigCache {
 public:
  [[nodiscard]] std::expected<corvabel::dsql::transport::TlsSetup, corvabel::dsql::DsqlError> get(
      const corvabel::dsql::transport::TlsSettings& settings, std::string_view ca_digest);
  [[nodiscard]] std::size_t size() const;

 private:
  static constexpr std::size_t kMaxEntries = 8;
  mutable std::mutex mutex_;
  std::map<std::tuple<int, int, std::string>, corvabel::dsql::transport::TlsSetup> entries_;
};

// Shared by the environment and every connector. The application is held
// weakly: the manager lives in the application's registry.
struct Shared {
  Shared(host::WeakAppHandle app_in, std::filesystem::path data_dir_in)
      : app(std::move(app_in)), data_dir(std::move(data_dir_in)) {}
  host::WeakAppHandle app;
  std::filesystem::path data_dir;
  SdkConfigCache sdk_configs;
  TlsConfigCache tls_configs;
};

// What one connect reads from the store.
struct ConnectTarget {
  corvabel::protocol::dsql::DsqlConnection connection;
  std::optional<corvabel::protocol::dsql::DsqlCluster> cluster;
  std::optional<corvabel::protocol::dsql::DsqlClusterNetwork> network;
};

// The saved connection, its stored cluster and network settings, in one
// hold of the store lock; "The connection was deleted." without the row.
[[nodiscard]] std::expected<ConnectTarget, std::string> connect_target(const host::AppHandle& app,
                                                                       std::string_view connection_id);

// The imported CA bundle a custom trust names: none for system trust. The
// file is trusted only when its bytes hash to the digest that names it.
// Failures are Config errors (the front end's "internal").
[[nodiscard]] std::expected<std::optional<std::string>, corvabel::dsql::DsqlError> read_custom_ca(
    const std::filesystem::path& data_dir, const corvabel::protocol::dsql::DsqlClusterNetwork& network);

// The call record's context of one attempt (request summary redacted).
[[nodiscard]] aws_call_ledger::AwsCallContext connect_call_context(
    const corvabel::protocol::dsql::DsqlConnection& connection, const corvabel::dsql::ClusterIdentity& identity,
    const corvabel::dsql::transport::ResolvedRoute& route, const corvabel::protocol::dsql::DsqlClusterNetwork& network,
    const aws_call_ledger::AwsCallScope& scope);

// {"outcome":"connected","negotiation","tlsVersion","tcpMs","tlsMs"}.
[[nodiscard]] platform::json::Value connect_result_summary(const corvabel::dsql::transport::ConnectReport& report);

// In a test mode with the "dsql-connect" endpoint loaded, the route dials
// that loopback address instead of its host and port; the TLS server name,
// token host and start-up options stay the route's. Otherwise unchanged.
void apply_test_dial_override(corvabel::dsql::transport::ResolvedRoute& route);

// Opens connections of one saved connection; every attempt is one "Connect"
// call record.
class DesktopConnector final : public corvabel::dsql::Connector {
 public:
  DesktopConnector(std::string connection_id, aws_call_ledger::AwsCallScope scope, std::shared_ptr<Shared> shared)
      : connection_id_(std::move(connection_id)), scope_(std::move(scope)), shared_(std::move(shared)) {}

  platform::async::Task<std::expected<corvabel::dsql::PhysicalConnectionPtr, corvabel::dsql::DsqlError>> connect()
      override;

  [[nodiscard]] const aws_call_ledger::AwsCallScope& scope() const noexcept { return scope_; }

 private:
  std::string connection_id_;
  aws_call_ledger::AwsCallScope scope_;
  std::shared_ptr<Shared> shared_;
};

// The scope of a tab session's connects ("dsql-session" and the tab) or a
// metadata pool's ("dsql-metadata", no tab).
[[nodiscard]] aws_call_ledger::AwsCallScope connector_scope(const std::optional<std::string>& tab_id);

class DesktopDsqlEnvironment final : public DsqlEnvironment {
 public:
  explicit DesktopDsqlEnvironment(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::expected<std::optional<DsqlConnection>, std::string> connection(std::string_view connection_id) override;
  corvabel::dsql::ConnectorPtr connector(const DsqlConnection& connection, std::optional<std::string> tab_id) override;
  void touch_connection(std::string_view connection_id, std::string_view at) override;
  void forget_catalog(std::string_view connection_id) override;
  void credentials_changed(const credentials::ProfileCredentialsChanged& change) override;
  void emit_session_updated(const DsqlSessionStatus& status) override;
  void emit_run_updated(const DsqlRunStatus& status) override;
  void emit_run_changes(const DsqlRunStatus& changes) override;
  void emit_log(const corvabel::protocol::logs::BackendLogEntry& entry) override;
  std::expected<std::optional<corvabel::protocol::dsql::DsqlCatalog>, std::string> cached_catalog(
      std::string_view connection_id) override;
  std::expected<std::optional<std::vector<corvabel::dsql::decode::DomainInfo>>, std::string> cached_domains(
      std::string_view connection_id) override;
  std::expected<void, std::string> store_catalog(
      const corvabel::protocol::dsql::DsqlCatalog& catalog,
      const std::optional<std::vector<corvabel::dsql::decode::DomainInfo>>& domains) override;
  std::expected<void, std::string> store_description(
      std::string_view connection_id, const corvabel::protocol::dsql::DsqlStoredTableDescription& stored) override;
  std::expected<std::optional<corvabel::protocol::dsql::DsqlStoredTableDescription>, std::string> stored_description(
      std::string_view connection_id, std::string_view schema, std::string_view table) override;

  [[nodiscard]] const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Prunes results older than a day, opens the result store under
// "sql-results" and makes the manager over the desktop environment.
[[nodiscard]] DsqlSessionManager create_manager(const host::AppHandle& app, const std::filesystem::path& data_dir);

// The manager registered with the application, if any.
[[nodiscard]] std::shared_ptr<DsqlSessionManager> registered_manager(const host::AppHandle& app);
// create_manager, its subscription to credential changes and its registration.
void register_manager(const host::AppHandle& app, const std::filesystem::path& data_dir);
// The registered manager's shutdown, once however often it is called.
void shutdown_registered_manager(const host::AppHandle& app);

}  // namespace corvabel_lib::service::dsql_session_manager::desktop
