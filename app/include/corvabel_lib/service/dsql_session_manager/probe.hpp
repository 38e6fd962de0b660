#pragma once

// The connection test: six stages run one after another (AWS credentials,
// the cluster, TCP, TLS, sign-in, identity query), each reported when it
// starts and when it ends, with the summary, the error's detail and what to
// do about it. The stages do their outside work through a `ProbeDriver`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <corvabel/dsql/auth.hpp>
#include <corvabel/dsql/control/cluster.hpp>
#include <corvabel/dsql/errors.hpp>
#include <corvabel/dsql/transport/route.hpp>
#include <corvabel/dsql/transport/stream.hpp>
#include <corvabel/protocol/dsql/probe.hpp>
#include <corvabel/protocol/logs.hpp>
#include <platform/async/task.hpp>
#include <platform/async/timeout.hpp>

namespace corvabel_lib::service::dsql_session_manager::probe {

using corvabel::protocol::dsql::DsqlProbeResult;
using corvabel::protocol::dsql::DsqlProbeStage;
using corvabel::protocol::dsql::DsqlProbeStageKind;
using corvabel::protocol::dsql::DsqlProbeStageStatus;

// Every driver call of a stage gets this long before it is abandoned.
inline constexpr std::chrono::seconds kStageDeadline{120};
inline constexpr std::string_view kIdentityQuery = "SELECT current_user, sys.dsql_major_version()";
inline constexpr std::string_view kNotRunText = "Not run: an earlier stage failed";

struct ProbeContext {
  corvabel::dsql::ClusterIdentity identity;
  corvabel::protocol::dsql::DsqlClusterNetwork network;
  std::string profile_name;  // trimmed
  std::string role;          // as sent

  // The ARN is trimmed and parsed (its Config error otherwise); the network
  // settings take the parsed ARN.
  [[nodiscard]] static std::expected<ProbeContext, corvabel::dsql::DsqlError> from_request(
      const corvabel::protocol::dsql::DsqlProbeRequest& request);
};

// What GetCluster said about the cluster.
struct ClusterFound {
  std::string endpoint;
  corvabel::dsql::control::ClusterStatus status;
};
// GetCluster was refused for this profile.
struct ClusterDenied {
  std::string message;
};
struct ClusterFailed {
  std::string message;
};
struct ClusterCheck {
  std::string management_endpoint;
  std::variant<ClusterFound, ClusterDenied, ClusterFailed> outcome;
};

struct Identity {
  std::string current_user;
  std::optional<std::string> major_version;
};

// The outside work of a test. Called in the order credentials, cluster,
// transport, authenticate, identity (caller_arn only after a refused sign-in),
// then finish exactly once.
class ProbeDriver {
 public:
  virtual ~ProbeDriver() = default;
  virtual platform::async::Task<std::expected<std::string, corvabel::dsql::DsqlError>> credentials() = 0;
  virtual platform::async::Task<ClusterCheck> cluster() = 0;
  virtual platform::async::Task<std::expected<corvabel::dsql::transport::ConnectReport, corvabel::dsql::DsqlError>>
  transport(corvabel::dsql::transport::ResolvedRoute route) = 0;
  virtual platform::async::Task<std::expected<void, corvabel::dsql::DsqlError>> authenticate(
      corvabel::dsql::transport::ResolvedRoute route) = 0;
  virtual platform::async::Task<std::expected<Identity, corvabel::dsql::DsqlError>> identity() = 0;
  virtual platform::async::Task<std::optional<std::string>> caller_arn() = 0;
  virtual platform::async::Task<void> finish(bool passed) = 0;
};

using StageSink = std::function<void(const DsqlProbeStage&)>;

// The test's stage book: finished reports in the order they finished.
class Stages {
 public:
  explicit Stages(StageSink sink) : sink_(std::move(sink)) {}

  void start(DsqlProbeStageKind kind, std::string summary);
  void end(DsqlProbeStageKind kind, DsqlProbeStageStatus status, std::string summary, std::optional<std::string> detail,
           std::optional<std::string> guidance, std::optional<std::uint64_t> duration_ms);
  void fail(DsqlProbeStageKind kind, std::string summary, const corvabel::dsql::DsqlError& error,
            std::optional<std::string> role);
  // Whole milliseconds since the current stage started.
  [[nodiscard]] std::uint64_t elapsed_ms() const;
  [[nodiscard]] platform::async::TimePoint started() const noexcept { return started_; }
  [[nodiscard]] const std::vector<DsqlProbeStage>& list() const noexcept { return list_; }
  [[nodiscard]] std::vector<DsqlProbeStage> take_list() { return std::move(list_); }

 private:
  StageSink sink_;
  std::vector<DsqlProbeStage> list_;
  platform::async::TimePoint started_{};
};

// Whole milliseconds from `since` to now on the runtime's clock.
[[nodiscard]] std::uint64_t probe_elapsed_ms(platform::async::TimePoint since);

// The call, or none when the stage deadline passed first (the call is dropped).
template <class T>
platform::async::Task<std::optional<T>> within_stage_deadline(platform::async::Task<T> call) {
  auto limited = platform::async::timeout(kStageDeadline, std::move(call));
  auto outcome = co_await std::move(limited);
  if (!outcome) co_return std::nullopt;
  co_return std::optional<T>(std::move(*outcome));
}
// For calls without a value: false when the deadline passed first.
platform::async::Task<bool> within_stage_deadline_void(platform::async::Task<void> call);

// "This step didn't finish within 120 s."
[[nodiscard]] std::string stage_deadline_text();
// The error's text; the server's own message for an unknown write outcome
// that carries one.
[[nodiscard]] std::string error_detail(const corvabel::dsql::DsqlError& error);
[[nodiscard]] corvabel::dsql::DsqlError transport_error(std::string message);
// "DbConnectAdmin" for the role "admin" byte for byte, else "DbConnect".
[[nodiscard]] std::string_view token_kind(std::string_view role) noexcept;

// What the stages found out on the way, for the answer.
struct ProbeFindings {
  std::optional<std::string> current_user;
  std::optional<std::string> major_version;
  // The cluster's endpoint as GetCluster answered it; none when it didn't.
  std::optional<std::string> cluster_endpoint;
};

// Runs the six stages; true when the identity stage passed.
platform::async::Task<bool> probe_stages(ProbeDriver& driver, const ProbeContext& context, Stages& stages,
                                         ProbeFindings& found);

// The whole test: the stages, "skipped" for every kind not reached, the
// driver's finish, and the answer in the fixed order.
platform::async::Task<DsqlProbeResult> run_probe(ProbeDriver& driver, const ProbeContext& context, StageSink sink);

// The in-app log entry of a finished report; none for running and skipped.
[[nodiscard]] std::optional<corvabel::protocol::logs::BackendLogEntry> probe_stage_log(const DsqlProbeStage& stage,
                                                                                       const ProbeContext& context,
                                                                                       std::string_view source_id);

}  // namespace corvabel_lib::service::dsql_session_manager::probe
