/*
 * Checks the events that report AWS calls to a WexlAwsEventSink. SDK calls go through
 * WexlSdkInterceptor, whose hooks are called by hand here in the order serialization, attempts,
 * completion; what it knows about one call lives in that call's PropertyBag. Calls made outside
 * the SDK use WexlManualCall. Other tests cover how a request's resource name is found and how
 * invocation_error describes a failure. In the event tests a Recorder collects what the sink
 * receives, and the tests check the number, order and call ids of the events.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <platform/aws/dynamodb/operations.hpp>
#include <platform/aws/service_error.hpp>

#include "corvabel/aws_tracing/wexl/wexl_manual_call.hpp"
#include "corvabel/aws_tracing/wexl/wexl_sdk_interceptor.hpp"

namespace corvabel::aws_tracing::wexl {
namespace {

namespace aws = platform::aws;
namespace ddb = platform::aws::dynamodb;

// The sink captures this, so a Recorder must outlive everything that holds its sink; the tests
// declare it first, which destroys it last. The mutex covers only the writes. Tests read events
// without it, after the calls on their own thread are done.
struct Recorder {
  std::mutex mutex;
  std::vector<WexlAwsEvent> events;
  WexlAwsEventSink sink() {
    return std::make_shared<const std::function<void(WexlAwsEvent)>>([this](WexlAwsEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    });
  }
};

// The operation is left empty on purpose: interceptor tests get it from the call's metadata, and
// the others set it themselves.
AwsErrorContext run_context() {
  AwsErrorContext context;
  context.service = AwsService::dynamodb;
  return std::move(context).with_profile("dev").with_region("eu-west-1");
}

TEST(WexlResourceTest, ResourceOfTypedRequests) {
  // Indexing request_items is enough to create an entry for a table. The entry with the empty name
  // must vanish from the result, and the rest come out as "a, b".
  ddb::BatchWriteItemRequest batch_write;
  batch_write.request_items["b"];
  batch_write.request_items["a"];
  batch_write.request_items[""];
  ddb::TransactWriteItemsRequest transact;
  transact.transact_items.resize(3);
  // Each item uses a different kind of action, and t2 is named twice. The result "t1, t2" shows
  // that names are collected across the kinds, listed once and sorted.
  transact.transact_items[0].put = ddb::Put{.table_name = "t2"};
  transact.transact_items[1].update = ddb::Update{.table_name = "t2"};
  transact.transact_items[2].condition_check = ddb::ConditionCheck{.table_name = "t1"};
  ddb::TransactGetItemsRequest transact_get;
  transact_get.transact_items.resize(2);
  transact_get.transact_items[0].get.table_name = "z";
  transact_get.transact_items[1].get.table_name = "y";

  EXPECT_EQ(input_resource(aws::TypedInput(batch_write)), "a, b");
  EXPECT_EQ(input_resource(aws::TypedInput(ddb::BatchGetItemRequest{})), std::nullopt);
  EXPECT_EQ(input_resource(aws::TypedInput(transact)), "t1, t2");
  EXPECT_EQ(input_resource(aws::TypedInput(transact_get)), "y, z");
  EXPECT_EQ(input_resource(aws::TypedInput(ddb::GetItemRequest{})), "");  // present and empty
  EXPECT_EQ(input_resource(aws::TypedInput(ddb::ScanRequest{.table_name = "Orders"})), "Orders");
  EXPECT_EQ(input_resource(aws::TypedInput(ddb::ListTablesRequest{})), std::nullopt);
  EXPECT_EQ(input_resource(aws::TypedInput(ddb::ExecuteStatementRequest{})), std::nullopt);

  // Unlike table names, labelled parts keep the order they are given in. Parts with an empty or
  // absent value are skipped, and if none is left the result is nullopt and not an empty string.
  EXPECT_EQ(named_resource({{"catalog", "AwsDataCatalog"}, {"database", ""}, {"table", "t"}, {"workgroup", {}}}),
            "catalog: AwsDataCatalog, table: t");
  EXPECT_EQ(named_resource({{"catalog", std::nullopt}}), std::nullopt);
}

TEST(WexlInterceptorTest, OneStartAndOneEndPerCallWhateverTheAttempts) {
  Recorder recorder;
  WexlSdkInterceptor interceptor(run_context(), "load-orders", recorder.sink());
  aws::HttpResponse last;
  last.status = 200;
  last.headers.set("x-amzn-RequestId", "R3");
  {
    // The bag has its own scope because its destruction is part of the behaviour: a call still
    // open at that point is reported as failed. Here it was already completed, so leaving the
    // scope must not add a third event.
    aws::PropertyBag bag;
    bag.insert(aws::OperationMetadata{"PutItem", "DynamoDb"});
    interceptor.read_before_serialization(aws::TypedInput(ddb::PutItemRequest{.table_name = "Orders"}), bag);
    // The first attempt sends the running event; the two retries must add nothing.
    for (int attempt = 0; attempt < 3; ++attempt) interceptor.read_before_attempt(bag);
    interceptor.read_after_execution(nullptr, &last, bag);
  }
  ASSERT_EQ(recorder.events.size(), 2u);
  const WexlAwsEvent& started = recorder.events[0];
  const WexlAwsEvent& ended = recorder.events[1];
  EXPECT_EQ(started.phase, AwsCallPhase::running);
  EXPECT_EQ(started.context.operation, "PutItem");
  EXPECT_EQ(started.context.resource, "Orders");
  EXPECT_EQ(started.context.profile, "dev");
  EXPECT_EQ(started.wexl_operation, "load-orders");
  EXPECT_EQ(started.aws_request_id, std::nullopt);
  EXPECT_EQ(ended.call_id, started.call_id);
  EXPECT_EQ(ended.phase, AwsCallPhase::succeeded);
  EXPECT_EQ(ended.aws_request_id, "R3");
  EXPECT_EQ(ended.http_status, 200);
  EXPECT_EQ(ended.error, std::nullopt);
}

TEST(WexlInterceptorTest, ServiceNameAndOperationFromTheCallMetadata) {
  Recorder recorder;
  AwsErrorContext context = run_context();
  context.service = AwsService::athena;
  context.operation = "Unknown";
  WexlSdkInterceptor interceptor(context, "op", recorder.sink());
  // The operation is taken from the metadata whenever there is some. The service changes only for
  // a recognised name: "DynamoDB" replaces athena, while "STS" leaves the context's athena in
  // place. Without metadata both come from the context.
  const std::pair<std::optional<aws::OperationMetadata>, std::pair<AwsService, std::string_view>> cases[] = {
      {aws::OperationMetadata{"Scan", "DynamoDB"}, {AwsService::dynamodb, "Scan"}},
      {aws::OperationMetadata{"AssumeRole", "STS"}, {AwsService::athena, "AssumeRole"}},
      {std::nullopt, {AwsService::athena, "Unknown"}},
  };
  for (const auto& [metadata, expected] : cases) {
    recorder.events.clear();
    aws::PropertyBag bag;
    if (metadata) bag.insert(*metadata);
    // Serialization is skipped, which shows that an attempt alone is enough to start a call. The
    // end is reported even though neither a failure nor a response is given.
    interceptor.read_before_attempt(bag);
    interceptor.read_after_execution(nullptr, nullptr, bag);
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[0].context.service, expected.first);
    EXPECT_EQ(recorder.events[0].context.operation, expected.second);
  }
}

TEST(WexlInterceptorTest, AbandonedCallFailsOnceAndUnstartedCallIsSilent) {
  Recorder recorder;
  WexlSdkInterceptor interceptor(run_context(), "op", recorder.sink());
  {
    aws::PropertyBag bag;
    interceptor.read_before_serialization(aws::TypedInput(ddb::ScanRequest{.table_name = "T"}), bag);
    // The attempt starts the call and nothing completes it, so the second event can only come from
    // the bag being destroyed at the end of this scope.
    interceptor.read_before_attempt(bag);
  }
  ASSERT_EQ(recorder.events.size(), 2u);
  // Refers into the events vector, so it must not be used after the clear further down.
  const WexlAwsEvent& abandoned = recorder.events[1];
  EXPECT_EQ(abandoned.phase, AwsCallPhase::failed);
  EXPECT_EQ(abandoned.call_id, recorder.events[0].call_id);
  ASSERT_TRUE(abandoned.error);
  EXPECT_EQ(abandoned.error->failure_kind, AwsFailureKind::unknown);
  EXPECT_EQ(abandoned.error->message, "AWS invocation ended without a confirmed completion");
  EXPECT_EQ(abandoned.error->aws_request_id, std::nullopt);
  EXPECT_EQ(abandoned.error->http_status, std::nullopt);
  EXPECT_EQ(abandoned.error->retryable, std::nullopt);

  // Failed before its first transmission: nothing at all.
  recorder.events.clear();
  {
    aws::PropertyBag bag;
    interceptor.read_before_serialization(aws::TypedInput(ddb::ScanRequest{.table_name = "T"}), bag);
    const auto failure = aws::CallFailure::construction("dynamodb", "Scan", nullptr);
    // Completion without any earlier attempt is ignored, and so is the destruction of the bag that
    // follows. A local failure to build a request therefore leaves no trace among the events.
    interceptor.read_after_execution(&failure, nullptr, bag);
  }
  EXPECT_TRUE(recorder.events.empty());
}

// Puts the request id into the error's extras and leaves the response without headers, so an R7 in
// the result has to come from the extras.
aws::CallFailure service_failure(std::string operation, std::string code, std::uint16_t status) {
  aws::ServiceError error;
  error.service = "dynamodb";
  error.operation = std::move(operation);
  error.code = std::move(code);
  error.message = "The conditional request failed";
  error.extras["aws_request_id"] = "R7";
  aws::HttpResponse raw;
  raw.status = status;
  return aws::CallFailure::service_error(raw, error);
}

TEST(WexlInvocationErrorTest, KindsAndServiceErrors) {
  WexlAwsEvent event;
  event.context = run_context();
  event.context.operation = "PutItem";
  event.http_status = 400;

  const auto put_refused = service_failure("PutItem", "ConditionalCheckFailedException", 400);
  const AwsError conditional = invocation_error(event, &put_refused);
  EXPECT_EQ(conditional.aws_error_code, "ConditionalCheckFailedException");
  EXPECT_EQ(conditional.retryable, false);
  EXPECT_EQ(conditional.aws_request_id, "R7");

  // For this operation and code the result keeps the service kind but neither the code nor the AWS
  // text, only a general sentence. Retryable then follows from the 503.
  event.http_status = 503;
  const auto unread = service_failure("DescribeContinuousBackups", "X", 503);
  const AwsError outside = invocation_error(event, &unread);
  EXPECT_EQ(outside.failure_kind, AwsFailureKind::service);
  EXPECT_EQ(outside.aws_error_code, std::nullopt);
  EXPECT_EQ(outside.message, "AWS returned a service error");
  EXPECT_EQ(outside.retryable, true);

  // The 404 is there to be ignored: a dispatch failure is retryable whatever status the event
  // holds.
  event.http_status = 404;
  const auto refused = aws::CallFailure::dispatch("dynamodb", "PutItem", aws::ConnectorErrorKind::io, "refused");
  const AwsError dispatch = invocation_error(event, &refused);
  EXPECT_EQ(dispatch.failure_kind, AwsFailureKind::dispatch);
  EXPECT_EQ(dispatch.message, "Could not dispatch AWS request");
  EXPECT_EQ(dispatch.retryable, true);

  // A connector timeout is reported as kind timeout here, whereas extract_aws_failure keeps the
  // same failure as dispatch. Code that compares kinds must know which of the two produced them.
  const auto slow = aws::CallFailure::dispatch("dynamodb", "PutItem", aws::ConnectorErrorKind::timeout, "slow");
  EXPECT_EQ(invocation_error(event, &slow).failure_kind, AwsFailureKind::timeout);
}

TEST(WexlManualCallTest, StartedThenEndedOnce) {
  Recorder recorder;
  AwsErrorContext context = run_context();
  context.service = AwsService::dsql;
  context.operation = "ExecuteStatement";

  // Ending a call consumes it, hence the std::move on the named ones below; this one is a
  // temporary already.
  WexlManualCall::start(recorder.sink(), context, "q1").succeeded();
  auto cancelled = WexlManualCall::start(recorder.sink(), context, "q2");
  // There is no separate way to cancel: the phase follows the error passed to failed, so a
  // cancelled_error ends in cancelled and an unknown_error in failed.
  std::move(cancelled).failed(cancelled_error(context, "Stopped by user"));
  auto failed = WexlManualCall::start(recorder.sink(), context, "q3");
  std::move(failed).failed(unknown_error(context, "broken"));
  { auto dropped = WexlManualCall::start(recorder.sink(), context, "q4"); }

  ASSERT_EQ(recorder.events.size(), 7u);
  EXPECT_EQ(recorder.events[1].phase, AwsCallPhase::succeeded);
  EXPECT_EQ(recorder.events[1].call_id, recorder.events[0].call_id);
  EXPECT_EQ(recorder.events[3].phase, AwsCallPhase::cancelled);
  EXPECT_EQ(recorder.events[5].phase, AwsCallPhase::failed);
  EXPECT_TRUE(recorder.events[5].error);
  EXPECT_EQ(recorder.events[6].phase, AwsCallPhase::running);
  // Ids grow from one call to the next, so they also give the order in which calls were started.
  EXPECT_LT(recorder.events[0].call_id, recorder.events[2].call_id);
}

}  // namespace
}  // namespace corvabel::aws_tracing::wexl
