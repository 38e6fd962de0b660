// The AWS executor without the network: preparation of operations that
// need no call, the run's configuration cache, the conditional put's
// condition reading, the seams of kinds handled elsewhere, and the DSQL row
// over a fake handler.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <platform/async/runtime.hpp>

#include <corvabel/aws_tracing/wexl/wexl_sdk_interceptor.hpp>
#include <corvabel/core/wexl/operation_kind.hpp>

#include "corvabel/wexl/aws_executor/aws_executor.hpp"
#include "test_support.hpp"

namespace {

namespace async = platform::async;
namespace model = corvabel::core::wexl;
using namespace corvabel::wexl::aws_executor;
using model::OperationKind;
using model::control::RunControl;
using model::value::Value;

// The region sits inside both ARNs. An operation given only such an ARN still gets a region from
// it, which is how the DSQL test ends up with eu-west-1 without a region field.
constexpr std::string_view kExecutorTable = "arn:aws:dynamodb:us-east-1:123456789012:table/t";
constexpr std::string_view kCluster = "arn:aws:dsql:eu-west-1:123456789012:cluster/abcdefghijklmnopqrstuvwxyz";

// Builds an operation the way a resolved document would fill it. A field passed here replaces one
// of the same key that the named operation already holds. The map is taken by value, so its values
// can be moved out while the caller's map stays whole.
Operation operation(OperationKind kind, std::string_view name, model::value::Map fields) {
  Operation op = Operation::named(kind, name);
  for (auto& [key, value] : fields) op.fields.insert_or_assign(key, std::move(value));
  return op;
}

// Unwraps only the runtime's own result. T is often a result too, so a refused operation comes
// back as an ordinary value and the test still has to check it.
template <class T>
T block(async::Runtime& runtime, async::Task<T> task) {
  return std::move(runtime.block_on(std::move(task)).value());
}

// The overload for tasks without a value. ASSERT_TRUE needs a function returning void, and a
// failure here leaves only this helper: the calling test goes on to its next line.
void block(async::Runtime& runtime, async::Task<void> task) { ASSERT_TRUE(runtime.block_on(std::move(task))); }

// With an endpoint that cannot answer, a successful preparation is itself the evidence that no
// call was needed.
TEST(AwsExecutor, PreparationsThatNeedNoCall) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  AwsExecutor executor(ExecutorConfig{});
  RunControl run;
  const auto control = run.start_operation(std::nullopt);
  // A local endpoint that nothing listens on: any call would fail.
  const Value endpoint = Value::string("http://127.0.0.1:9");

  auto get = block(runtime,
                   executor.prepare_operation(
                       operation(OperationKind::dynamodb_get, "Get",
                                 {{"tableArn", Value::string(std::string(kExecutorTable))}, {"endpointUrl", endpoint}}),
                       control));
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->endpoint, std::optional<std::string>("http://127.0.0.1:9"));
  // The replace question belongs to puts, so a get leaves the answer empty instead of false.
  EXPECT_FALSE(get->may_replace_item.has_value());

  // None of these is exactly attribute_not_exists(name): one has a leading space, one a further
  // clause, one no name, one the opposite function. Each is therefore answered with "may replace"
  // at once, without looking at the table.
  for (const char* condition : {"", " attribute_not_exists(pk)", "attribute_not_exists(pk) AND x = y",
                                "attribute_not_exists()", "attribute_exists(pk)"}) {
    model::value::Map fields{{"tableArn", Value::string(std::string(kExecutorTable))}, {"endpointUrl", endpoint}};
    // The empty entry adds no conditionExpression at all, which covers the plain unconditional
    // put.
    if (*condition != '\0') fields.emplace("conditionExpression", Value::string(condition));
    auto put =
        block(runtime, executor.prepare_operation(operation(OperationKind::dynamodb_put, "Put", fields), control));
    ASSERT_TRUE(put.has_value()) << condition << ": " << put.error().error.message;
    EXPECT_EQ(put->may_replace_item, std::optional<bool>(true)) << condition;
  }

  // With neither an ARN nor a region field there is nothing to take a region from, so the
  // preparation is refused before a configuration is made.
  auto no_region =
      block(runtime, executor.prepare_operation(operation(OperationKind::dynamodb_scan, "Scan", {}), control));
  ASSERT_FALSE(no_region.has_value());
  EXPECT_EQ(no_region.error().error.message, "Region is required");
}

// Reading a condition has two steps: attribute_not_exists_name takes the raw text between the
// parentheses, and put_condition_names resolves an alias and compares the result with the key
// name.
TEST(AwsExecutor, ConditionNamesAndTheirAliases) {
  const auto put = [](std::string condition, std::optional<std::string> alias) {
    model::value::Map fields{{"conditionExpression", Value::string(std::move(condition))}};
    // Without an alias the whole name map is left out, so "#pk" has nothing to resolve to and
    // cannot match the key "id" below.
    if (alias) fields.emplace("expressionAttributeNames", Value::map({{"#pk", Value::string(*alias)}}));
    return operation(OperationKind::dynamodb_put, "Put", std::move(fields));
  };
  // Spaces inside the parentheses are kept in the name. That is why the last check of this test
  // fails to match: " id " is not "id".
  EXPECT_EQ(attribute_not_exists_name(put("attribute_not_exists( id )", std::nullopt)),
            std::optional<std::string>(" id "));
  EXPECT_TRUE(put_condition_names(put("attribute_not_exists(#pk)", "id"), "id"));
  // The alias is followed, not merely found: "#pk" stands for "at" here, which is a different
  // attribute from the key "id".
  EXPECT_FALSE(put_condition_names(put("attribute_not_exists(#pk)", "at"), "id"));
  EXPECT_FALSE(put_condition_names(put("attribute_not_exists(#pk)", std::nullopt), "id"));
  EXPECT_TRUE(put_condition_names(put("attribute_not_exists(id)", std::nullopt), "id"));
  EXPECT_FALSE(put_condition_names(put("attribute_not_exists( id )", std::nullopt), "id"));
}

TEST(AwsExecutor, OneConfigurationPerConnectionForTheRun) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  AwsExecutor executor(ExecutorConfig{});
  // This connection has an endpoint of its own, which matters below: the shared configuration must
  // not carry it.
  const Connection local{"default", "us-east-1", "http://localhost:8000", connection::ConnectionKind::dynamo_db};
  (void)block(runtime, executor.sdk_config(local));
  (void)block(runtime, executor.sdk_config(local));
  // Two requests for equal connections leave one entry, so the second was answered from the cache.
  EXPECT_EQ(executor.sdk_config_count(), 1U);
  // Only the region differs from the first connection, and that alone is enough for a second
  // configuration.
  Connection other = local;
  other.region = "eu-west-1";
  const platform::aws::ClientConfig config = block(runtime, executor.sdk_config(other));
  EXPECT_EQ(executor.sdk_config_count(), 2U);
  EXPECT_EQ(config.region, "eu-west-1");
  // The endpoint stays out of the cached configuration although the connection names one.
  EXPECT_FALSE(config.endpoint_url.has_value());
  // Without an observer there is nobody to report to, so no interceptor is made.
  EXPECT_FALSE(executor.interceptor(local).has_value());

  auto sink = std::make_shared<const std::function<void(corvabel::aws_tracing::wexl::WexlAwsEvent)>>(
      [](corvabel::aws_tracing::wexl::WexlAwsEvent) {});
  AwsExecutor traced = AwsExecutor(ExecutorConfig{}).with_observer(sink);
  // The interceptor carries the name of the operation begun last, so this has to come before
  // interceptor() for "Get" to be found in it.
  traced.begin_operation(operation(OperationKind::dynamodb_get, "Get", {}));
  auto tracer = traced.interceptor(local);
  ASSERT_TRUE(tracer.has_value());
  // The executor hands out the interceptor through its SDK base type. The cast reaches the
  // concrete type, whose recorded names can then be compared.
  const auto* sdk = dynamic_cast<const corvabel::aws_tracing::wexl::WexlSdkInterceptor*>(tracer->get());
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->wexl_operation(), "Get");
  // The context's operation is separate from the document's operation name: it still reads
  // "Unknown", since no request has gone through the interceptor. Profile, region and service are
  // already filled from the connection.
  EXPECT_EQ(sdk->context().operation, "Unknown");
  EXPECT_EQ(sdk->context().profile, std::optional<std::string>("default"));
  EXPECT_EQ(sdk->context().region, std::optional<std::string>("us-east-1"));
  EXPECT_EQ(sdk->context().service, corvabel::aws_tracing::AwsService::dynamodb);
}

// Every case is refused, and the exact code and message show which check refused it. A kind that
// was not routed to its own library would give some other error.
TEST(AwsExecutor, KindsOfOtherLibrariesReachTheirOwnChecks) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  AwsExecutor executor(ExecutorConfig{});
  RunControl run;
  const auto control = run.start_operation(std::nullopt);
  const Value table = Value::string(std::string(kExecutorTable));
  const Value local = Value::string("http://127.0.0.1:9");
  struct Case {
    Operation op;
    std::string code;
    std::string message;
  };
  // The two import cases differ in one step: a string as source has the wrong type, while an empty
  // map passes that check and fails on its missing type. The DSQL case relies on the executor
  // above having no handler.
  const std::vector<Case> cases = {
      // The export is wired: its own refusal, before anything is scanned.
      {operation(OperationKind::dynamodb_export, "Export",
                 {{"tableArn", table}, {"endpointUrl", local}, {"target", Value::map({{"type", Value::string("s3")}})}}),
       "WEXL_UNSUPPORTED_OPERATION", "Unsupported export target"},
      // Athena is wired: the operation's own field check, before any call.
      {operation(OperationKind::athena_list_databases, "Dbs",
                 {{"region", Value::string("us-east-1")}, {"endpointUrl", local}, {"catalog", Value::integer(5)}}),
       "WEXL_TYPE_MISMATCH", "Invalid resolved Athena field: catalog."},
      {operation(OperationKind::dynamodb_import, "Import",
                 {{"tableArn", table}, {"endpointUrl", local}, {"source", Value::string("file")}}),
       "WEXL_TYPE_MISMATCH", "Import source must be a map"},
      {operation(OperationKind::dynamodb_import, "Import",
                 {{"tableArn", table}, {"endpointUrl", local}, {"source", Value::map({})}}),
       "WEXL_MISSING_FIELD", "Import source.type is required."},
      {operation(OperationKind::dsql_list_tables, "Tables", {{"clusterArn", Value::string(std::string(kCluster))}}),
       "WEXL_UNSUPPORTED_OPERATION",
       "dsql.listTables is not available in this runner: no Aurora DSQL handler is installed"},
  };
  for (const Case& c : cases) {
    auto executed = block(runtime, executor.execute(c.op, control));
    ASSERT_FALSE(executed.has_value()) << c.message;
    EXPECT_EQ(executed.error().error.code, c.code);
    EXPECT_EQ(executed.error().error.message, c.message);
  }
}

// What the three DSQL fakes record. They hold it by plain pointer, so it must outlive the executor
// that owns them; the test declares it first for that reason. The mutex covers the two counters
// and the list, while lookups is atomic because the network fake counts without locking.
struct DsqlLog {
  std::mutex mutex;
  int sessions = 0;
  int closed = 0;
  std::vector<std::string> executed;
  std::atomic<int> lookups{0};
};

class FakeSession final : public DsqlRunSession {
 public:
  explicit FakeSession(DsqlLog* log) : log_(log) {}
  async::Task<std::expected<ExecutionSuccess, ExecutionFailure>> execute(
      const Operation& op, const DsqlTarget& target, const corvabel::wexl::execution::DsqlClusterNetwork& network,
      platform::aws::ClientConfig config, const OperationControl& /*control*/) override {
    {
      // The lock lives in its own block, so it is released before the coroutine returns a result.
      std::lock_guard lock(log_->mutex);
      // One line holds the operation, role, route and region, so a single comparison shows that
      // the target, network and configuration all arrived together: "One admin public eu-west-1".
      log_->executed.push_back(std::string(op.name()) + " " + target.database_role + " " + network.route + " " +
                               config.region);
    }
    // The operation's name selects the failure, which lets one session serve both outcomes.
    if (op.name() == "Fails") {
      co_return std::unexpected(
          ExecutionFailure::now(ExecutionError{"WEXL_AWS", "It failed.", std::nullopt, std::nullopt}));
    }
    co_return ExecutionSuccess{};
  }
  async::Task<void> close() override {
    std::lock_guard lock(log_->mutex);
    ++log_->closed;
    co_return;
  }

 private:
  DsqlLog* log_;
};

class FakeHandler final : public DsqlOperationHandler {
 public:
  explicit FakeHandler(DsqlLog* log) : log_(log) {}
  // Called through a const handler, yet it can count, since only the pointer to the log is const
  // here. Each call hands a new session to its caller.
  std::unique_ptr<DsqlRunSession> begin_run() const override {
    std::lock_guard lock(log_->mutex);
    ++log_->sessions;
    return std::make_unique<FakeSession>(log_);
  }

 private:
  DsqlLog* log_;
};

class FakeNetwork final : public corvabel::wexl::execution::DsqlNetworkSettings {
 public:
  explicit FakeNetwork(DsqlLog* log) : log_(log) {}
  // Answers the same network for any cluster and counts each question, so a repeated lookup would
  // show in the log.
  std::optional<corvabel::wexl::execution::DsqlClusterNetwork> network_for(std::string_view) const override {
    ++log_->lookups;
    return corvabel::wexl::execution::DsqlClusterNetwork{.route = "public", .tls_level = "verifyFull"};
  }

 private:
  DsqlLog* log_;
};

TEST(AwsExecutor, DsqlOperationsShareOneSessionAndOneLookupPerCluster) {
  // The DSQL configuration is the profile's: no shared file of this machine is read.
  wexl_test::TestDir home;
  ::setenv("AWS_CONFIG_FILE", (home.path() / "config").c_str(), 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (home.path() / "credentials").c_str(), 1);
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  DsqlLog log;
  // Events are appended under a lock because the runtime has worker threads of its own.
  std::mutex events_mutex;
  std::vector<std::string> events;
  auto sink = std::make_shared<const std::function<void(corvabel::aws_tracing::wexl::WexlAwsEvent)>>(
      [&](corvabel::aws_tracing::wexl::WexlAwsEvent event) {
        std::lock_guard lock(events_mutex);
        // The error's message goes last, after the name and the phase number, so the text behind
        // the final colon is the whole message as long as it contains no colon.
        events.push_back(event.wexl_operation + ":" + std::to_string(static_cast<int>(event.phase)) +
                         (event.error ? ":" + event.error->message : ""));
      });
  AwsExecutor executor = AwsExecutor(ExecutorConfig{})
                             .with_dsql_handler(std::make_shared<FakeHandler>(&log))
                             .with_dsql_network(std::make_shared<FakeNetwork>(&log))
                             .with_observer(sink);
  EXPECT_TRUE(executor.runs_dsql());
  RunControl run;
  const auto control = run.start_operation(std::nullopt);
  const Value cluster = Value::string(std::string(kCluster));
  // The failing operation comes last, so its error is in the last event and the earlier two show
  // the session being reused.
  for (const char* name : {"One", "Two", "Fails"}) {
    (void)block(runtime, executor.execute(operation(OperationKind::dsql_query, name,
                                                    {{"clusterArn", cluster},
                                                     {"databaseRole", Value::string("admin")},
                                                     {"sql", Value::string("SELECT 1")}}),
                                          control));
  }
  EXPECT_EQ(log.sessions, 1);
  EXPECT_EQ(log.lookups.load(), 1);
  EXPECT_EQ(log.executed, (std::vector<std::string>{"One admin public eu-west-1", "Two admin public eu-west-1",
                                                    "Fails admin public eu-west-1"}));
  // Three operations with two events each, the failed one included.
  EXPECT_EQ(events.size(), 6U);
  EXPECT_EQ(events.back().substr(events.back().rfind(':') + 1), "It failed.");
  // The session stays open between operations and is closed by finish_run, once.
  block(runtime, executor.finish_run());
  EXPECT_EQ(log.closed, 1);

  // After a cancel: the termination, before any call is reported.
  run.cancel_request();
  auto cancelled = block(runtime, executor.execute(operation(OperationKind::dsql_query, "Late",
                                                             {{"clusterArn", cluster},
                                                              {"databaseRole", Value::string("admin")},
                                                              {"sql", Value::string("SELECT 1")}}),
                                                   control));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().error.code, "WEXL_CANCELLED");
  // The count is still six, so the cancelled operation reached the observer with no event at all.
  EXPECT_EQ(events.size(), 6U);
}

}  // namespace
