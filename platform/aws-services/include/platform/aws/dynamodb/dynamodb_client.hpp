#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/aws/call_failure.hpp"
#include "platform/aws/client_config.hpp"
#include "platform/aws/client_runtime.hpp"
#include "platform/aws/dynamodb/operations.hpp"

namespace platform::aws::dynamodb {

template <class T>
using Outcome = std::expected<T, CallFailure>;

// The DynamoDB client (JSON 1.0, SigV4 "dynamodb"). Cheap to copy: copies
// share the configuration's provider, interceptors and transport. Every call
// is a task; abandoning it abandons the request.
class DynamoDbClient {
 public:
  explicit DynamoDbClient(ClientConfig config);

  static ServiceInfo service_info();
  const ClientConfig& config() const { return runtime_->config(); }

  async::Task<Outcome<GetItemResponse>> get_item(GetItemRequest request) const;
  async::Task<Outcome<PutItemResponse>> put_item(PutItemRequest request) const;
  async::Task<Outcome<UpdateItemResponse>> update_item(UpdateItemRequest request) const;
  async::Task<Outcome<DeleteItemResponse>> delete_item(DeleteItemRequest request) const;
  async::Task<Outcome<ExecuteStatementResponse>> execute_statement(ExecuteStatementRequest request) const;
  async::Task<Outcome<QueryResponse>> query(QueryRequest request) const;
  async::Task<Outcome<ScanResponse>> scan(ScanRequest request) const;
  async::Task<Outcome<DescribeTableResponse>> describe_table(DescribeTableRequest request) const;
  async::Task<Outcome<DescribeTimeToLiveResponse>> describe_time_to_live(DescribeTimeToLiveRequest request) const;
  async::Task<Outcome<UpdateTimeToLiveResponse>> update_time_to_live(UpdateTimeToLiveRequest request) const;
  async::Task<Outcome<ListTablesResponse>> list_tables(ListTablesRequest request) const;
  async::Task<Outcome<CreateTableResponse>> create_table(CreateTableRequest request) const;
  async::Task<Outcome<DeleteTableResponse>> delete_table(DeleteTableRequest request) const;
  async::Task<Outcome<BatchGetItemResponse>> batch_get_item(BatchGetItemRequest request) const;
  async::Task<Outcome<BatchWriteItemResponse>> batch_write_item(BatchWriteItemRequest request) const;
  async::Task<Outcome<TransactGetItemsResponse>> transact_get_items(TransactGetItemsRequest request) const;
  // Draws a ClientRequestToken when the request has none, once per call, so
  // that the client's own retries of the call cannot apply it twice.
  async::Task<Outcome<TransactWriteItemsResponse>> transact_write_items(TransactWriteItemsRequest request) const;

 private:
  // Shared with every call in flight, so a call outlives the client object.
  std::shared_ptr<const ClientRuntime> runtime_;
};

// The reasons of a TransactionCanceledException, in the order of the
// transaction's actions; none for any other failure.
std::optional<std::vector<CancellationReason>> cancellation_reasons(const CallFailure& failure);

}  // namespace platform::aws::dynamodb
