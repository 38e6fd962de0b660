#pragma once

// The executor of request runs against AWS: it prepares and executes each
// operation of one run with clients of the operation's connection, and ends
// the run's DSQL side when the run is over.
//
//   AwsExecutor executor = AwsExecutor(std::move(config)).with_observer(sink);
//   RequestResult result = co_await execution::run(executor, prepared, control);
//
// One executor belongs to one run and is used by one task at a time (the run
// awaits every step before the next), so its caches take no lock. One SDK
// configuration is loaded per connection for the whole run; clients are
// built per operation (each carries a call tracer naming the operation) and
// shared by every call of that operation.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <platform/async/task.hpp>
#include <platform/aws/athena/athena_client.hpp>
#include <platform/aws/client_config.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <platform/aws/s3/s3_client.hpp>

#include <corvabel/aws_tracing/wexl/wexl_aws_event.hpp>
#include <corvabel/core/wexl/control/records.hpp>
#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/core/wexl/operation.hpp>

#include "corvabel/wexl/aws_executor/connection.hpp"
#include "corvabel/wexl/aws_executor/execution_error.hpp"
#include "corvabel/wexl/execution/execution.hpp"

namespace corvabel::wexl::aws_executor {

using connection::Connection;
using connection::ConnectionHash;
using connection::ConnectionWithEndpoint;
using connection::DsqlTarget;
using connection::ProfileEndpoints;
using core::wexl::Operation;
using core::wexl::control::ExecutionSuccess;
using core::wexl::control::OperationControl;
using core::wexl::control::OperationPreparation;

// The DSQL side of one run: its connections, kept from one operation to the
// next (an operation may continue what the previous one began).
class DsqlRunSession {
 public:
  virtual ~DsqlRunSession() = default;
  // `config` is the SDK configuration of the target's profile and region,
  // without endpoint URL.
  virtual platform::async::Task<std::expected<ExecutionSuccess, ExecutionFailure>> execute(
      const Operation& operation, const DsqlTarget& target, const execution::DsqlClusterNetwork& network,
      platform::aws::ClientConfig config, const OperationControl& control) = 0;
  // Ends the run's connections; an open transaction is not committed.
  virtual platform::async::Task<void> close() = 0;
};

// Runs the DSQL operations of request documents; shared by every run.
class DsqlOperationHandler {
 public:
  virtual ~DsqlOperationHandler() = default;
  // Opens the DSQL side of a run; nothing is connected yet.
  [[nodiscard]] virtual std::unique_ptr<DsqlRunSession> begin_run() const = 0;
};

struct ExecutorConfig {
  // Relative file paths of import sources and export targets are resolved
  // against the collection's directory.
  std::filesystem::path collection_dir;
  std::filesystem::path app_data_dir;
  ProfileEndpoints profile_endpoints;
};


class AwsExecutor final : public RunExecutor {
 public:
  explicit AwsExecutor(ExecutorConfig config);

  // The executor with that sink of AWS call events (an earlier one released).
  [[nodiscard]] AwsExecutor with_observer(aws_tracing::wexl::WexlAwsEventSink sink) &&;
  // The executor able to run DSQL operations through `handler`.
  [[nodiscard]] AwsExecutor with_dsql_handler(std::shared_ptr<const DsqlOperationHandler> handler) &&;
  // Where the network settings of DSQL clusters are read; none (the
  // default) fails every DSQL operation with the settings' read failure.
  [[nodiscard]] AwsExecutor with_dsql_network(std::shared_ptr<const execution::DsqlNetworkSettings> network) &&;

  AwsExecutor(AwsExecutor&&) noexcept = default;
  AwsExecutor& operator=(AwsExecutor&&) noexcept = default;

  // Empties the client caches when `operation` is another operation than
  // the one whose clients they hold.
  void begin_operation(const Operation& operation);
  // The run's configuration of the connection: the fixed local credentials
  // for a DynamoDB connection to a local endpoint, else the profile's.
  [[nodiscard]] platform::async::Task<platform::aws::ClientConfig> sdk_config(Connection connection);
  // The current operation's DynamoDB client of the connection.
  [[nodiscard]] platform::async::Task<platform::aws::dynamodb::DynamoDbClient> dynamodb_client(
      ConnectionWithEndpoint connection);
  // The current operation's Athena client of the connection.
  [[nodiscard]] platform::async::Task<platform::aws::athena::AthenaClient> athena_client(
      ConnectionWithEndpoint connection);
  // The current operation's S3 client of the connection: path-style
  // addressing exactly when the connection names an endpoint.
  [[nodiscard]] platform::async::Task<platform::aws::s3::S3Client> s3_client(ConnectionWithEndpoint connection);
  // The call tracer of the connection for the current operation; none
  // without an observer.
  [[nodiscard]] std::optional<platform::aws::InterceptorPtr> interceptor(const Connection& connection) const;
  // The operation's connection, unless its fields are refused or it already
  // ended.
  [[nodiscard]] std::expected<ConnectionWithEndpoint, ExecutionFailure> sdk_connection(
      const Operation& operation, const OperationControl& control) const;

  [[nodiscard]] bool runs_dsql() const override { return dsql_handler_ != nullptr; }
  platform::async::Task<std::expected<OperationPreparation, ExecutionFailure>> prepare_operation(
      const Operation& operation, const OperationControl& control) override;
  platform::async::Task<std::expected<ExecutionSuccess, ExecutionFailure>> execute(
      const Operation& operation, const OperationControl& control) override;
  platform::async::Task<void> finish_run() override;

  // For tests: how many SDK configurations the run loaded.
  [[nodiscard]] std::size_t sdk_config_count() const noexcept { return sdk_configs_.size(); }

 private:
  // The run's configuration of the connection with its endpoint and the
  // operation's call tracer: what each client of the operation is built from.
  platform::async::Task<platform::aws::ClientConfig> client_config(const ConnectionWithEndpoint& connection);
  platform::async::Task<std::expected<OperationPreparation, ExecutionFailure>> prepare_put(
      const Operation& operation, const OperationControl& control, ConnectionWithEndpoint connection);
  // "dynamodb.import": the destination's client, the source's own client
  // (S3 or another table), then the import.
  platform::async::Task<std::expected<ExecutionSuccess, ExecutionFailure>> execute_import(
      const Operation& operation, const OperationControl& control);
  platform::async::Task<std::expected<ExecutionSuccess, ExecutionFailure>> execute_dynamodb(
      const Operation& operation, const OperationControl& control);
  platform::async::Task<std::expected<ExecutionSuccess, ExecutionFailure>> execute_dsql(
      const Operation& operation, const OperationControl& control);

  std::shared_ptr<const execution::DsqlNetworkSettings> dsql_network_;
  ExecutorConfig config_;
  std::string current_operation_;
  std::unordered_map<Connection, platform::aws::ClientConfig, ConnectionHash> sdk_configs_;
  std::unordered_map<Connection, platform::aws::dynamodb::DynamoDbClient, ConnectionHash> dynamodb_clients_;
  std::unordered_map<Connection, platform::aws::athena::AthenaClient, ConnectionHash> athena_clients_;
  std::unordered_map<Connection, platform::aws::s3::S3Client, ConnectionHash> s3_clients_;
  std::unordered_map<std::string, execution::DsqlClusterNetwork> dsql_networks_;
  aws_tracing::wexl::WexlAwsEventSink observer_;
  std::shared_ptr<const DsqlOperationHandler> dsql_handler_;
  std::unique_ptr<DsqlRunSession> dsql_run_;
};

// Whether a put's condition proves it cannot replace an existing item: an
// "attribute_not_exists(name)" alone whose name (through
// expressionAttributeNames for "#...") is the table's partition key.
// `partition_key` none: the table's key is unknown.
[[nodiscard]] bool put_condition_names(const Operation& operation, std::string_view partition_key);
// The name inside a lone "attribute_not_exists(...)" condition; none when
// the condition does not have exactly that form.
[[nodiscard]] std::optional<std::string> attribute_not_exists_name(const Operation& operation);

}  // namespace corvabel::wexl::aws_executor
