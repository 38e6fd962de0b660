#pragma once

// The desktop side of the connection test: the driver that does each stage's
// outside work (AWS configuration and credentials, GetCluster, the TCP and
// TLS connection, the IAM sign-in, the identity query) and keeps the AWS
// call ledger informed of the connection it opens.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <corvabel/dsql/control/endpoints.hpp>
#include <corvabel/dsql/errors.hpp>
#include <corvabel/dsql/session/physical.hpp>
#include <corvabel/dsql/transport/route.hpp>
#include <corvabel/dsql/transport/stream.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/client_config.hpp>
#include <platform/aws/provider_error.hpp>
#include <sqlwire/stream.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/aws_call_ledger.hpp"
#include "corvabel_lib/service/dsql_session_manager/probe.hpp"

namespace corvabel_lib::service::dsql_session_manager::desktop_probe {

// The management endpoint as the cluster stage shows it: the URL and where
// it came from ("default", "AWS_ENDPOINT_URL_DSQL" or the profile's
// services section), or why it could not be settled.
[[nodiscard]] std::string describe_endpoint(const corvabel::dsql::control::ControlEndpoint& endpoint);

// A credentials provider's failure as the credentials stage shows it: the
// error with its causes, then its debug form in parentheses, with every key,
// secret and session token the profile files or the environment hold
// replaced, so none reaches a stage report, the channel or the log.
[[nodiscard]] std::string credentials_failure_text(const platform::aws::ChainError& error);

// Time limits of the driver's own calls.
inline constexpr std::chrono::seconds kProbeCredentialsLimit{30};
inline constexpr std::chrono::seconds kProbeGetClusterLimit{10};
inline constexpr std::chrono::seconds kProbeIdentityLimit{30};
inline constexpr std::chrono::seconds kProbeCallerLimit{10};

// One test run's driver. Each stage hands the next what it made through the
// slots below; the sequencer calls the stages one at a time, so nothing here
// is shared between threads. Dropped while a "Connect" call is still open
// (the test's task was dropped), it closes that call as cancelled.
class DesktopProbeDriver final : public probe::ProbeDriver {
 public:
  DesktopProbeDriver(host::AppHandle app, probe::ProbeContext context, std::filesystem::path data_dir,
                     std::optional<std::string> flow_id, std::optional<std::string> tab_id);

  platform::async::Task<std::expected<std::string, corvabel::dsql::DsqlError>> credentials() override;
  platform::async::Task<probe::ClusterCheck> cluster() override;
  platform::async::Task<std::expected<corvabel::dsql::transport::ConnectReport, corvabel::dsql::DsqlError>> transport(
      corvabel::dsql::transport::ResolvedRoute route) override;
  platform::async::Task<std::expected<void, corvabel::dsql::DsqlError>> authenticate(
      corvabel::dsql::transport::ResolvedRoute route) override;
  platform::async::Task<std::expected<probe::Identity, corvabel::dsql::DsqlError>> identity() override;
  platform::async::Task<std::optional<std::string>> caller_arn() override;
  platform::async::Task<void> finish(bool passed) override;

  // Closes the open "Connect" call, if any, as failed with `error`.
  void fail_call(const corvabel::dsql::DsqlError& error);

  // Test seam: a configuration the credentials stage would have built.
  void set_sdk_config(platform::aws::ClientConfig config) { sdk_config_ = std::move(config); }
  [[nodiscard]] const aws_call_ledger::AwsCallScope& scope() const noexcept { return scope_; }

 private:
  host::AppHandle app_;
  std::unique_ptr<sqlwire::ByteStream> tls_stream_;
  aws_call_ledger::CancelUnfinishedCall connect_call_;
  std::filesystem::path data_dir_;
  probe::ProbeContext context_;
  aws_call_ledger::AwsCallScope scope_;
  std::optional<platform::aws::ClientConfig> sdk_config_;
  std::optional<corvabel::dsql::transport::ConnectReport> report_;
  corvabel::dsql::session::PgConnectionPtr connection_;
};

}  // namespace corvabel_lib::service::dsql_session_manager::desktop_probe
