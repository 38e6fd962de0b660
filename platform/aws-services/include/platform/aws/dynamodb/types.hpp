/*
 * Value types nested in the requests and replies of operations.hpp; they hold data only and
 * enforce no rule themselves. Table settings often come in two forms: one that is sent, with plain
 * members for what the API requires, and a description read back, whose members are all optional.
 * Writes also come in two families: PutRequest and DeleteRequest serve batches, where the table
 * name is the map key and conditions are not possible, while Put, Delete, Update and
 * ConditionCheck serve transactions and each name their own table.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/aws/dynamodb/attribute_value.hpp"

// The shapes DynamoDB requests and replies share. Member names follow the
// API's (snake_case); every member the API marks optional is optional here,
// so "absent" and "empty" stay apart. Enumerations stay texts: DynamoDB adds
// values, and an unknown one must pass through unchanged.
namespace platform::aws::dynamodb {

using NameMap = std::map<std::string, std::string>;

struct KeySchemaElement {
  std::string attribute_name{};
  // In a schema the "HASH" element comes first, followed by at most one "RANGE" element.
  std::string key_type{};  // "HASH" or "RANGE"
};

struct AttributeDefinition {
  std::string attribute_name{};
  std::string attribute_type{};  // "S", "N" or "B"
};

struct Projection {
  std::optional<std::string> projection_type{};  // "ALL", "KEYS_ONLY", "INCLUDE"
  // Goes with "INCLUDE" only. Key attributes are projected in any case and need no mention.
  std::optional<std::vector<std::string>> non_key_attributes{};
};

struct ProvisionedThroughput {
  std::int64_t read_capacity_units = 0;
  std::int64_t write_capacity_units = 0;
};

struct ProvisionedThroughputDescription {
  std::optional<std::int64_t> read_capacity_units{};
  std::optional<std::int64_t> write_capacity_units{};
  std::optional<std::int64_t> number_of_decreases_today{};
};

struct OnDemandThroughput {
  std::optional<std::int64_t> max_read_request_units{};
  std::optional<std::int64_t> max_write_request_units{};
};

struct GlobalSecondaryIndex {
  std::string index_name{};
  std::vector<KeySchemaElement> key_schema{};
  Projection projection{};
  // A global index has capacity of its own, so it needs this when the table is "PROVISIONED".
  std::optional<ProvisionedThroughput> provisioned_throughput{};
  std::optional<OnDemandThroughput> on_demand_throughput{};
};

// Has no throughput member because a local index draws on the capacity of its table.
struct LocalSecondaryIndex {
  std::string index_name{};
  std::vector<KeySchemaElement> key_schema{};
  Projection projection{};
};

struct GlobalSecondaryIndexDescription {
  std::optional<std::string> index_name{};
  std::optional<std::string> index_arn{};
  std::optional<std::string> index_status{};
  // True while the index is still being filled from existing items.
  std::optional<bool> backfilling{};
  std::optional<std::vector<KeySchemaElement>> key_schema{};
  std::optional<Projection> projection{};
  std::optional<std::int64_t> item_count{};
  std::optional<std::int64_t> index_size_bytes{};
  std::optional<ProvisionedThroughputDescription> provisioned_throughput{};
  std::optional<OnDemandThroughput> on_demand_throughput{};
};

struct LocalSecondaryIndexDescription {
  std::optional<std::string> index_name{};
  std::optional<std::string> index_arn{};
  std::optional<std::vector<KeySchemaElement>> key_schema{};
  std::optional<Projection> projection{};
  std::optional<std::int64_t> item_count{};
  std::optional<std::int64_t> index_size_bytes{};
};

struct BillingModeSummary {
  std::optional<std::string> billing_mode{};  // "PROVISIONED", "PAY_PER_REQUEST"
  std::optional<double> last_update_to_pay_per_request_date_time{};
};

struct StreamSpecification {
  bool stream_enabled = false;
  // Set only when stream_enabled is true; it chooses what each stream record carries, such as keys
  // or item images.
  std::optional<std::string> stream_view_type{};
};

struct SseSpecification {
  std::optional<bool> enabled{};
  std::optional<std::string> sse_type{};
  std::optional<std::string> kms_master_key_id{};
};

struct Tag {
  std::string key{};
  std::string value{};
};

struct TableClassSummary {
  std::optional<std::string> table_class{};
};

// DynamoDB's TableDescription, the members this system reads.
struct TableDescription {
  std::optional<std::string> table_name{};
  std::optional<std::string> table_arn{};
  std::optional<std::string> table_id{};
  std::optional<std::string> table_status{};
  // Refreshed by the service only from time to time, so it is an estimate and no proof that a
  // table is empty.
  std::optional<std::int64_t> item_count{};
  std::optional<std::int64_t> table_size_bytes{};
  std::optional<std::vector<KeySchemaElement>> key_schema{};
  std::optional<std::vector<AttributeDefinition>> attribute_definitions{};
  std::optional<BillingModeSummary> billing_mode_summary{};
  std::optional<ProvisionedThroughputDescription> provisioned_throughput{};
  std::optional<std::vector<GlobalSecondaryIndexDescription>> global_secondary_indexes{};
  std::optional<std::vector<LocalSecondaryIndexDescription>> local_secondary_indexes{};
  // Seconds since the Unix epoch, with a fraction.
  std::optional<double> creation_date_time{};
  std::optional<StreamSpecification> stream_specification{};
  std::optional<std::string> latest_stream_arn{};
  std::optional<std::string> latest_stream_label{};
  std::optional<TableClassSummary> table_class_summary{};
  std::optional<bool> deletion_protection_enabled{};
  std::optional<OnDemandThroughput> on_demand_throughput{};
};

struct Capacity {
  std::optional<double> read_capacity_units{};
  std::optional<double> write_capacity_units{};
  std::optional<double> capacity_units{};
};

struct ConsumedCapacity {
  std::optional<std::string> table_name{};
  std::optional<double> capacity_units{};
  std::optional<double> read_capacity_units{};
  std::optional<double> write_capacity_units{};
  // The split into table and indexes is reported for "INDEXES"; "TOTAL" gives just the sum in
  // capacity_units.
  std::optional<Capacity> table{};
  std::optional<std::map<std::string, Capacity>> local_secondary_indexes{};
  std::optional<std::map<std::string, Capacity>> global_secondary_indexes{};
};

struct ItemCollectionMetrics {
  std::optional<AttributeMap> item_collection_key{};
  // Two numbers, the lower and upper bound of the estimated size in gigabytes.
  std::optional<std::vector<double>> size_estimate_range_gb{};
};

struct TimeToLiveSpecification {
  bool enabled = false;
  // The item attribute that holds the expiry time, a number in whole seconds since the Unix epoch.
  std::string attribute_name{};
};

struct TimeToLiveDescription {
  // The "-ING" values are transitional: a change takes a while to reach the whole table.
  std::optional<std::string> time_to_live_status{};  // "ENABLING", "DISABLING", "ENABLED", "DISABLED"
  std::optional<std::string> attribute_name{};
};

struct KeysAndAttributes {
  // The other members apply to all of these keys alike; one table cannot mix projections or
  // consistency within a batch.
  std::vector<AttributeMap> keys{};
  std::optional<bool> consistent_read{};
  std::optional<std::string> projection_expression{};
  std::optional<NameMap> expression_attribute_names{};
  // The older way to choose attributes; it cannot be combined with projection_expression.
  std::optional<std::vector<std::string>> attributes_to_get{};
};

struct PutRequest {
  AttributeMap item{};
};

struct DeleteRequest {
  AttributeMap key{};
};

// Exactly one of the two is set.
struct WriteRequest {
  std::optional<PutRequest> put_request{};
  std::optional<DeleteRequest> delete_request{};
};

struct Get {
  std::string table_name{};
  AttributeMap key{};
  std::optional<std::string> projection_expression{};
  std::optional<NameMap> expression_attribute_names{};
};

// Wraps the action in an object of its own, as the API nests each one under a "Get" member.
struct TransactGetItem {
  Get get{};
};

struct ItemResponse {
  std::optional<AttributeMap> item{};
};

// Writes nothing: it makes the whole transaction fail when the condition does not hold for an item
// the other actions leave alone.
struct ConditionCheck {
  std::string table_name{};
  AttributeMap key{};
  std::string condition_expression{};
  std::optional<NameMap> expression_attribute_names{};
  std::optional<AttributeMap> expression_attribute_values{};
  std::optional<std::string> return_values_on_condition_check_failure{};
};

struct Put {
  std::string table_name{};
  AttributeMap item{};
  std::optional<std::string> condition_expression{};
  std::optional<NameMap> expression_attribute_names{};
  std::optional<AttributeMap> expression_attribute_values{};
  std::optional<std::string> return_values_on_condition_check_failure{};
};

struct Delete {
  std::string table_name{};
  AttributeMap key{};
  std::optional<std::string> condition_expression{};
  std::optional<NameMap> expression_attribute_names{};
  std::optional<AttributeMap> expression_attribute_values{};
  std::optional<std::string> return_values_on_condition_check_failure{};
};

struct Update {
  std::string table_name{};
  AttributeMap key{};
  // Required in a transaction, so a plain text here, whereas UpdateItemRequest may leave it out.
  std::string update_expression{};
  std::optional<std::string> condition_expression{};
  std::optional<NameMap> expression_attribute_names{};
  std::optional<AttributeMap> expression_attribute_values{};
  std::optional<std::string> return_values_on_condition_check_failure{};
};

// Exactly one of the four is set.
struct TransactWriteItem {
  std::optional<ConditionCheck> condition_check{};
  std::optional<Put> put{};
  // The trailing underscore is there because delete is a C++ keyword.
  std::optional<Delete> delete_{};
  std::optional<Update> update{};
};

// One reason of a TransactionCanceledException, in the order of the actions.
struct CancellationReason {
  // Present only when the action asked for "ALL_OLD" in return_values_on_condition_check_failure.
  std::optional<AttributeMap> item{};
  // Actions that were not at fault still get an entry, with "None": if the second of three fails
  // its condition, the codes are "None", "ConditionalCheckFailed", "None", so the index identifies
  // the action.
  std::optional<std::string> code{};
  std::optional<std::string> message{};
};

}  // namespace platform::aws::dynamodb
