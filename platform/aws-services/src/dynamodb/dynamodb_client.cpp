/*
 * Sends DynamoDB operations as JSON 1.0 calls and returns typed replies or a CallFailure. The
 * public methods pass their operation name and request to one coroutine, run, which supplies the
 * runtime with callbacks to serialize the request and to read the reply or the error. Nothing but
 * the runtime is shared between calls, and it is held as const through a shared pointer. For a
 * cancelled transaction, cancellation_reasons reads the details out of the failure that such a
 * call returned.
 */
#include "platform/aws/dynamodb/dynamodb_client.hpp"

#include "platform/aws/protocols.hpp"
#include "platform/base/random.hpp"
#include "shapes.hpp"

namespace platform::aws::dynamodb {

namespace {

// Passed to json_rpc_request with the operation name to form the call's target.
constexpr const char* kTargetPrefix = "DynamoDB_20120810";

// DynamoDB answers some calls with an empty body: an empty reply.
bool is_blank(std::string_view body) { return body.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Request and operation are held by value in the coroutine frame, since the callbacks below refer
// to them while the call is suspended. The copied runtime pointer lets the task outlive the client
// that started it.
template <class Response, class Request>
async::Task<Outcome<Response>> run(std::shared_ptr<const ClientRuntime> runtime, std::string operation,
                                   Request request) {
  Response response;
  OperationCall call;
  call.operation = operation;
  // The body is built when the runtime asks for it, from the request kept in the frame.
  call.serialize = [&request, &operation]() -> std::expected<HttpRequest, std::string> {
    return json_rpc_request(kTargetPrefix, operation, json::write_record_text(request), "1.0");
  };
  call.parse_error = [](const HttpResponse& r) { return parse_json_error(r); };
  call.deserialize = [&response](const HttpResponse& r) {
    // A page of items is thousands of maps: cut together, freed together.
    ReplyArena arena;
    // The blank test comes first, so an empty body succeeds and leaves the response with its
    // default values instead of failing as invalid JSON.
    return is_blank(r.body) || json::read_record_text(r.body, response);
  };
  TypedInput input(request);
  auto invoking = runtime->invoke(std::move(call), input);
  std::expected<HttpResponse, CallFailure> result = co_await invoking;
  // The error is moved out of the result, and the partly or never filled response is dropped with
  // the frame.
  if (!result) {
    Outcome<Response> failed = std::unexpected(std::move(result.error()));
    co_return failed;
  }
  // The id belongs to the HTTP reply, so it is added after the body has been read.
  response.request_id = result->aws_request_id();
  Outcome<Response> ok = std::move(response);
  co_return ok;
}

}  // namespace

ServiceInfo DynamoDbClient::service_info() {
  return ServiceInfo{"dynamodb", "DynamoDB", "dynamodb", {"DYNAMODB", "dynamodb", "dynamodb", "dynamodb-fips"}};
}

DynamoDbClient::DynamoDbClient(ClientConfig config)
    : runtime_(std::make_shared<const ClientRuntime>(service_info(), std::move(config))) {}

// Not a coroutine itself: it returns the task made by run, with the request already moved in, so
// the task does not refer back to this client. The methods below work the same way.
async::Task<Outcome<GetItemResponse>> DynamoDbClient::get_item(GetItemRequest request) const {
  return run<GetItemResponse>(runtime_, "GetItem", std::move(request));
}
async::Task<Outcome<PutItemResponse>> DynamoDbClient::put_item(PutItemRequest request) const {
  return run<PutItemResponse>(runtime_, "PutItem", std::move(request));
}
async::Task<Outcome<UpdateItemResponse>> DynamoDbClient::update_item(UpdateItemRequest request) const {
  return run<UpdateItemResponse>(runtime_, "UpdateItem", std::move(request));
}
async::Task<Outcome<DeleteItemResponse>> DynamoDbClient::delete_item(DeleteItemRequest request) const {
  return run<DeleteItemResponse>(runtime_, "DeleteItem", std::move(request));
}
async::Task<Outcome<ExecuteStatementResponse>> DynamoDbClient::execute_statement(
    ExecuteStatementRequest request) const {
  return run<ExecuteStatementResponse>(runtime_, "ExecuteStatement", std::move(request));
}
async::Task<Outcome<QueryResponse>> DynamoDbClient::query(QueryRequest request) const {
  return run<QueryResponse>(runtime_, "Query", std::move(request));
}
async::Task<Outcome<ScanResponse>> DynamoDbClient::scan(ScanRequest request) const {
  return run<ScanResponse>(runtime_, "Scan", std::move(request));
}
async::Task<Outcome<DescribeTableResponse>> DynamoDbClient::describe_table(DescribeTableRequest request) const {
  return run<DescribeTableResponse>(runtime_, "DescribeTable", std::move(request));
}
async::Task<Outcome<DescribeTimeToLiveResponse>> DynamoDbClient::describe_time_to_live(
    DescribeTimeToLiveRequest request) const {
  return run<DescribeTimeToLiveResponse>(runtime_, "DescribeTimeToLive", std::move(request));
}
async::Task<Outcome<UpdateTimeToLiveResponse>> DynamoDbClient::update_time_to_live(
    UpdateTimeToLiveRequest request) const {
  return run<UpdateTimeToLiveResponse>(runtime_, "UpdateTimeToLive", std::move(request));
}
async::Task<Outcome<ListTablesResponse>> DynamoDbClient::list_tables(ListTablesRequest request) const {
  return run<ListTablesResponse>(runtime_, "ListTables", std::move(request));
}
async::Task<Outcome<CreateTableResponse>> DynamoDbClient::create_table(CreateTableRequest request) const {
  return run<CreateTableResponse>(runtime_, "CreateTable", std::move(request));
}
async::Task<Outcome<DeleteTableResponse>> DynamoDbClient::delete_table(DeleteTableRequest request) const {
  return run<DeleteTableResponse>(runtime_, "DeleteTable", std::move(request));
}
async::Task<Outcome<BatchGetItemResponse>> DynamoDbClient::batch_get_item(BatchGetItemRequest request) const {
  return run<BatchGetItemResponse>(runtime_, "BatchGetItem", std::move(request));
}
async::Task<Outcome<BatchWriteItemResponse>> DynamoDbClient::batch_write_item(BatchWriteItemRequest request) const {
  return run<BatchWriteItemResponse>(runtime_, "BatchWriteItem", std::move(request));
}
async::Task<Outcome<TransactGetItemsResponse>> DynamoDbClient::transact_get_items(
    TransactGetItemsRequest request) const {
  return run<TransactGetItemsResponse>(runtime_, "TransactGetItems", std::move(request));
}
async::Task<Outcome<TransactWriteItemsResponse>> DynamoDbClient::transact_write_items(
    TransactWriteItemsRequest request) const {
  // The token makes a repeated transaction idempotent. It is set before run takes the request, so
  // serializing that request again gives the same token; one chosen by the caller is kept.
  if (!request.client_request_token) request.client_request_token = base::uuid_v4();
  return run<TransactWriteItemsResponse>(runtime_, "TransactWriteItems", std::move(request));
}

// An empty optional means that the failure is not a cancelled transaction or that its body could
// not be read, which differs from a body read successfully with no reasons in it.
std::optional<std::vector<CancellationReason>> cancellation_reasons(const CallFailure& failure) {
  const ServiceError* error = failure.service_error();
  // The order matters: the error pointer is tested before it is used, and the raw response before
  // its body is read below.
  if (!error || !error->is("TransactionCanceledException") || !failure.raw_response()) return std::nullopt;
  const std::string& body = failure.raw_response()->body;
  CancellationBody reply;
  // Unlike in run, a blank body counts as no answer here, because there would be no reasons to
  // report.
  if (is_blank(body) || !json::read_record_text(body, reply)) return std::nullopt;
  return std::move(reply.reasons);
}

}  // namespace platform::aws::dynamodb
