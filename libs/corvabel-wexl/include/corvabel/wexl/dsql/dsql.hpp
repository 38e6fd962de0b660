#pragma once

// The DSQL operations of request runs: the handler the executor hands them
// to, the run session that keeps one connection per (profile, cluster,
// role) for the whole run, the reading of each operation's fields, and the
// failures they end with.
//
//   auto handler = std::make_shared<DsqlWexlHandler>(
//       std::make_shared<corvabel::dsql::wexl::TlsConnectorFactory>(app_data_dir));
//   AwsExecutor executor = AwsExecutor(config).with_dsql_handler(handler)
//       .with_dsql_network(network_source(DsqlNetworkSettings::app_database(app_data_dir)));

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <corvabel/aws_tracing/aws_error.hpp>
#include <corvabel/core/wexl/control/records.hpp>
#include <corvabel/core/wexl/diagnostic.hpp>
#include <corvabel/core/wexl/operation.hpp>
#include <corvabel/dsql/session/wexl.hpp>
#include <corvabel/dsql/wexl.hpp>
#include <platform/json/value.hpp>

#include "corvabel/wexl/aws_executor/aws_executor.hpp"

namespace corvabel::wexl::dsql {

using aws_executor::DsqlTarget;
using aws_executor::ExecutionError;
using corvabel::dsql::DsqlError;
using corvabel::dsql::session::wexl::CommitStatus;
using corvabel::dsql::session::wexl::ConflictRetryPolicy;
using corvabel::dsql::session::wexl::WexlStatement;

struct DsqlHandlerSettings {
  ConflictRetryPolicy retry{};
  std::chrono::nanoseconds default_poll_interval{std::chrono::seconds(1)};
  // How long work stopped by a cancel or deadline is given to end after the
  // server was asked to cancel its statement (the session stays).
  std::chrono::nanoseconds cancel_wait{std::chrono::seconds(3)};
  // How long work aborted by a cancel or deadline is still awaited.
  std::chrono::nanoseconds cancel_grace{std::chrono::milliseconds(1500)};
};

class DsqlWexlHandler final : public aws_executor::DsqlOperationHandler {
 public:
  explicit DsqlWexlHandler(std::shared_ptr<const corvabel::dsql::wexl::DsqlConnectorFactory> factory,
                           DsqlHandlerSettings settings = {})
      : factory_(std::move(factory)), settings_(settings) {}
  [[nodiscard]] std::unique_ptr<aws_executor::DsqlRunSession> begin_run() const override;

 private:
  std::shared_ptr<const corvabel::dsql::wexl::DsqlConnectorFactory> factory_;
  DsqlHandlerSettings settings_;
};

inline constexpr std::string_view kClosedConnection =
    "This run's connection for this cluster and role closed after an earlier operation (cancelled, timed out or "
    "lost, or a failed transaction that couldn't be rolled back). Its session settings are gone, so nothing more "
    "is sent on it in this run. Run the request again.";

class DsqlWexlRun final : public aws_executor::DsqlRunSession {
 public:
  DsqlWexlRun(std::shared_ptr<const corvabel::dsql::wexl::DsqlConnectorFactory> factory, DsqlHandlerSettings settings)
      : factory_(std::move(factory)), settings_(settings) {}
  DsqlWexlRun(const DsqlWexlRun&) = delete;
  DsqlWexlRun& operator=(const DsqlWexlRun&) = delete;
  // Aborts whatever is still open.
  ~DsqlWexlRun() override;

  platform::async::Task<std::expected<core::wexl::control::ExecutionSuccess, aws_executor::ExecutionFailure>> execute(
      const core::wexl::Operation& operation, const DsqlTarget& target,
      const execution::DsqlClusterNetwork& network, platform::aws::ClientConfig config,
      const core::wexl::control::OperationControl& control) override;
  platform::async::Task<void> close() override;

  [[nodiscard]] std::size_t connection_count() const noexcept { return connections_.size(); }

 private:
  std::shared_ptr<const corvabel::dsql::wexl::DsqlConnectorFactory> factory_;
  DsqlHandlerSettings settings_;
  std::map<aws_executor::connection::DsqlConnectionKey, corvabel::dsql::PhysicalConnectionPtr> connections_;
};

// ---- Fields ---------------------------------------------------------------------

struct QueryFields {
  std::string sql;
  std::optional<std::vector<corvabel::dsql::Param>> parameters;
  std::optional<std::uint64_t> max_rows;
  bool retry = false;
};
struct TransactionFields {
  std::vector<WexlStatement> statements;
  std::optional<std::uint64_t> max_rows;
  bool retry = false;
};
struct ListSchemasFields {};
struct ListTablesFields {
  std::string schema;
  std::optional<std::string> expression;
};
struct DescribeTableFields {
  std::string schema;
  std::string table_name;
};
struct WaitForJobFields {
  std::string job_id;
  std::optional<std::chrono::nanoseconds> poll_interval;
};
using DsqlFields =
    std::variant<QueryFields, TransactionFields, ListSchemasFields, ListTablesFields, DescribeTableFields,
                 WaitForJobFields>;

using core::wexl::Diagnostic;
using core::wexl::value::Map;

[[nodiscard]] std::expected<std::optional<std::string>, Diagnostic> optional_string(const Map& fields,
                                                                                   std::string_view key);
[[nodiscard]] std::expected<std::string, Diagnostic> required_string(const Map& fields, std::string_view key,
                                                                     std::string_view field_path);
[[nodiscard]] std::expected<bool, Diagnostic> flag(const Map& fields);
// The fields of a DSQL operation, by kind; the first refusal.
[[nodiscard]] std::expected<DsqlFields, Diagnostic> read_fields(const core::wexl::Operation& operation);
// "Query", "Transaction", ... ; empty for a kind that is not DSQL.
[[nodiscard]] std::string_view kind_label(core::wexl::OperationKind kind) noexcept;

// ---- Failures ---------------------------------------------------------------------

struct DsqlFailureInfo {
  std::optional<std::uint64_t> statement_index;
  std::optional<std::uint64_t> transaction_ended_at;
  std::optional<std::uint32_t> attempts;
  std::optional<CommitStatus> commit_status;
};

[[nodiscard]] std::optional<std::string> dsql_code(const DsqlError& error);
[[nodiscard]] platform::json::Value error_details(const DsqlError* error, const DsqlFailureInfo& info);
[[nodiscard]] ExecutionError dsql_failure(const DsqlError& error, std::string_view label, const DsqlTarget& target,
                                          const DsqlFailureInfo& info);
[[nodiscard]] aws_executor::ExecutionFailure terminated(const core::wexl::control::Termination& termination,
                                                        std::optional<platform::json::Value> details);
// A job that failed or ended in a state nobody knows: "WEXL_AWS" with the
// job's id, state, object, details and elapsed time as details.
[[nodiscard]] ExecutionError job_failure(const corvabel::dsql::wexl::JobWaitResult& result, std::string_view label,
                                         const DsqlTarget& target);
[[nodiscard]] aws_tracing::AwsError dsql_ledger_error(const ExecutionError& failure, core::wexl::OperationKind kind,
                                                      const DsqlTarget& target);

// ---- Network settings -----------------------------------------------------------

// The executor's source of network settings over the DSQL side's (a read
// failure is none, which the executor reports as "WEXL_IO").
[[nodiscard]] std::shared_ptr<const execution::DsqlNetworkSettings> network_source(
    corvabel::dsql::wexl::DsqlNetworkSettings settings);

}  // namespace corvabel::wexl::dsql
