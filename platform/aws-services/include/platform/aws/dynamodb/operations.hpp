/*
 * Plain aggregates that pair the input and output of each DynamoDbClient call: the caller fills a
 * request, hands it over by value, and awaits either the matching response or a CallFailure.
 * Nothing is checked here, so a member left at its default is still an ordinary value, such as an
 * empty table name, while an unset optional means absent. Paged operations return a position that
 * the caller copies into the next request, and batch replies return the work left undone in the
 * shape it was sent. Being aggregates, these types are also sensitive to member order: reordering
 * breaks positional and designated initialisers.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/aws/dynamodb/types.hpp"

// Requests and replies of the DynamoDB operations this system calls. A
// `table_name` may be a table name or a table ARN; both go on the wire as
// given. Every reply carries the request id of its response.
namespace platform::aws::dynamodb {

struct GetItemRequest {
  std::string table_name{};
  // The whole primary key and nothing more: the partition key, plus the sort key when the table
  // has one.
  AttributeMap key{};
  // Unset and false alike give an eventually consistent read, which may miss a write that has just
  // completed.
  std::optional<bool> consistent_read{};
  std::optional<std::string> projection_expression{};
  // Placeholders to real names, such as "#s" to "status", for names that are reserved words or
  // contain dots.
  std::optional<NameMap> expression_attribute_names{};
  std::optional<std::string> return_consumed_capacity{};  // "INDEXES", "TOTAL", "NONE"
};
struct GetItemResponse {
  // A key with no item is not a failure: the call succeeds and this stays unset.
  std::optional<AttributeMap> item{};
  std::optional<ConsumedCapacity> consumed_capacity{};
  std::optional<std::string> request_id{};
};

struct PutItemRequest {
  std::string table_name{};
  // Replaces any item with the same key as a whole, so attributes left out here are gone
  // afterwards.
  AttributeMap item{};
  std::optional<std::string> condition_expression{};
  std::optional<NameMap> expression_attribute_names{};
  // Keys carry their leading colon, as in ":v". The service rejects a value that no expression
  // uses.
  std::optional<AttributeMap> expression_attribute_values{};
  std::optional<std::string> return_values{};  // "NONE", "ALL_OLD"
  std::optional<std::string> return_consumed_capacity{};
  std::optional<std::string> return_item_collection_metrics{};
  // With "ALL_OLD", a failed condition reports the existing item in the error, not in
  // PutItemResponse, which saves a second read.
  std::optional<std::string> return_values_on_condition_check_failure{};
};
struct PutItemResponse {
  std::optional<AttributeMap> attributes{};
  std::optional<ConsumedCapacity> consumed_capacity{};
  std::optional<ItemCollectionMetrics> item_collection_metrics{};
  std::optional<std::string> request_id{};
};

struct UpdateItemRequest {
  std::string table_name{};
  // When no item has this key the update creates one, unless condition_expression prevents it, for
  // instance with attribute_exists on a key attribute.
  AttributeMap key{};
  std::optional<std::string> update_expression{};
  std::optional<std::string> condition_expression{};
  std::optional<NameMap> expression_attribute_names{};
  std::optional<AttributeMap> expression_attribute_values{};
  std::optional<std::string> return_values{};  // "NONE", "ALL_OLD", "UPDATED_OLD", "ALL_NEW", "UPDATED_NEW"
  std::optional<std::string> return_consumed_capacity{};
  std::optional<std::string> return_item_collection_metrics{};
  std::optional<std::string> return_values_on_condition_check_failure{};
};
struct UpdateItemResponse {
  // With "UPDATED_OLD" or "UPDATED_NEW" this holds only the attributes the update touched, so it
  // must not be taken for the whole item.
  std::optional<AttributeMap> attributes{};
  std::optional<ConsumedCapacity> consumed_capacity{};
  std::optional<ItemCollectionMetrics> item_collection_metrics{};
  std::optional<std::string> request_id{};
};

struct DeleteItemRequest {
  std::string table_name{};
  AttributeMap key{};
  std::optional<std::string> condition_expression{};
  std::optional<NameMap> expression_attribute_names{};
  std::optional<AttributeMap> expression_attribute_values{};
  std::optional<std::string> return_values{};  // "NONE", "ALL_OLD"
  std::optional<std::string> return_consumed_capacity{};
  std::optional<std::string> return_item_collection_metrics{};
  std::optional<std::string> return_values_on_condition_check_failure{};
};
struct DeleteItemResponse {
  // Deleting a missing key succeeds too; asking for "ALL_OLD" and finding this unset is how to
  // tell that nothing was there.
  std::optional<AttributeMap> attributes{};
  std::optional<ConsumedCapacity> consumed_capacity{};
  std::optional<ItemCollectionMetrics> item_collection_metrics{};
  std::optional<std::string> request_id{};
};

struct ExecuteStatementRequest {
  std::string statement{};
  // Bound to the question marks of the statement by position, so order matters.
  std::optional<std::vector<AttributeValue>> parameters{};
  std::optional<bool> consistent_read{};
  std::optional<std::string> next_token{};
  std::optional<std::int32_t> limit{};
  std::optional<std::string> return_consumed_capacity{};
  std::optional<std::string> return_values_on_condition_check_failure{};
};
struct ExecuteStatementResponse {
  std::optional<std::vector<AttributeMap>> items{};
  // The position to resume from. The request takes a token but has no start key, so
  // last_evaluated_key cannot be passed back in its place.
  std::optional<std::string> next_token{};
  std::optional<ConsumedCapacity> consumed_capacity{};
  std::optional<AttributeMap> last_evaluated_key{};
  std::optional<std::string> request_id{};
};

struct QueryRequest {
  std::string table_name{};
  std::optional<std::string> index_name{};
  std::optional<std::string> select{};
  // Caps the items read, before filter_expression drops any: a limit of 100 with a filter that
  // keeps 3 gives count 3 and scanned_count 100.
  std::optional<std::int32_t> limit{};
  std::optional<bool> consistent_read{};
  // Unset means ascending sort key order; false reverses it.
  std::optional<bool> scan_index_forward{};
  std::optional<AttributeMap> exclusive_start_key{};
  std::optional<std::string> return_consumed_capacity{};
  std::optional<std::string> projection_expression{};
  std::optional<std::string> filter_expression{};
  std::optional<std::string> key_condition_expression{};
  std::optional<NameMap> expression_attribute_names{};
  std::optional<AttributeMap> expression_attribute_values{};
};
struct QueryResponse {
  std::optional<std::vector<AttributeMap>> items{};
  std::int32_t count = 0;
  std::int32_t scanned_count = 0;
  // Its absence is what ends the paging, not an empty page: when the filter drops every item read,
  // items is empty and this may still be set.
  std::optional<AttributeMap> last_evaluated_key{};
  std::optional<ConsumedCapacity> consumed_capacity{};
  std::optional<std::string> request_id{};
};

struct ScanRequest {
  std::string table_name{};
  std::optional<std::string> index_name{};
  std::optional<std::string> select{};
  std::optional<std::int32_t> limit{};
  // Zero-based and given together with total_segments: for a total of 4, the workers use 0 to 3,
  // and each follows its own chain of start keys.
  std::optional<std::int32_t> segment{};
  std::optional<std::int32_t> total_segments{};
  std::optional<bool> consistent_read{};
  std::optional<AttributeMap> exclusive_start_key{};
  std::optional<std::string> return_consumed_capacity{};
  std::optional<std::string> projection_expression{};
  std::optional<std::string> filter_expression{};
  std::optional<NameMap> expression_attribute_names{};
  std::optional<AttributeMap> expression_attribute_values{};
};
using ScanResponse = QueryResponse;

struct DescribeTableRequest {
  std::string table_name{};
};
struct DescribeTableResponse {
  std::optional<TableDescription> table{};
  std::optional<std::string> request_id{};
};

struct DescribeTimeToLiveRequest {
  std::string table_name{};
};
struct DescribeTimeToLiveResponse {
  std::optional<TimeToLiveDescription> time_to_live_description{};
  std::optional<std::string> request_id{};
};

struct UpdateTimeToLiveRequest {
  std::string table_name{};
  TimeToLiveSpecification time_to_live_specification{};
};
struct UpdateTimeToLiveResponse {
  std::optional<TimeToLiveSpecification> time_to_live_specification{};
  std::optional<std::string> request_id{};
};

struct ListTablesRequest {
  std::optional<std::string> exclusive_start_table_name{};
  std::optional<std::int32_t> limit{};
};
struct ListTablesResponse {
  std::optional<std::vector<std::string>> table_names{};
  // Goes into exclusive_start_table_name for the next page; unset on the last one.
  std::optional<std::string> last_evaluated_table_name{};
  std::optional<std::string> request_id{};
};

struct CreateTableRequest {
  std::string table_name{};
  // Covers just the attributes used as keys by the table or its indexes; the service refuses
  // definitions of others.
  std::vector<AttributeDefinition> attribute_definitions{};
  std::vector<KeySchemaElement> key_schema{};
  std::optional<std::vector<LocalSecondaryIndex>> local_secondary_indexes{};
  std::optional<std::vector<GlobalSecondaryIndex>> global_secondary_indexes{};
  std::optional<std::string> billing_mode{};
  // Goes with billing mode "PROVISIONED" and must stay unset for "PAY_PER_REQUEST".
  std::optional<ProvisionedThroughput> provisioned_throughput{};
  std::optional<StreamSpecification> stream_specification{};
  std::optional<SseSpecification> sse_specification{};
  std::optional<std::vector<Tag>> tags{};
  std::optional<std::string> table_class{};
  std::optional<bool> deletion_protection_enabled{};
  std::optional<OnDemandThroughput> on_demand_throughput{};
};
struct CreateTableResponse {
  // Describes a table that is still being created: it takes reads and writes only once
  // describe_table shows the status "ACTIVE".
  std::optional<TableDescription> table_description{};
  std::optional<std::string> request_id{};
};

struct DeleteTableRequest {
  std::string table_name{};
};
struct DeleteTableResponse {
  std::optional<TableDescription> table_description{};
  std::optional<std::string> request_id{};
};

struct BatchGetItemRequest {
  std::map<std::string, KeysAndAttributes> request_items{};
  std::optional<std::string> return_consumed_capacity{};
};
struct BatchGetItemResponse {
  // Items come in no promised order and missing keys leave no entry, so match them by their key
  // attributes, not by position.
  std::optional<std::map<std::string, std::vector<AttributeMap>>> responses{};
  // A successful call can still leave keys here. The type equals that of request_items, so they
  // can be sent again as they are, preferably after a pause.
  std::optional<std::map<std::string, KeysAndAttributes>> unprocessed_keys{};
  std::optional<std::vector<ConsumedCapacity>> consumed_capacity{};
  std::optional<std::string> request_id{};
};

struct BatchWriteItemRequest {
  // Puts and deletes without conditions, and not atomic as a whole: some may be applied while
  // others come back in unprocessed_items.
  std::map<std::string, std::vector<WriteRequest>> request_items{};
  std::optional<std::string> return_consumed_capacity{};
  std::optional<std::string> return_item_collection_metrics{};
};
struct BatchWriteItemResponse {
  std::optional<std::map<std::string, std::vector<WriteRequest>>> unprocessed_items{};
  std::optional<std::vector<ConsumedCapacity>> consumed_capacity{};
  std::optional<std::map<std::string, std::vector<ItemCollectionMetrics>>> item_collection_metrics{};
  std::optional<std::string> request_id{};
};

struct TransactGetItemsRequest {
  std::vector<TransactGetItem> transact_items{};
  std::optional<std::string> return_consumed_capacity{};
};
struct TransactGetItemsResponse {
  // One entry per action in request order, unlike the batch reply; a missing item keeps its place
  // with item unset.
  std::optional<std::vector<ItemResponse>> responses{};
  std::optional<std::vector<ConsumedCapacity>> consumed_capacity{};
  std::optional<std::string> request_id{};
};

struct TransactWriteItemsRequest {
  // Applied all together or not at all. Two actions must not address the same item, so a check and
  // an update of one item belong in a single Update with a condition.
  std::vector<TransactWriteItem> transact_items{};
  std::optional<std::string> return_consumed_capacity{};
  std::optional<std::string> return_item_collection_metrics{};
  // Makes the call idempotent for ten minutes. When absent the client
  // draws one per call, so its own retries are never applied twice.
  std::optional<std::string> client_request_token{};
};
struct TransactWriteItemsResponse {
  std::optional<std::vector<ConsumedCapacity>> consumed_capacity{};
  std::optional<std::map<std::string, std::vector<ItemCollectionMetrics>>> item_collection_metrics{};
  std::optional<std::string> request_id{};
};

}  // namespace platform::aws::dynamodb
