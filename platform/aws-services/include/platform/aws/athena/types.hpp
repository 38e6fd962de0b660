#pragma once

// The request and reply shapes of the Athena operations this system uses.
// Every member is optional as on the wire unless the service requires it in
// a request; enumerations are kept as the texts the service sends, so a
// value added to the service later arrives unchanged.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::aws::athena {

// An instant as Athena sends it: epoch seconds with a decimal fraction,
// read from the number's text so that no digit is lost (a double cannot
// hold 1700000000.0000015). `nanos` is always in [0, 1e9); digits below the
// nanosecond are cut off.
struct EpochTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend bool operator==(const EpochTime&, const EpochTime&) = default;
};

// Reads a JSON number's text ("1700000000", "1700000000.25", "1.7E9",
// "-1.5") into an instant; none when it is not a number or lies outside the
// signed 64-bit range of seconds.
std::optional<EpochTime> epoch_time_from_text(std::string_view number);

// ---- query executions ----

struct QueryExecutionContext {
  std::optional<std::string> database{};
  std::optional<std::string> catalog{};
};

struct EncryptionConfiguration {
  std::optional<std::string> encryption_option{};  // "SSE_S3", "SSE_KMS", "CSE_KMS", or as sent
  std::optional<std::string> kms_key{};
};

struct ResultConfiguration {
  std::optional<std::string> output_location{};
  std::optional<EncryptionConfiguration> encryption_configuration{};
  std::optional<std::string> expected_bucket_owner{};
};

struct QueryExecutionStatus {
  std::optional<std::string> state{};  // "QUEUED", "RUNNING", "SUCCEEDED", "FAILED", "CANCELLED", or as sent
  std::optional<std::string> state_change_reason{};
  std::optional<EpochTime> submission_date_time{};
  std::optional<EpochTime> completion_date_time{};
};

struct QueryExecutionStatistics {
  std::optional<std::int64_t> engine_execution_time_in_millis{};
  std::optional<std::int64_t> data_scanned_in_bytes{};
  std::optional<std::int64_t> total_execution_time_in_millis{};
  std::optional<std::int64_t> query_queue_time_in_millis{};
  std::optional<std::int64_t> service_processing_time_in_millis{};
};

struct QueryExecution {
  std::optional<std::string> query_execution_id{};
  std::optional<std::string> query{};
  std::optional<std::string> statement_type{};  // "DDL", "DML", "UTILITY", or as sent
  std::optional<ResultConfiguration> result_configuration{};
  std::optional<QueryExecutionContext> query_execution_context{};
  std::optional<QueryExecutionStatus> status{};
  std::optional<QueryExecutionStatistics> statistics{};
  std::optional<std::string> work_group{};
  std::optional<std::vector<std::string>> execution_parameters{};
};

struct StartQueryExecutionRequest {
  std::string query_string{};
  std::optional<std::string> client_request_token{};
  std::optional<QueryExecutionContext> query_execution_context{};
  std::optional<ResultConfiguration> result_configuration{};
  std::optional<std::string> work_group{};
  std::optional<std::vector<std::string>> execution_parameters{};
};
struct StartQueryExecutionResponse {
  std::optional<std::string> query_execution_id{};
  std::optional<std::string> request_id{};
};

struct GetQueryExecutionRequest {
  std::string query_execution_id{};
};
struct GetQueryExecutionResponse {
  std::optional<QueryExecution> query_execution{};
  std::optional<std::string> request_id{};
};

struct StopQueryExecutionRequest {
  std::string query_execution_id{};
};
struct StopQueryExecutionResponse {
  std::optional<std::string> request_id{};
};

// ---- query results ----

struct Datum {
  std::optional<std::string> var_char_value{};  // absent: a NULL cell
};

struct Row {
  std::optional<std::vector<Datum>> data{};
};

struct ColumnInfo {
  std::optional<std::string> catalog_name{};
  std::optional<std::string> schema_name{};
  std::optional<std::string> table_name{};
  std::optional<std::string> name{};
  std::optional<std::string> label{};
  std::optional<std::string> type{};
  std::optional<std::int32_t> precision{};
  std::optional<std::int32_t> scale{};
  std::optional<std::string> nullable{};  // "NOT_NULL", "NULLABLE", "UNKNOWN", or as sent
  std::optional<bool> case_sensitive{};
};

struct ResultSetMetadata {
  std::optional<std::vector<ColumnInfo>> column_info{};
};

struct ResultSet {
  std::optional<std::vector<Row>> rows{};
  std::optional<ResultSetMetadata> result_set_metadata{};
};

struct GetQueryResultsRequest {
  std::string query_execution_id{};
  std::optional<std::string> next_token{};
  std::optional<std::int32_t> max_results{};
};
struct GetQueryResultsResponse {
  std::optional<std::int64_t> update_count{};
  std::optional<ResultSet> result_set{};
  std::optional<std::string> next_token{};
  std::optional<std::string> request_id{};
};

// ---- catalogues, databases, tables ----

struct Database {
  std::optional<std::string> name{};
  std::optional<std::string> description{};
  std::optional<std::map<std::string, std::string>> parameters{};
};

struct Column {
  std::optional<std::string> name{};
  std::optional<std::string> type{};
  std::optional<std::string> comment{};
};

struct TableMetadata {
  std::optional<std::string> name{};
  std::optional<EpochTime> create_time{};
  std::optional<EpochTime> last_access_time{};
  std::optional<std::string> table_type{};
  std::optional<std::vector<Column>> columns{};
  std::optional<std::vector<Column>> partition_keys{};
  std::optional<std::map<std::string, std::string>> parameters{};  // ordered by key; a repeated key keeps the later
};

struct DataCatalogSummary {
  std::optional<std::string> catalog_name{};
  std::optional<std::string> type{};             // "LAMBDA", "GLUE", "HIVE", "FEDERATED", or as sent
  std::optional<std::string> status{};           // "CREATE_COMPLETE", ..., or as sent
  std::optional<std::string> connection_type{};  // "DYNAMODB", "MYSQL", ..., or as sent
  std::optional<std::string> error{};
};

struct ListDatabasesRequest {
  std::string catalog_name{};
  std::optional<std::string> next_token{};
  std::optional<std::int32_t> max_results{};
  std::optional<std::string> work_group{};
};
struct ListDatabasesResponse {
  std::optional<std::vector<Database>> database_list{};
  std::optional<std::string> next_token{};
  std::optional<std::string> request_id{};
};

struct ListTableMetadataRequest {
  std::string catalog_name{};
  std::optional<std::string> database_name{};
  std::optional<std::string> expression{};
  std::optional<std::string> next_token{};
  std::optional<std::int32_t> max_results{};
  std::optional<std::string> work_group{};
};
struct ListTableMetadataResponse {
  std::optional<std::vector<TableMetadata>> table_metadata_list{};
  std::optional<std::string> next_token{};
  std::optional<std::string> request_id{};
};

struct GetTableMetadataRequest {
  std::string catalog_name{};
  std::optional<std::string> database_name{};
  std::optional<std::string> table_name{};
  std::optional<std::string> work_group{};
};
struct GetTableMetadataResponse {
  std::optional<TableMetadata> table_metadata{};
  std::optional<std::string> request_id{};
};

struct ListDataCatalogsRequest {
  std::optional<std::string> next_token{};
  std::optional<std::int32_t> max_results{};
  std::optional<std::string> work_group{};
};
struct ListDataCatalogsResponse {
  std::optional<std::vector<DataCatalogSummary>> data_catalogs_summary{};
  std::optional<std::string> next_token{};
  std::optional<std::string> request_id{};
};

// ---- workgroups ----

struct EngineVersion {
  std::optional<std::string> selected_engine_version{};
  std::optional<std::string> effective_engine_version{};
};

struct ManagedQueryResultsConfiguration {
  std::optional<bool> enabled{};
};

struct WorkGroupConfiguration {
  std::optional<ResultConfiguration> result_configuration{};
  std::optional<bool> enforce_work_group_configuration{};
  std::optional<bool> publish_cloud_watch_metrics_enabled{};
  std::optional<std::int64_t> bytes_scanned_cutoff_per_query{};
  std::optional<bool> requester_pays_enabled{};
  std::optional<EngineVersion> engine_version{};
  std::optional<ManagedQueryResultsConfiguration> managed_query_results_configuration{};
};

struct WorkGroup {
  std::optional<std::string> name{};
  std::optional<std::string> state{};  // "ENABLED", "DISABLED", or as sent
  std::optional<WorkGroupConfiguration> configuration{};
  std::optional<std::string> description{};
  std::optional<EpochTime> creation_time{};
};

struct WorkGroupSummary {
  std::optional<std::string> name{};
  std::optional<std::string> state{};
  std::optional<std::string> description{};
  std::optional<EpochTime> creation_time{};
  std::optional<EngineVersion> engine_version{};
};

struct ListWorkGroupsRequest {
  std::optional<std::string> next_token{};
  std::optional<std::int32_t> max_results{};
};
struct ListWorkGroupsResponse {
  std::optional<std::vector<WorkGroupSummary>> work_groups{};
  std::optional<std::string> next_token{};
  std::optional<std::string> request_id{};
};

struct GetWorkGroupRequest {
  std::string work_group{};
};
struct GetWorkGroupResponse {
  std::optional<WorkGroup> work_group{};
  std::optional<std::string> request_id{};
};

}  // namespace platform::aws::athena
