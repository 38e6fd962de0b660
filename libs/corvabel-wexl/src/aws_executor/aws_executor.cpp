/*
 * Prepares and runs single AWS operations and turns their outcomes into the runner's success and
 * failure types. A caller may first ask prepare_operation for the endpoint and whether a put could
 * overwrite an item; execute then picks the DSQL, Athena, export, import or plain DynamoDB path by
 * the operation's kind. Configurations are cached per connection, while clients are kept just for
 * the current operation, because their tracing carries its name. These caches are plain members
 * used across suspension points, so calls on one executor must not overlap. The DSQL session opens
 * at first need and stays open until finish_run closes it.
 */
#include "corvabel/wexl/aws_executor/aws_executor.hpp"
#include "corvabel/wexl/dsql/dsql.hpp"
#include "corvabel/wexl/snapshot/snapshot.hpp"

#include <random>
#include <utility>
#include <variant>

#include <platform/async/select.hpp>

#include <corvabel/athena/run_clients.hpp>
#include <corvabel/aws_auth/local_endpoint.hpp>
#include <corvabel/aws_auth/shared_config.hpp>
#include <corvabel/aws_tracing/error_context.hpp>
#include <corvabel/aws_tracing/wexl/wexl_manual_call.hpp>
#include <corvabel/aws_tracing/wexl/wexl_sdk_interceptor.hpp>
#include <corvabel/core/wexl/operation_kind.hpp>
#include <corvabel/dynamodb/table_description.hpp>
#include <corvabel/dynamodb/wexl/error.hpp>
#include <corvabel/dynamodb/wexl/execute.hpp>
#include <corvabel/dynamodb/wexl_export/export.hpp>
#include <corvabel/import/wexl_import.hpp>

namespace corvabel::wexl::aws_executor {

namespace async = platform::async;
namespace aws = platform::aws;
namespace ddb = platform::aws::dynamodb;
namespace dynamo = corvabel::dynamodb::wexl;
namespace model = corvabel::core::wexl;
using aws_tracing::AwsErrorContext;
using aws_tracing::AwsService;
using connection::ConnectionKind;
using model::OperationKind;
using model::control::Termination;

namespace {

using Prepared = std::expected<OperationPreparation, ExecutionFailure>;
using Executed = std::expected<ExecutionSuccess, ExecutionFailure>;

// With no default label, a compiler that warns about unhandled enumerators points here when a
// connection kind is added. The return after the switch is reached just for a value outside the
// four.
AwsService service_of(ConnectionKind kind) {
  switch (kind) {
    case ConnectionKind::dynamo_db:
      return AwsService::dynamodb;
    case ConnectionKind::athena:
      return AwsService::athena;
    case ConnectionKind::s3:
      return AwsService::s3;
    case ConnectionKind::dsql:
      return AwsService::dsql;
  }
  return AwsService::unknown;
}

// Stamped with the present moment; use terminated_failure for a cancel or deadline, whose instant
// is already known.
ExecutionFailure failure_of(const model::Diagnostic& diagnostic) {
  return ExecutionFailure::now(ExecutionError::from(diagnostic));
}

ExecutionFailure failure_of(ExecutionError error) { return ExecutionFailure::now(std::move(error)); }

// "WEXL_TIMEOUT" / "WEXL_CANCELLED", made at the termination's instant.
ExecutionFailure terminated_failure(const Termination& termination) {
  return ExecutionFailure::at_instant(
      ExecutionError{std::string(termination.code()), std::string(termination.text()), std::nullopt, std::nullopt},
      termination.at);
}

// The DynamoDB handlers' failure, member by member.
ExecutionFailure from_dynamo(dynamo::Failure failure) {
  ExecutionFailure out;
  out.error = ExecutionError{std::move(failure.error.code), std::move(failure.error.message),
                             std::move(failure.error.aws), std::move(failure.error.details)};
  out.warnings = std::move(failure.warnings);
  // The handler's own failure time is carried over. ExecutionFailure::now would stamp the later
  // moment of this conversion instead.
  out.failed_at = failure.failed_at;
  out.result = std::move(failure.result);
  return out;
}

// One engine per thread, seeded once on first use, so that calls from several threads share no
// state and need no lock. The lowest bit of the next number decides.
bool executor_coin_flip() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1U) != 0;
}

// DescribeTable raced against the operation's end; either side may win when
// both are ready, so neither is preferred.
async::Task<std::expected<ddb::Outcome<ddb::DescribeTableResponse>, Termination>> describe_or_end(
    ddb::DynamoDbClient client, std::string table, OperationControl control) {
  ddb::DescribeTableRequest request;
  request.table_name = std::move(table);
  // Both branches run the same race. On heads control.run does it; on tails the select below does,
  // with the call listed first and the end second.
  if (executor_coin_flip()) {
    auto raced = control.run(client.describe_table(std::move(request)));
    co_return co_await std::move(raced);
  }
  auto call = client.describe_table(std::move(request));
  auto ended = control.cancelled();
  auto race = async::select(std::move(call), std::move(ended));
  auto picked = co_await std::move(race);
  // Index 1 is the second argument of the select, the operation's end. Index 0 is the call's own
  // outcome, which may still be an AWS error, so callers have two levels of failure to check.
  if (picked.index() == 1) co_return std::unexpected(std::get<1>(picked));
  co_return std::move(std::get<0>(picked));
}

// The AWS record of a DSQL failure that carries none of its own.

}  // namespace

// ---- Building --------------------------------------------------------------------

AwsExecutor::AwsExecutor(ExecutorConfig config) : config_(std::move(config)) {}

// Callable on an expiring executor, so it chains while building one. Set the observer before the
// first operation: the interceptor is attached when a client is built, and a client already cached
// stays as it is.
AwsExecutor AwsExecutor::with_observer(aws_tracing::wexl::WexlAwsEventSink sink) && {
  observer_ = std::move(sink);
  return std::move(*this);
}

// Without a handler execute_dsql fails each DSQL operation as unsupported. A session already begun
// stays with the handler that began it until finish_run.
AwsExecutor AwsExecutor::with_dsql_handler(std::shared_ptr<const DsqlOperationHandler> handler) && {
  dsql_handler_ = std::move(handler);
  return std::move(*this);
}

// Without these settings a DSQL operation fails with WEXL_IO, unless its cluster's network is
// already cached.
AwsExecutor AwsExecutor::with_dsql_network(std::shared_ptr<const execution::DsqlNetworkSettings> network) && {
  dsql_network_ = std::move(network);
  return std::move(*this);
}

// ---- Configurations and clients ------------------------------------------------------

void AwsExecutor::begin_operation(const Operation& operation) {
  // Clients carry an interceptor built with the operation's name, so those of another operation
  // are dropped here. Preparing "a" and then executing "a" shares the clients; preparing "b" next
  // clears all three maps. The SDK configurations hold no interceptor and stay, so a profile need
  // not be loaded again for each operation.
  if (current_operation_ == operation.name()) return;
  current_operation_ = std::string(operation.name());
  dynamodb_clients_.clear();
  athena_clients_.clear();
  s3_clients_.clear();
}

async::Task<aws::ClientConfig> AwsExecutor::sdk_config(Connection connection) {
  // A hit returns a copy, which the caller may change without touching the cached entry. The key
  // is the whole connection, kind included, so DynamoDB and S3 under one profile have separate
  // entries.
  if (auto cached = sdk_configs_.find(connection); cached != sdk_configs_.end()) co_return cached->second;
  aws::ClientConfig config;
  // Only 127.0.0.1, ::1 and localhost count: another loopback address still
  // signs with the profile's credentials.
  if (connection.kind == ConnectionKind::dynamo_db && aws_auth::is_local_endpoint(connection.endpoint)) {
    // A local endpoint skips the profile: it gets fixed local credentials and the connection's
    // region, and the loading in the other branch never runs.
    config.region = connection.region;
    config.credentials =
        std::make_shared<aws::StaticCredentialsProvider>(corvabel::dynamodb::local_dynamodb_credentials());
  } else {
    auto loading = aws_auth::config_with_mfa_cache(connection.profile, connection.region);
    config = co_await std::move(loading);
  }
  // The endpoint belongs to each client, never to the shared configuration.
  config.endpoint_url.reset();
  // The connection is moved into the key here, after its last read above. The cached copy has no
  // endpoint, whatever the loaded configuration held.
  sdk_configs_.emplace(std::move(connection), config);
  co_return config;
}

std::optional<aws::InterceptorPtr> AwsExecutor::interceptor(const Connection& connection) const {
  // Without an observer there is no interceptor and clients are built plain.
  if (!observer_) return std::nullopt;
  AwsErrorContext context;
  context.profile = connection.profile;
  context.region = connection.region;
  context.service = service_of(connection.kind);
  return std::make_shared<aws_tracing::wexl::WexlSdkInterceptor>(std::move(context), current_operation_, observer_);
}

// Adds the endpoint and the tracer to a copy of the shared configuration. Written into the cached
// one, they would leak into later clients, and interceptors would pile up with each client built.
// The connection is borrowed across the wait, so the caller must keep it alive until the task
// ends.
async::Task<aws::ClientConfig> AwsExecutor::client_config(const ConnectionWithEndpoint& connection) {
  auto loading = sdk_config(connection.first);
  aws::ClientConfig config = co_await std::move(loading);
  config.endpoint_url = connection.second;
  if (auto tracer = interceptor(connection.first)) config.interceptors.push_back(std::move(*tracer));
  co_return config;
}

// Takes the connection by value so that this coroutine's frame owns it while client_config borrows
// it. It is moved into the cache key just after that wait is over.
async::Task<ddb::DynamoDbClient> AwsExecutor::dynamodb_client(ConnectionWithEndpoint connection) {
  if (auto cached = dynamodb_clients_.find(connection.first); cached != dynamodb_clients_.end()) {
    co_return cached->second;
  }
  auto configuring = client_config(connection);
  aws::ClientConfig config = co_await std::move(configuring);
  ddb::DynamoDbClient client(std::move(config));
  dynamodb_clients_.emplace(std::move(connection.first), client);
  co_return client;
}

// Follows the same steps as dynamodb_client, with a map of its own that begin_operation also
// clears.
async::Task<aws::athena::AthenaClient> AwsExecutor::athena_client(ConnectionWithEndpoint connection) {
  if (auto cached = athena_clients_.find(connection.first); cached != athena_clients_.end()) {
    co_return cached->second;
  }
  auto configuring = client_config(connection);
  aws::ClientConfig config = co_await std::move(configuring);
  aws::athena::AthenaClient client(std::move(config));
  athena_clients_.emplace(std::move(connection.first), client);
  co_return client;
}

async::Task<aws::s3::S3Client> AwsExecutor::s3_client(ConnectionWithEndpoint connection) {
  if (auto cached = s3_clients_.find(connection.first); cached != s3_clients_.end()) co_return cached->second;
  // The S3 client addresses by path exactly when it is given an endpoint.
  auto configuring = client_config(connection);
  aws::ClientConfig config = co_await std::move(configuring);
  aws::s3::S3Client client(std::move(config));
  s3_clients_.emplace(std::move(connection.first), client);
  co_return client;
}

std::expected<ConnectionWithEndpoint, ExecutionFailure> AwsExecutor::sdk_connection(
    const Operation& operation, const OperationControl& control) const {
  // Resolving comes before the checkpoint, so a faulty connection is reported as such even when
  // the operation has already ended. The checkpoint then spares an ended operation the work of
  // loading a configuration and building a client.
  auto resolved = connection::resolve_connection_with_endpoint(operation, config_.profile_endpoints);
  if (!resolved) return std::unexpected(failure_of(resolved.error()));
  if (auto open = control.checkpoint(); !open) return std::unexpected(terminated_failure(open.error()));
  return std::move(*resolved);
}

// ---- Preparing ---------------------------------------------------------------------

std::optional<std::string> attribute_not_exists_name(const Operation& operation) {
  // Matches one exact form, with no trimming and no change of letter case.
  // "attribute_not_exists(pk)" gives "pk"; a blank before the opening or any other condition gives
  // nothing.
  auto condition = operation.string("conditionExpression");
  if (!condition) return std::nullopt;
  constexpr std::string_view opening = "attribute_not_exists(";
  std::string_view text = *condition;
  if (!text.starts_with(opening) || !text.ends_with(")")) return std::nullopt;
  // The opening has 21 characters and ends in "(", so a text that also ends in ")" has at least 22
  // and the subtraction cannot wrap. For "attribute_not_exists(pk)" it is 24 - 21 - 1 = 2.
  const std::string_view name = text.substr(opening.size(), text.size() - opening.size() - 1);
  // Refuses compound conditions that pass the test above. "attribute_not_exists(a) AND
  // attribute_not_exists(b)" starts and ends correctly, but leaves "a) AND
  // attribute_not_exists(b", which holds parentheses.
  if (name.empty() || name.find_first_of("()") != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

// True means the condition is known to name the partition key. Whatever cannot be resolved gives
// false, which prepare_put reports as a put that may replace an item.
bool put_condition_names(const Operation& operation, std::string_view partition_key) {
  std::optional<std::string> name = attribute_not_exists_name(operation);
  if (!name) return false;
  // A name with "#" is a placeholder to look up: with {"#k": "pk"}, "#k" matches the partition key
  // "pk". A missing map, a missing entry or an entry that is not text counts as no match.
  if (name->starts_with("#")) {
    auto names = operation.fields.find("expressionAttributeNames");
    if (names == operation.fields.end()) return false;
    const model::value::Map* map =
        names->second.if_map() != nullptr ? names->second.if_map() : names->second.if_native_map();
    if (map == nullptr) return false;
    auto mapped = map->find(*name);
    if (mapped == map->end() || mapped->second.if_string() == nullptr) return false;
    return *mapped->second.if_string() == partition_key;
  }
  return *name == partition_key;
}

// Just a put with a bare attribute_not_exists condition leads to a DescribeTable call. Other kinds
// return at once with the endpoint, and a put without that condition is marked as possibly
// replacing an item, as nothing in it rules that out.
async::Task<Prepared> AwsExecutor::prepare_operation(const Operation& operation, const OperationControl& control) {
  begin_operation(operation);
  auto resolved = connection::resolve_connection_with_endpoint(operation, config_.profile_endpoints);
  if (!resolved) co_return std::unexpected(failure_of(resolved.error()));
  OperationPreparation preparation;
  // Copied before prepare_put takes the connection away. A DSQL operation leaves the endpoint
  // unset.
  if (resolved->first.kind != ConnectionKind::dsql) preparation.endpoint = resolved->first.endpoint;
  if (operation.kind != OperationKind::dynamodb_put) co_return preparation;
  if (!attribute_not_exists_name(operation)) {
    preparation.may_replace_item = true;
    co_return preparation;
  }
  auto describing = prepare_put(operation, control, std::move(*resolved));
  std::expected<OperationPreparation, ExecutionFailure> described = co_await std::move(describing);
  if (!described) co_return std::unexpected(std::move(described.error()));
  // prepare_put fills in just the replacement flag, so the endpoint saved above is put back into
  // its result.
  described->endpoint = std::move(preparation.endpoint);
  co_return std::move(*described);
}

// Looks up the table's partition key to judge the condition. Every stored item has that attribute,
// so a put on condition that it does not exist cannot overwrite one. A condition on some other
// attribute, say "email", still lets the put replace an item that lacks it.
async::Task<Prepared> AwsExecutor::prepare_put(const Operation& operation, const OperationControl& control,
                                               ConnectionWithEndpoint connection) {
  auto building = dynamodb_client(std::move(connection));
  const ddb::DynamoDbClient client = co_await std::move(building);
  // Building the client may have waited on a configuration, so the operation may have ended
  // meanwhile.
  if (auto open = control.checkpoint(); !open) co_return std::unexpected(terminated_failure(open.error()));
  dynamo::Outcome<std::string> table = dynamo::table_to_send(client, operation);
  if (!table) co_return std::unexpected(from_dynamo(std::move(table.error())));
  auto describing = describe_or_end(client, std::move(*table), control);
  auto described = co_await std::move(describing);
  // The outer error is the operation's own end; the inner one, checked next, is a failure of
  // DescribeTable itself.
  if (!described) co_return std::unexpected(terminated_failure(described.error()));
  if (!*described) {
    co_return std::unexpected(from_dynamo(dynamo::aws_error(client, operation, "DescribeTable", described->error())));
  }
  // Stays empty when the answer has no table, no key schema or no HASH element, and the put then
  // counts as one that may replace an item.
  std::optional<std::string> partition_key;
  if (const auto& table_description = (*described)->table; table_description && table_description->key_schema) {
    for (const auto& element : *table_description->key_schema) {
      if (element.key_type == "HASH") {
        partition_key = element.attribute_name;
        break;
      }
    }
  }
  OperationPreparation preparation;
  preparation.may_replace_item = !(partition_key && put_condition_names(operation, *partition_key));
  co_return preparation;
}

// ---- Executing ---------------------------------------------------------------------

async::Task<Executed> AwsExecutor::execute(const Operation& operation, const OperationControl& control) {
  // Changes nothing when prepare_operation ran for the same operation, so a client built there is
  // used again. The tests below go from the special kinds to the general one: what none of them
  // takes ends in execute_dynamodb.
  begin_operation(operation);
  if (connection::is_dsql_kind(operation.kind)) {
    auto running = execute_dsql(operation, control);
    co_return co_await std::move(running);
  }
  if (connection::is_athena_kind(operation.kind)) {
    auto resolved = sdk_connection(operation, control);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    auto building = athena_client(std::move(*resolved));
    aws::athena::AthenaClient client = co_await std::move(building);
    auto running = corvabel::athena::run::execute_operation(
        std::make_shared<const aws::athena::AthenaClient>(std::move(client)), operation, control);
    auto outcome = co_await std::move(running);
    if (!outcome) {
      co_return std::unexpected(corvabel::athena::run::to_execution_failure<ExecutionError>(std::move(outcome.error())));
    }
    ExecutionSuccess success;
    success.result = std::move(*outcome);
    co_return success;
  }
  if (operation.kind == OperationKind::dynamodb_export) {
    auto resolved = sdk_connection(operation, control);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    auto building = dynamodb_client(std::move(*resolved));
    const ddb::DynamoDbClient client = co_await std::move(building);
    // Used only when the operation's "snapshot" is the boolean true.
    const corvabel::dynamodb::wexl_export::SnapshotTarget snapshot_target = snapshot::target(config_.app_data_dir);
    // Gets the address of snapshot_target, which lives in this coroutine's frame and so outlasts
    // the wait on the next statement.
    auto exporting = corvabel::dynamodb::wexl_export::execute(client, operation, control, config_.collection_dir,
                                                              config_.app_data_dir, &snapshot_target);
    dynamo::Outcome<model::value::Value> exported = co_await std::move(exporting);
    if (!exported) co_return std::unexpected(from_dynamo(std::move(exported.error())));
    ExecutionSuccess success;
    // A plain format's lost types are the run's warning as well as the result's.
    if (const auto* result = exported->if_map()) {
      if (auto found = result->find("warnings"); found != result->end()) {
        if (const auto* list = found->second.if_list()) {
          for (const auto& warning : *list) {
            if (const auto* text = warning.if_string()) success.warnings.push_back(*text);
          }
        }
      }
    }
    // Moved last, because the loop above reads the warnings through a pointer into this value.
    success.result = std::move(*exported);
    co_return success;
  }
  if (operation.kind == OperationKind::dynamodb_import) {
    auto importing = execute_import(operation, control);
    co_return co_await std::move(importing);
  }
  auto running = execute_dynamodb(operation, control);
  co_return co_await std::move(running);
}

// Works with two connections: the operation's own for the destination, and for S3 or table sources
// a second one taken from the source map.
async::Task<Executed> AwsExecutor::execute_import(const Operation& operation, const OperationControl& control) {
  auto resolved = sdk_connection(operation, control);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  // Copied before the connection is moved into the client, as it is compared with the source's
  // endpoint further down.
  const std::optional<std::string> destination_endpoint = resolved->second;
  auto building = dynamodb_client(std::move(*resolved));
  const ddb::DynamoDbClient destination = co_await std::move(building);
  auto source = operation.fields.find("source");
  const model::value::Map* source_fields = nullptr;
  if (source != operation.fields.end()) {
    source_fields = source->second.if_map();
    if (source_fields == nullptr) source_fields = source->second.if_native_map();
  }
  if (source_fields == nullptr) {
    co_return std::unexpected(failure_of(ExecutionError{std::string(model::codes::type_mismatch),
                                                        "Import source must be a map", std::nullopt, std::nullopt}));
  }
  // The source's own connection: S3 and another table are read with the
  // source's profile, region and endpoint (the operation's profile when the
  // source names none).
  corvabel::import::wexl::ImportSourceClient source_client{std::monostate{}};
  // A missing type or one that is not text stays empty. For this and for types other than the two
  // below, source_client keeps its empty alternative and no source connection is resolved.
  std::string type;
  if (auto found = source_fields->find("type"); found != source_fields->end() && found->second.if_string() != nullptr)
    type = *found->second.if_string();
  if (type == "s3" || type == "dynamodb-table") {
    const ConnectionKind kind = type == "s3" ? ConnectionKind::s3 : ConnectionKind::dynamo_db;
    auto connected =
        connection::source_connection_with_endpoint(operation, *source_fields, kind, config_.profile_endpoints);
    if (!connected) co_return std::unexpected(failure_of(connected.error()));
    if (kind == ConnectionKind::s3) {
      auto making = s3_client(std::move(*connected));
      source_client = co_await std::move(making);
    } else {
      // Must be worked out before the next statement moves the source's connection away.
      const bool same_endpoint =
          connection::endpoint_identity(connected->second) == connection::endpoint_identity(destination_endpoint);
      // A source that resolves to the destination's connection gets a copy of the client cached
      // above, not a newly configured one.
      auto making = dynamodb_client(std::move(*connected));
      ddb::DynamoDbClient client = co_await std::move(making);
      source_client = corvabel::import::wexl::DynamoSourceClient{std::move(client), same_endpoint};
    }
  }
  auto importing = corvabel::import::wexl::execute_import(std::move(source_client), destination, operation,
                                                          config_.collection_dir, control);
  dynamo::Outcome<model::value::Value> imported = co_await std::move(importing);
  if (!imported) co_return std::unexpected(from_dynamo(std::move(imported.error())));
  ExecutionSuccess success;
  success.result = std::move(*imported);
  co_return success;
}

async::Task<Executed> AwsExecutor::execute_dynamodb(const Operation& operation, const OperationControl& control) {
  auto resolved = sdk_connection(operation, control);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto building = dynamodb_client(std::move(*resolved));
  const ddb::DynamoDbClient client = co_await std::move(building);
  auto running = dynamo::execute(client, operation, control);
  dynamo::Outcome<model::value::Value> outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(from_dynamo(std::move(outcome.error())));
  ExecutionSuccess success;
  success.result = std::move(*outcome);
  co_return success;
}

// Does not go through sdk_connection: the target comes from the operation's fields, and the work
// is left to the installed handler. What this method adds is the network settings, the
// configuration, the call record and the session.
async::Task<Executed> AwsExecutor::execute_dsql(const Operation& operation, const OperationControl& control) {
  const std::string kind(model::to_string(operation.kind));
  // A shared copy keeps the handler alive through the waits below.
  const std::shared_ptr<const DsqlOperationHandler> handler = dsql_handler_;
  if (!handler) {
    co_return std::unexpected(failure_of(ExecutionError{
        std::string(model::codes::unsupported_operation),
        kind + " is not available in this runner: no Aurora DSQL handler is installed", std::nullopt, std::nullopt}));
  }
  auto target = connection::dsql_target(operation.fields);
  if (!target) co_return std::unexpected(failure_of(target.error()));
  // Settings are read once per cluster and kept until finish_run, so operations of one run on the
  // same cluster use the same network. A failed read is not stored, so the next operation asks
  // again.
  auto known = dsql_networks_.find(target->cluster_arn);
  if (known == dsql_networks_.end()) {
    std::optional<execution::DsqlClusterNetwork> network;
    if (dsql_network_) network = dsql_network_->network_for(target->cluster_arn);
    if (!network) {
      co_return std::unexpected(
          failure_of(model::Diagnostic("WEXL_IO", "The DSQL network settings could not be read from the app database")
                         .with_field("clusterArn")));
    }
    known = dsql_networks_.emplace(target->cluster_arn, std::move(*network)).first;
  }
  // A copy in this frame, so the running operation does not depend on the map entry staying in
  // place.
  const execution::DsqlClusterNetwork network = known->second;
  // The connection has no endpoint and its kind is DSQL, so sdk_config takes the branch that loads
  // the profile.
  auto loading = sdk_config(Connection{target->profile, target->region, std::nullopt, ConnectionKind::dsql});
  aws::ClientConfig config = co_await std::move(loading);
  config.endpoint_url.reset();
  // Checked after the wait for the configuration and before a call record or session is started,
  // so an operation that ended meanwhile leaves neither behind.
  if (auto open = control.checkpoint(); !open) co_return std::unexpected(terminated_failure(open.error()));

  // No interceptor is attached to this configuration here, so the call is recorded by hand. The
  // record is empty without an observer.
  std::optional<aws_tracing::wexl::WexlManualCall> call;
  if (observer_) {
    AwsErrorContext context = AwsErrorContext{}
                                  .maybe_profile(target->profile)
                                  .maybe_region(target->region)
                                  .with_resource(target->cluster_arn);
    context.operation = kind;
    context.service = AwsService::dsql;
    call = aws_tracing::wexl::WexlManualCall::start(observer_, std::move(context), std::string(operation.name()));
  }
  // One session serves the DSQL operations that follow, until finish_run takes it.
  if (!dsql_run_) dsql_run_ = handler->begin_run();
  auto running = dsql_run_->execute(operation, *target, network, std::move(config), control);
  Executed executed = co_await std::move(running);
  // A started record is closed on each of the three outcomes. A failure with its own AWS error is
  // recorded with that; for one without, an error is made from the failure, the kind and the
  // target.
  if (call) {
    if (executed) {
      std::move(*call).succeeded();
    } else if (executed.error().error.aws_error) {
      std::move(*call).failed(*executed.error().error.aws_error);
    } else {
      std::move(*call).failed(dsql::dsql_ledger_error(executed.error().error, operation.kind, *target));
    }
  }
  co_return executed;
}

async::Task<void> AwsExecutor::finish_run() {
  // Taking the session out first leaves the member null during the close, so a second call closes
  // nothing and a later DSQL operation begins a new session.
  std::unique_ptr<DsqlRunSession> session = std::move(dsql_run_);
  if (session) {
    auto closing = session->close();
    co_await std::move(closing);
  }
  // Makes the next run read the network settings again. Configurations and clients are left in
  // place.
  dsql_networks_.clear();
}

}  // namespace corvabel::wexl::aws_executor
