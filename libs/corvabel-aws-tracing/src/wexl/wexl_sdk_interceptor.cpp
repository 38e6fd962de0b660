/*
 * Reports SDK calls as events, one when a call starts and one when it ends. The hooks share state
 * through the call's property bag: read_before_serialization stores the resource,
 * read_before_attempt builds the running event from it and stores the invocation, and
 * read_after_execution closes that invocation with the outcome. The order matters, as a resource
 * stored after the first attempt would miss the event. If the invocation is released before it is
 * closed, its destructor publishes a failure in place of the last hook.
 */
#include "corvabel/aws_tracing/wexl/wexl_sdk_interceptor.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <platform/aws/dynamodb/operations.hpp>

namespace corvabel::aws_tracing::wexl {
namespace {

namespace aws = platform::aws;
namespace ddb = platform::aws::dynamodb;

// The resource of the call, read from its typed request.
struct InvocationResource {
  // Empty when input_resource does not know the request type or finds no table name in it.
  std::optional<std::string> value;
};

// The call in flight. Shared so that the bag may copy its handle; when the
// last handle goes with the call still open, the call was abandoned and its
// failure is published then.
struct InvocationState {
  WexlAwsEvent event;
  WexlAwsEventSink sink;
  // Once true, neither the destructor nor another run of read_after_execution publishes an end for
  // this call.
  bool completed = false;

  InvocationState(WexlAwsEvent e, WexlAwsEventSink s) : event(std::move(e)), sink(std::move(s)) {}
  // A copy would have a destructor of its own and could report the same call as abandoned a second
  // time.
  InvocationState(const InvocationState&) = delete;
  InvocationState& operator=(const InvocationState&) = delete;
  ~InvocationState() {
    if (completed) return;
    try {
      WexlAwsEvent failed = event;
      failed.phase = AwsCallPhase::failed;
      // The null failure gives the unknown kind, whose message says that no completion was
      // confirmed.
      failed.error = invocation_error(failed, nullptr);
      publish(sink, std::move(failed));
    } catch (...) {
      // A sink that throws must not end the process while a call unwinds.
    }
  }
};

struct Invocation {
  std::shared_ptr<InvocationState> state;
};

// Names are matched exactly. For any other name the caller keeps the service already in its
// context.
std::optional<AwsService> service_from_model_name(std::string_view name) {
  if (name == "DynamoDB" || name == "DynamoDb") return AwsService::dynamodb;
  if (name == "Athena") return AwsService::athena;
  if (name == "S3") return AwsService::s3;
  if (name == "DSQL") return AwsService::dsql;
  return std::nullopt;
}

// Writes out only when the request holds a T, so the chain of || in input_resource stops at the
// first match with that type's table name in place.
template <class T>
bool table_of(const aws::TypedInput& request, std::optional<std::string>& out) {
  const T* typed = request.as<T>();
  if (typed == nullptr) return false;
  out = typed->table_name;
  return true;
}

}  // namespace

// Joins the names sorted, without blanks or repeats: "b", "", "a", "b" gives "a, b". The sort must
// come before unique, which removes only neighbouring equals. With no name left the result is
// nullopt, not an empty string.
std::optional<std::string> resource_names(std::vector<std::string_view> names) {
  std::erase_if(names, [](std::string_view n) { return n.empty(); });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) return std::nullopt;
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Keeps the order of the pairs and skips those whose value is absent or empty: "Bucket" with "b"
// and "Key" without a value gives "Bucket: b". If nothing is left the result is nullopt.
std::optional<std::string> named_resource(
    const std::vector<std::pair<std::string_view, std::optional<std::string_view>>>& pairs) {
  std::string out;
  for (const auto& [label, value] : pairs) {
    if (!value || value->empty()) continue;
    if (!out.empty()) out += ", ";
    out += label;
    out += ": ";
    out += *value;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Single-table requests return their table name directly. Batch and transaction requests may touch
// several tables, so their names are collected as views into the request and joined into an owned
// string before returning. Other request types give nullopt.
std::optional<std::string> input_resource(const aws::TypedInput& request) {
  std::optional<std::string> table;
  if (table_of<ddb::CreateTableRequest>(request, table) || table_of<ddb::DeleteTableRequest>(request, table) ||
      table_of<ddb::DescribeTableRequest>(request, table) || table_of<ddb::DescribeTimeToLiveRequest>(request, table) ||
      table_of<ddb::UpdateTimeToLiveRequest>(request, table) || table_of<ddb::GetItemRequest>(request, table) ||
      table_of<ddb::PutItemRequest>(request, table) || table_of<ddb::UpdateItemRequest>(request, table) ||
      table_of<ddb::DeleteItemRequest>(request, table) || table_of<ddb::QueryRequest>(request, table) ||
      table_of<ddb::ScanRequest>(request, table))
    return table;
  std::vector<std::string_view> names;
  if (const auto* batch_get = request.as<ddb::BatchGetItemRequest>()) {
    for (const auto& [name, keys] : batch_get->request_items) names.push_back(name);
    return resource_names(std::move(names));
  }
  if (const auto* batch_write = request.as<ddb::BatchWriteItemRequest>()) {
    for (const auto& [name, writes] : batch_write->request_items) names.push_back(name);
    return resource_names(std::move(names));
  }
  if (const auto* get = request.as<ddb::TransactGetItemsRequest>()) {
    for (const ddb::TransactGetItem& item : get->transact_items) names.push_back(item.get.table_name);
    return resource_names(std::move(names));
  }
  if (const auto* write = request.as<ddb::TransactWriteItemsRequest>()) {
    for (const ddb::TransactWriteItem& item : write->transact_items) {
      // The four members are tested independently, and each one present adds its table. Repeats
      // across items are removed by resource_names.
      if (item.condition_check) names.push_back(item.condition_check->table_name);
      if (item.put) names.push_back(item.put->table_name);
      if (item.delete_) names.push_back(item.delete_->table_name);
      if (item.update) names.push_back(item.update->table_name);
    }
    return resource_names(std::move(names));
  }
  return std::nullopt;
}

void WexlSdkInterceptor::read_before_serialization(const aws::TypedInput& request, aws::PropertyBag& bag) {
  bag.insert(InvocationResource{input_resource(request)});
}

void WexlSdkInterceptor::read_before_attempt(aws::PropertyBag& bag) {
  // A retry of a call already reported publishes nothing.
  if (bag.get<Invocation>() != nullptr) return;
  AwsErrorContext context = context_;
  // An entry without a value also replaces the resource, so the one in the interceptor's own
  // context does not show on a call that names none.
  if (const auto* resource = bag.get<InvocationResource>()) context.resource = resource->value;
  if (const auto* metadata = bag.get<aws::OperationMetadata>()) {
    context.operation = metadata->operation;
    if (auto service = service_from_model_name(metadata->service)) context.service = *service;
  }
  WexlAwsEvent event;
  event.context = std::move(context);
  event.wexl_operation = wexl_operation_;
  event.call_id = next_call_id();
  event.phase = AwsCallPhase::running;
  // Publishes a copy, because the event then moves into the shared state, where the closing event
  // starts from it and keeps its call id.
  publish(sink_, event);
  bag.insert(Invocation{std::make_shared<InvocationState>(std::move(event), sink_)});
}

void WexlSdkInterceptor::read_after_execution(const aws::CallFailure* failure, const aws::HttpResponse* last_response,
                                              aws::PropertyBag& bag) {
  // No invocation: the call failed before its first transmission and is not
  // reported at all.
  Invocation* invocation = bag.get<Invocation>();
  // The completed test makes a second run of this hook publish nothing.
  if (invocation == nullptr || !invocation->state || invocation->state->completed) return;
  WexlAwsEvent event = invocation->state->event;
  // Must precede invocation_error, which reads the status and the request id from the event.
  if (last_response != nullptr) {
    event.aws_request_id = last_response->aws_request_id();
    event.http_status = last_response->status;
  }
  if (failure == nullptr) {
    event.phase = AwsCallPhase::succeeded;
  } else {
    event.phase = AwsCallPhase::failed;
    event.error = invocation_error(event, failure);
    // The error may have taken its request id from the service error instead of the response, so
    // it is copied back to keep event and error in agreement.
    event.aws_request_id = event.error->aws_request_id;
  }
  // Set before publishing: if the sink throws, the destructor does not report the call again as
  // abandoned.
  invocation->state->completed = true;
  publish(sink_, std::move(event));
}

}  // namespace corvabel::aws_tracing::wexl
