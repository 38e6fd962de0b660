/*
 * Covers the client cache and one operation's path through a cached client. A client is inserted
 * under a profile, region and endpoint, execute_operation runs on it against a local stub server,
 * and the AthenaError that comes back is converted to an execution failure. Both tests take their
 * client configuration from one helper, which points the endpoint at the stub.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>

#include "corvabel/athena/run_clients.hpp"
#include "support/stub_http_server.hpp"

namespace corvabel::athena::run {
namespace {

namespace async = platform::async;
using core::wexl::OperationKind;
using core::wexl::control::RunControl;
using platform::aws::testing::StubHttpServer;

// The shape of an executor's error record.
struct RunError {
  std::string code;
  std::string message;
  std::optional<aws_tracing::AwsError> aws;
  std::optional<platform::json::Value> details;
};

platform::aws::ClientConfig config_for(const StubHttpServer& stub) {
  platform::aws::ClientConfig config;
  config.region = "eu-west-1";
  config.endpoint_url = stub.url();
  // Answers every environment lookup with nothing, so an endpoint variable set on the machine
  // running the tests cannot take the place of the stub's URL.
  config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
  config.credentials =
      std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("testing", "testing"));
  // A single attempt means a failing reply is reported at once, so one queued reply is enough for
  // one call.
  config.retry.max_attempts = 1;
  return config;
}

// The task holds the operation as a bare pointer, so the operation must outlive it; the caller
// below keeps it on the stack until block_on returns.
async::Task<Result<Value>> run_on(std::shared_ptr<const platform::aws::athena::AthenaClient> client,
                                  const execute::Operation* operation, OperationControl control) {
  auto running = execute_operation(std::move(client), *operation, std::move(control));
  co_return co_await std::move(running);
}

TEST(AthenaRunClients, OneClientPerProfileRegionAndEndpoint) {
  StubHttpServer stub;
  AthenaRunClients clients;
  const AthenaClientKey key{"dev", "eu-west-1", stub.url()};
  EXPECT_EQ(clients.find(key), nullptr);
  const auto first = clients.insert(key, config_for(stub));
  EXPECT_EQ(clients.find(key), first);
  // Inserting under a key already present returns the client held there, not one made from the new
  // configuration.
  EXPECT_EQ(clients.insert(key, config_for(stub)), first);
  // An absent endpoint is a key value of its own and does not match the entry stored with the
  // stub's URL.
  EXPECT_NE(clients.insert({"dev", "eu-west-1", std::nullopt}, config_for(stub)), first);
  EXPECT_NE(clients.insert({"prod", "eu-west-1", stub.url()}, config_for(stub)), first);
}

TEST(AthenaRunClients, TheOperationsFieldsNameTheContextAndTheFailureKeepsEverything) {
  StubHttpServer stub;
  stub.enqueue({.status = 400,
                .headers = {{"x-amzn-RequestId", "r-err"}},
                .body = R"({"__type":"InvalidRequestException","Message":"Database sales is not found."})"});
  AthenaRunClients clients;
  const auto client = clients.insert({"dev", "eu-west-1", stub.url()}, config_for(stub));
  execute::Operation operation;
  operation.kind = OperationKind::athena_list_tables;
  operation.fields = {{"database", Value::string("sales")},
                      {"profileName", Value::string("dev")},
                      {"region", Value::string("eu-west-1")}};
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  RunControl run(runtime.clock_ptr());
  run.start_request(std::nullopt);
  auto outcome = runtime.block_on(run_on(client, &operation, run.start_operation(std::nullopt)));
  // Two layers are checked: the outer value says the runtime finished the task, the inner one is
  // the operation's own Result, which must be the failure.
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  AthenaError error = outcome->error();
  ASSERT_TRUE(error.aws_error);
  EXPECT_EQ(error.aws_error->profile, "dev");
  EXPECT_EQ(error.aws_error->region, "eu-west-1");
  EXPECT_EQ(error.aws_error->operation, "ListTableMetadata");
  // Set by hand so that the conversion has details to carry over.
  error.details = platform::json::Value(platform::json::Object{{"queryExecutionId", "q-1"}});

  const auto failure = to_execution_failure<RunError>(error);
  EXPECT_EQ(failure.error.code, "InvalidRequestException");
  EXPECT_EQ(failure.error.message, error.message);
  EXPECT_EQ(failure.error.aws, error.aws_error);
  EXPECT_EQ(failure.error.details, error.details);
  EXPECT_EQ(failure.failed_at, error.occurred_at);
  EXPECT_FALSE(failure.result);
  EXPECT_TRUE(failure.warnings.empty());
}

}  // namespace
}  // namespace corvabel::athena::run
