#pragma once

#include <platform/json/fields.hpp>

#include "platform/aws/dynamodb/attribute_value_json.hpp"
#include "platform/aws/dynamodb/operations.hpp"

// The JSON 1.0 bodies of the DynamoDB operations, one field table per shape
// (wire name -> member), in the order the members go on the wire. Requests
// are written with only the members that are set; replies are read member by
// member, unknown members skipped. Shapes shared by requests and replies have
// one table for both.
namespace platform::aws::dynamodb {

using json::field;

// ---- shared shapes ----

constexpr auto json_fields(json::Shape<KeySchemaElement>) {
  return json::fields(field("AttributeName", &KeySchemaElement::attribute_name),
                      field("KeyType", &KeySchemaElement::key_type));
}
constexpr auto json_fields(json::Shape<AttributeDefinition>) {
  return json::fields(field("AttributeName", &AttributeDefinition::attribute_name),
                      field("AttributeType", &AttributeDefinition::attribute_type));
}
constexpr auto json_fields(json::Shape<Projection>) {
  return json::fields(field("ProjectionType", &Projection::projection_type),
                      field("NonKeyAttributes", &Projection::non_key_attributes));
}
constexpr auto json_fields(json::Shape<ProvisionedThroughput>) {
  return json::fields(field("ReadCapacityUnits", &ProvisionedThroughput::read_capacity_units),
                      field("WriteCapacityUnits", &ProvisionedThroughput::write_capacity_units));
}
constexpr auto json_fields(json::Shape<ProvisionedThroughputDescription>) {
  using T = ProvisionedThroughputDescription;
  return json::fields(field("ReadCapacityUnits", &T::read_capacity_units),
                      field("WriteCapacityUnits", &T::write_capacity_units),
                      field("NumberOfDecreasesToday", &T::number_of_decreases_today));
}
constexpr auto json_fields(json::Shape<OnDemandThroughput>) {
  return json::fields(field("MaxReadRequestUnits", &OnDemandThroughput::max_read_request_units),
                      field("MaxWriteRequestUnits", &OnDemandThroughput::max_write_request_units));
}
constexpr auto json_fields(json::Shape<GlobalSecondaryIndex>) {
  using T = GlobalSecondaryIndex;
  return json::fields(field("IndexName", &T::index_name), field("KeySchema", &T::key_schema),
                      field("Projection", &T::projection), field("ProvisionedThroughput", &T::provisioned_throughput),
                      field("OnDemandThroughput", &T::on_demand_throughput));
}
constexpr auto json_fields(json::Shape<LocalSecondaryIndex>) {
  using T = LocalSecondaryIndex;
  return json::fields(field("IndexName", &T::index_name), field("KeySchema", &T::key_schema),
                      field("Projection", &T::projection));
}
constexpr auto json_fields(json::Shape<GlobalSecondaryIndexDescription>) {
  using T = GlobalSecondaryIndexDescription;
  return json::fields(field("IndexName", &T::index_name), field("IndexArn", &T::index_arn),
                      field("IndexStatus", &T::index_status), field("Backfilling", &T::backfilling),
                      field("KeySchema", &T::key_schema), field("Projection", &T::projection),
                      field("ItemCount", &T::item_count), field("IndexSizeBytes", &T::index_size_bytes),
                      field("ProvisionedThroughput", &T::provisioned_throughput),
                      field("OnDemandThroughput", &T::on_demand_throughput));
}
constexpr auto json_fields(json::Shape<LocalSecondaryIndexDescription>) {
  using T = LocalSecondaryIndexDescription;
  return json::fields(field("IndexName", &T::index_name), field("IndexArn", &T::index_arn),
                      field("KeySchema", &T::key_schema), field("Projection", &T::projection),
                      field("ItemCount", &T::item_count), field("IndexSizeBytes", &T::index_size_bytes));
}
constexpr auto json_fields(json::Shape<BillingModeSummary>) {
  using T = BillingModeSummary;
  return json::fields(field("BillingMode", &T::billing_mode),
                      field("LastUpdateToPayPerRequestDateTime", &T::last_update_to_pay_per_request_date_time));
}
constexpr auto json_fields(json::Shape<StreamSpecification>) {
  return json::fields(field("StreamEnabled", &StreamSpecification::stream_enabled),
                      field("StreamViewType", &StreamSpecification::stream_view_type));
}
constexpr auto json_fields(json::Shape<SseSpecification>) {
  return json::fields(field("Enabled", &SseSpecification::enabled), field("SSEType", &SseSpecification::sse_type),
                      field("KMSMasterKeyId", &SseSpecification::kms_master_key_id));
}
constexpr auto json_fields(json::Shape<Tag>) {
  return json::fields(field("Key", &Tag::key), field("Value", &Tag::value));
}
constexpr auto json_fields(json::Shape<TableClassSummary>) {
  return json::fields(field("TableClass", &TableClassSummary::table_class));
}
constexpr auto json_fields(json::Shape<TableDescription>) {
  using T = TableDescription;
  return json::fields(
      field("TableName", &T::table_name), field("TableArn", &T::table_arn), field("TableId", &T::table_id),
      field("TableStatus", &T::table_status), field("ItemCount", &T::item_count),
      field("TableSizeBytes", &T::table_size_bytes), field("KeySchema", &T::key_schema),
      field("AttributeDefinitions", &T::attribute_definitions), field("BillingModeSummary", &T::billing_mode_summary),
      field("ProvisionedThroughput", &T::provisioned_throughput),
      field("GlobalSecondaryIndexes", &T::global_secondary_indexes),
      field("LocalSecondaryIndexes", &T::local_secondary_indexes), field("CreationDateTime", &T::creation_date_time),
      field("StreamSpecification", &T::stream_specification), field("LatestStreamArn", &T::latest_stream_arn),
      field("LatestStreamLabel", &T::latest_stream_label), field("TableClassSummary", &T::table_class_summary),
      field("DeletionProtectionEnabled", &T::deletion_protection_enabled),
      field("OnDemandThroughput", &T::on_demand_throughput));
}
constexpr auto json_fields(json::Shape<Capacity>) {
  return json::fields(field("ReadCapacityUnits", &Capacity::read_capacity_units),
                      field("WriteCapacityUnits", &Capacity::write_capacity_units),
                      field("CapacityUnits", &Capacity::capacity_units));
}
constexpr auto json_fields(json::Shape<ConsumedCapacity>) {
  using T = ConsumedCapacity;
  return json::fields(field("TableName", &T::table_name), field("CapacityUnits", &T::capacity_units),
                      field("ReadCapacityUnits", &T::read_capacity_units),
                      field("WriteCapacityUnits", &T::write_capacity_units), field("Table", &T::table),
                      field("LocalSecondaryIndexes", &T::local_secondary_indexes),
                      field("GlobalSecondaryIndexes", &T::global_secondary_indexes));
}
constexpr auto json_fields(json::Shape<ItemCollectionMetrics>) {
  return json::fields(field("ItemCollectionKey", &ItemCollectionMetrics::item_collection_key),
                      field("SizeEstimateRangeGB", &ItemCollectionMetrics::size_estimate_range_gb));
}
constexpr auto json_fields(json::Shape<TimeToLiveSpecification>) {
  return json::fields(field("Enabled", &TimeToLiveSpecification::enabled),
                      field("AttributeName", &TimeToLiveSpecification::attribute_name));
}
constexpr auto json_fields(json::Shape<TimeToLiveDescription>) {
  return json::fields(field("TimeToLiveStatus", &TimeToLiveDescription::time_to_live_status),
                      field("AttributeName", &TimeToLiveDescription::attribute_name));
}
constexpr auto json_fields(json::Shape<KeysAndAttributes>) {
  using T = KeysAndAttributes;
  return json::fields(field("Keys", &T::keys), field("ConsistentRead", &T::consistent_read),
                      field("ProjectionExpression", &T::projection_expression),
                      field("ExpressionAttributeNames", &T::expression_attribute_names),
                      field("AttributesToGet", &T::attributes_to_get));
}
constexpr auto json_fields(json::Shape<PutRequest>) { return json::fields(field("Item", &PutRequest::item)); }
constexpr auto json_fields(json::Shape<DeleteRequest>) { return json::fields(field("Key", &DeleteRequest::key)); }
constexpr auto json_fields(json::Shape<WriteRequest>) {
  return json::fields(field("PutRequest", &WriteRequest::put_request),
                      field("DeleteRequest", &WriteRequest::delete_request));
}
constexpr auto json_fields(json::Shape<Get>) {
  return json::fields(field("TableName", &Get::table_name), field("Key", &Get::key),
                      field("ProjectionExpression", &Get::projection_expression),
                      field("ExpressionAttributeNames", &Get::expression_attribute_names));
}
constexpr auto json_fields(json::Shape<TransactGetItem>) { return json::fields(field("Get", &TransactGetItem::get)); }
constexpr auto json_fields(json::Shape<ItemResponse>) { return json::fields(field("Item", &ItemResponse::item)); }

// The members every conditional write action ends with.
template <class Action>
constexpr auto conditional_fields() {
  return json::fields(field("ExpressionAttributeNames", &Action::expression_attribute_names),
                      field("ExpressionAttributeValues", &Action::expression_attribute_values),
                      field("ReturnValuesOnConditionCheckFailure", &Action::return_values_on_condition_check_failure));
}
constexpr auto json_fields(json::Shape<ConditionCheck>) {
  using T = ConditionCheck;
  return std::tuple_cat(json::fields(field("TableName", &T::table_name), field("Key", &T::key),
                                     field("ConditionExpression", &T::condition_expression)),
                        conditional_fields<T>());
}
constexpr auto json_fields(json::Shape<Put>) {
  using T = Put;
  return std::tuple_cat(json::fields(field("TableName", &T::table_name), field("Item", &T::item),
                                     field("ConditionExpression", &T::condition_expression)),
                        conditional_fields<T>());
}
constexpr auto json_fields(json::Shape<Delete>) {
  using T = Delete;
  return std::tuple_cat(json::fields(field("TableName", &T::table_name), field("Key", &T::key),
                                     field("ConditionExpression", &T::condition_expression)),
                        conditional_fields<T>());
}
constexpr auto json_fields(json::Shape<Update>) {
  using T = Update;
  return std::tuple_cat(json::fields(field("TableName", &T::table_name), field("Key", &T::key),
                                     field("UpdateExpression", &T::update_expression),
                                     field("ConditionExpression", &T::condition_expression)),
                        conditional_fields<T>());
}
constexpr auto json_fields(json::Shape<TransactWriteItem>) {
  using T = TransactWriteItem;
  return json::fields(field("ConditionCheck", &T::condition_check), field("Put", &T::put), field("Delete", &T::delete_),
                      field("Update", &T::update));
}
constexpr auto json_fields(json::Shape<CancellationReason>) {
  return json::fields(field("Item", &CancellationReason::item), field("Code", &CancellationReason::code),
                      field("Message", &CancellationReason::message));
}

// ---- requests ----

// The members PutItem, UpdateItem and DeleteItem end with.
template <class Request>
constexpr auto item_write_tail() {
  using T = Request;
  return json::fields(field("ConditionExpression", &T::condition_expression),
                      field("ExpressionAttributeNames", &T::expression_attribute_names),
                      field("ExpressionAttributeValues", &T::expression_attribute_values),
                      field("ReturnValues", &T::return_values),
                      field("ReturnConsumedCapacity", &T::return_consumed_capacity),
                      field("ReturnItemCollectionMetrics", &T::return_item_collection_metrics),
                      field("ReturnValuesOnConditionCheckFailure", &T::return_values_on_condition_check_failure));
}

constexpr auto json_fields(json::Shape<GetItemRequest>) {
  using T = GetItemRequest;
  return json::fields(field("TableName", &T::table_name), field("Key", &T::key),
                      field("ConsistentRead", &T::consistent_read),
                      field("ProjectionExpression", &T::projection_expression),
                      field("ExpressionAttributeNames", &T::expression_attribute_names),
                      field("ReturnConsumedCapacity", &T::return_consumed_capacity));
}
constexpr auto json_fields(json::Shape<PutItemRequest>) {
  using T = PutItemRequest;
  return std::tuple_cat(json::fields(field("TableName", &T::table_name), field("Item", &T::item)),
                        item_write_tail<T>());
}
constexpr auto json_fields(json::Shape<UpdateItemRequest>) {
  using T = UpdateItemRequest;
  return std::tuple_cat(json::fields(field("TableName", &T::table_name), field("Key", &T::key),
                                     field("UpdateExpression", &T::update_expression)),
                        item_write_tail<T>());
}
constexpr auto json_fields(json::Shape<DeleteItemRequest>) {
  using T = DeleteItemRequest;
  return std::tuple_cat(json::fields(field("TableName", &T::table_name), field("Key", &T::key)), item_write_tail<T>());
}
constexpr auto json_fields(json::Shape<ExecuteStatementRequest>) {
  using T = ExecuteStatementRequest;
  return json::fields(field("Statement", &T::statement), field("Parameters", &T::parameters),
                      field("ConsistentRead", &T::consistent_read), field("NextToken", &T::next_token),
                      field("Limit", &T::limit), field("ReturnConsumedCapacity", &T::return_consumed_capacity),
                      field("ReturnValuesOnConditionCheckFailure", &T::return_values_on_condition_check_failure));
}
constexpr auto json_fields(json::Shape<QueryRequest>) {
  using T = QueryRequest;
  return json::fields(
      field("TableName", &T::table_name), field("IndexName", &T::index_name), field("Select", &T::select),
      field("Limit", &T::limit), field("ConsistentRead", &T::consistent_read),
      field("ScanIndexForward", &T::scan_index_forward), field("ExclusiveStartKey", &T::exclusive_start_key),
      field("ReturnConsumedCapacity", &T::return_consumed_capacity),
      field("ProjectionExpression", &T::projection_expression), field("FilterExpression", &T::filter_expression),
      field("KeyConditionExpression", &T::key_condition_expression),
      field("ExpressionAttributeNames", &T::expression_attribute_names),
      field("ExpressionAttributeValues", &T::expression_attribute_values));
}
constexpr auto json_fields(json::Shape<ScanRequest>) {
  using T = ScanRequest;
  return json::fields(
      field("TableName", &T::table_name), field("IndexName", &T::index_name), field("Select", &T::select),
      field("Limit", &T::limit), field("Segment", &T::segment), field("TotalSegments", &T::total_segments),
      field("ConsistentRead", &T::consistent_read), field("ExclusiveStartKey", &T::exclusive_start_key),
      field("ReturnConsumedCapacity", &T::return_consumed_capacity),
      field("ProjectionExpression", &T::projection_expression), field("FilterExpression", &T::filter_expression),
      field("ExpressionAttributeNames", &T::expression_attribute_names),
      field("ExpressionAttributeValues", &T::expression_attribute_values));
}
constexpr auto json_fields(json::Shape<DescribeTableRequest>) {
  return json::fields(field("TableName", &DescribeTableRequest::table_name));
}
constexpr auto json_fields(json::Shape<DescribeTimeToLiveRequest>) {
  return json::fields(field("TableName", &DescribeTimeToLiveRequest::table_name));
}
constexpr auto json_fields(json::Shape<UpdateTimeToLiveRequest>) {
  return json::fields(field("TableName", &UpdateTimeToLiveRequest::table_name),
                      field("TimeToLiveSpecification", &UpdateTimeToLiveRequest::time_to_live_specification));
}
constexpr auto json_fields(json::Shape<ListTablesRequest>) {
  return json::fields(field("ExclusiveStartTableName", &ListTablesRequest::exclusive_start_table_name),
                      field("Limit", &ListTablesRequest::limit));
}
constexpr auto json_fields(json::Shape<CreateTableRequest>) {
  using T = CreateTableRequest;
  return json::fields(
      field("TableName", &T::table_name), field("AttributeDefinitions", &T::attribute_definitions),
      field("KeySchema", &T::key_schema), field("LocalSecondaryIndexes", &T::local_secondary_indexes),
      field("GlobalSecondaryIndexes", &T::global_secondary_indexes), field("BillingMode", &T::billing_mode),
      field("ProvisionedThroughput", &T::provisioned_throughput),
      field("StreamSpecification", &T::stream_specification), field("SSESpecification", &T::sse_specification),
      field("Tags", &T::tags), field("TableClass", &T::table_class),
      field("DeletionProtectionEnabled", &T::deletion_protection_enabled),
      field("OnDemandThroughput", &T::on_demand_throughput));
}
constexpr auto json_fields(json::Shape<DeleteTableRequest>) {
  return json::fields(field("TableName", &DeleteTableRequest::table_name));
}
constexpr auto json_fields(json::Shape<BatchGetItemRequest>) {
  return json::fields(field("RequestItems", &BatchGetItemRequest::request_items),
                      field("ReturnConsumedCapacity", &BatchGetItemRequest::return_consumed_capacity));
}
constexpr auto json_fields(json::Shape<BatchWriteItemRequest>) {
  using T = BatchWriteItemRequest;
  return json::fields(field("RequestItems", &T::request_items),
                      field("ReturnConsumedCapacity", &T::return_consumed_capacity),
                      field("ReturnItemCollectionMetrics", &T::return_item_collection_metrics));
}
constexpr auto json_fields(json::Shape<TransactGetItemsRequest>) {
  return json::fields(field("TransactItems", &TransactGetItemsRequest::transact_items),
                      field("ReturnConsumedCapacity", &TransactGetItemsRequest::return_consumed_capacity));
}
constexpr auto json_fields(json::Shape<TransactWriteItemsRequest>) {
  using T = TransactWriteItemsRequest;
  return json::fields(field("TransactItems", &T::transact_items),
                      field("ReturnConsumedCapacity", &T::return_consumed_capacity),
                      field("ReturnItemCollectionMetrics", &T::return_item_collection_metrics),
                      field("ClientRequestToken", &T::client_request_token));
}

// ---- replies ----

template <class Reply>
constexpr auto item_write_reply() {
  return json::fields(field("Attributes", &Reply::attributes), field("ConsumedCapacity", &Reply::consumed_capacity),
                      field("ItemCollectionMetrics", &Reply::item_collection_metrics));
}

constexpr auto json_fields(json::Shape<GetItemResponse>) {
  return json::fields(field("Item", &GetItemResponse::item),
                      field("ConsumedCapacity", &GetItemResponse::consumed_capacity));
}
constexpr auto json_fields(json::Shape<PutItemResponse>) { return item_write_reply<PutItemResponse>(); }
constexpr auto json_fields(json::Shape<UpdateItemResponse>) { return item_write_reply<UpdateItemResponse>(); }
constexpr auto json_fields(json::Shape<DeleteItemResponse>) { return item_write_reply<DeleteItemResponse>(); }
constexpr auto json_fields(json::Shape<ExecuteStatementResponse>) {
  using T = ExecuteStatementResponse;
  return json::fields(field("Items", &T::items), field("NextToken", &T::next_token),
                      field("ConsumedCapacity", &T::consumed_capacity),
                      field("LastEvaluatedKey", &T::last_evaluated_key));
}
// Query and Scan.
constexpr auto json_fields(json::Shape<QueryResponse>) {
  using T = QueryResponse;
  return json::fields(field("Items", &T::items), field("Count", &T::count), field("ScannedCount", &T::scanned_count),
                      field("LastEvaluatedKey", &T::last_evaluated_key),
                      field("ConsumedCapacity", &T::consumed_capacity));
}
constexpr auto json_fields(json::Shape<DescribeTableResponse>) {
  return json::fields(field("Table", &DescribeTableResponse::table));
}
constexpr auto json_fields(json::Shape<DescribeTimeToLiveResponse>) {
  return json::fields(field("TimeToLiveDescription", &DescribeTimeToLiveResponse::time_to_live_description));
}
constexpr auto json_fields(json::Shape<UpdateTimeToLiveResponse>) {
  return json::fields(field("TimeToLiveSpecification", &UpdateTimeToLiveResponse::time_to_live_specification));
}
constexpr auto json_fields(json::Shape<ListTablesResponse>) {
  return json::fields(field("TableNames", &ListTablesResponse::table_names),
                      field("LastEvaluatedTableName", &ListTablesResponse::last_evaluated_table_name));
}
constexpr auto json_fields(json::Shape<CreateTableResponse>) {
  return json::fields(field("TableDescription", &CreateTableResponse::table_description));
}
constexpr auto json_fields(json::Shape<DeleteTableResponse>) {
  return json::fields(field("TableDescription", &DeleteTableResponse::table_description));
}
constexpr auto json_fields(json::Shape<BatchGetItemResponse>) {
  using T = BatchGetItemResponse;
  return json::fields(field("Responses", &T::responses), field("UnprocessedKeys", &T::unprocessed_keys),
                      field("ConsumedCapacity", &T::consumed_capacity));
}
constexpr auto json_fields(json::Shape<BatchWriteItemResponse>) {
  using T = BatchWriteItemResponse;
  return json::fields(field("UnprocessedItems", &T::unprocessed_items),
                      field("ConsumedCapacity", &T::consumed_capacity),
                      field("ItemCollectionMetrics", &T::item_collection_metrics));
}
constexpr auto json_fields(json::Shape<TransactGetItemsResponse>) {
  return json::fields(field("Responses", &TransactGetItemsResponse::responses),
                      field("ConsumedCapacity", &TransactGetItemsResponse::consumed_capacity));
}
constexpr auto json_fields(json::Shape<TransactWriteItemsResponse>) {
  return json::fields(field("ConsumedCapacity", &TransactWriteItemsResponse::consumed_capacity),
                      field("ItemCollectionMetrics", &TransactWriteItemsResponse::item_collection_metrics));
}

// The body of a TransactionCanceledException, the member this system reads.
struct CancellationBody {
  std::optional<std::vector<CancellationReason>> reasons{};
};
constexpr auto json_fields(json::Shape<CancellationBody>) {
  return json::fields(field("CancellationReasons", &CancellationBody::reasons));
}

}  // namespace platform::aws::dynamodb
