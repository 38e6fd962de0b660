/*
 * Maps the Athena request and reply structs to their JSON member names. The json::Shape argument
 * carries no data; its type picks the overload for a struct, and a struct nested in another is
 * handled through its own table. The client's run() depends on these tables at both ends: the
 * request's table when it writes the body and the response's when it reads the reply. A misspelt
 * wire name still compiles, and on the reply side it just leaves the member unset, so compare
 * names with the service's API with care.
 */
#pragma once

#include <platform/json/fields.hpp>

#include "platform/aws/athena/types.hpp"

// The JSON 1.1 bodies of the Athena operations, one field table per shape
// (wire name -> member), in the order the members go on the wire. Requests
// are written with only the members that are set; replies are read member by
// member, unknown members skipped.
namespace platform::aws::athena {

using json::field;

// An instant is a JSON number read and written through its exact text.
bool stream_read(json::StreamReader& in, EpochTime& out);
// EpochTime has this pair of functions in place of a field table because on the wire it is a bare
// number, not an object. Both are defined in athena_client.cpp and declared here so that they are
// visible wherever the tables are used.
void stream_write(json::Writer& w, const EpochTime& v);

// Travels both ways: written inside StartQueryExecutionRequest and read back inside
// QueryExecution, so a change here affects both.
constexpr auto json_fields(json::Shape<QueryExecutionContext>) {
  return json::fields(field("Database", &QueryExecutionContext::database),
                      field("Catalog", &QueryExecutionContext::catalog));
}
// Reached through ResultConfiguration, not from an operation directly.
constexpr auto json_fields(json::Shape<EncryptionConfiguration>) {
  return json::fields(field("EncryptionOption", &EncryptionConfiguration::encryption_option),
                      field("KmsKey", &EncryptionConfiguration::kms_key));
}
// Shared by three shapes: the start request, the QueryExecution read back, and a work group's
// configuration.
constexpr auto json_fields(json::Shape<ResultConfiguration>) {
  return json::fields(field("OutputLocation", &ResultConfiguration::output_location),
                      field("EncryptionConfiguration", &ResultConfiguration::encryption_configuration),
                      field("ExpectedBucketOwner", &ResultConfiguration::expected_bucket_owner));
}
constexpr auto json_fields(json::Shape<QueryExecutionStatus>) {
  using T = QueryExecutionStatus;
  return json::fields(field("State", &T::state), field("StateChangeReason", &T::state_change_reason),
                      field("SubmissionDateTime", &T::submission_date_time),
                      field("CompletionDateTime", &T::completion_date_time));
}
// Durations are in milliseconds and the scanned amount in bytes, as the wire names say; no unit is
// converted on the way in.
constexpr auto json_fields(json::Shape<QueryExecutionStatistics>) {
  using T = QueryExecutionStatistics;
  return json::fields(field("EngineExecutionTimeInMillis", &T::engine_execution_time_in_millis),
                      field("DataScannedInBytes", &T::data_scanned_in_bytes),
                      field("TotalExecutionTimeInMillis", &T::total_execution_time_in_millis),
                      field("QueryQueueTimeInMillis", &T::query_queue_time_in_millis),
                      field("ServiceProcessingTimeInMillis", &T::service_processing_time_in_millis));
}
// Status and Statistics are objects with tables of their own. Status is optional in the struct, so
// code that looks for the query's state has to check for it first.
constexpr auto json_fields(json::Shape<QueryExecution>) {
  using T = QueryExecution;
  return json::fields(field("QueryExecutionId", &T::query_execution_id), field("Query", &T::query),
                      field("StatementType", &T::statement_type),
                      field("ResultConfiguration", &T::result_configuration),
                      field("QueryExecutionContext", &T::query_execution_context), field("Status", &T::status),
                      field("Statistics", &T::statistics), field("WorkGroup", &T::work_group),
                      field("ExecutionParameters", &T::execution_parameters));
}
// ClientRequestToken makes a repeated start idempotent on the service's side. Neither this table
// nor run() makes one up, so it has to be in the request already.
constexpr auto json_fields(json::Shape<StartQueryExecutionRequest>) {
  using T = StartQueryExecutionRequest;
  return json::fields(field("QueryString", &T::query_string), field("ClientRequestToken", &T::client_request_token),
                      field("QueryExecutionContext", &T::query_execution_context),
                      field("ResultConfiguration", &T::result_configuration), field("WorkGroup", &T::work_group),
                      field("ExecutionParameters", &T::execution_parameters));
}
// The id read here is the handle for the following calls: polling with GetQueryExecution,
// stopping, and fetching the results.
constexpr auto json_fields(json::Shape<StartQueryExecutionResponse>) {
  return json::fields(field("QueryExecutionId", &StartQueryExecutionResponse::query_execution_id));
}
constexpr auto json_fields(json::Shape<GetQueryExecutionRequest>) {
  return json::fields(field("QueryExecutionId", &GetQueryExecutionRequest::query_execution_id));
}
// The whole reply sits one level down, under "QueryExecution"; a blank body leaves that member
// empty.
constexpr auto json_fields(json::Shape<GetQueryExecutionResponse>) {
  return json::fields(field("QueryExecution", &GetQueryExecutionResponse::query_execution));
}
constexpr auto json_fields(json::Shape<StopQueryExecutionRequest>) {
  return json::fields(field("QueryExecutionId", &StopQueryExecutionRequest::query_execution_id));
}
// The table is empty because the reply has no members to read, but it must exist: run() names the
// response type in read_record_text as for the other operations. The request id is still filled in
// from the HTTP reply.
constexpr auto json_fields(json::Shape<StopQueryExecutionResponse>) { return json::fields(); }

// A cell is an object with one text member, whatever the column's type; a cell without
// "VarCharValue" leaves the member unset, which is how a SQL NULL differs from an empty string.
constexpr auto json_fields(json::Shape<Datum>) { return json::fields(field("VarCharValue", &Datum::var_char_value)); }
// The cells are matched to columns by position, as a cell carries no column name.
constexpr auto json_fields(json::Shape<Row>) { return json::fields(field("Data", &Row::data)); }
constexpr auto json_fields(json::Shape<ColumnInfo>) {
  using T = ColumnInfo;
  return json::fields(field("CatalogName", &T::catalog_name), field("SchemaName", &T::schema_name),
                      field("TableName", &T::table_name), field("Name", &T::name), field("Label", &T::label),
                      field("Type", &T::type), field("Precision", &T::precision), field("Scale", &T::scale),
                      field("Nullable", &T::nullable), field("CaseSensitive", &T::case_sensitive));
}
// The wire name is singular although it holds the list of columns, one ColumnInfo for each.
constexpr auto json_fields(json::Shape<ResultSetMetadata>) {
  return json::fields(field("ColumnInfo", &ResultSetMetadata::column_info));
}
// Rows hold the text of the cells, and the metadata beside them tells how to interpret it.
constexpr auto json_fields(json::Shape<ResultSet>) {
  return json::fields(field("Rows", &ResultSet::rows), field("ResultSetMetadata", &ResultSet::result_set_metadata));
}
// For a further page, repeat the request with the same QueryExecutionId and the NextToken of the
// previous reply.
constexpr auto json_fields(json::Shape<GetQueryResultsRequest>) {
  using T = GetQueryResultsRequest;
  return json::fields(field("QueryExecutionId", &T::query_execution_id), field("NextToken", &T::next_token),
                      field("MaxResults", &T::max_results));
}
// NextToken stands beside the result set, not inside it; when it is missing, there are no more
// pages.
constexpr auto json_fields(json::Shape<GetQueryResultsResponse>) {
  using T = GetQueryResultsResponse;
  return json::fields(field("UpdateCount", &T::update_count), field("ResultSet", &T::result_set),
                      field("NextToken", &T::next_token));
}

constexpr auto json_fields(json::Shape<Database>) {
  return json::fields(field("Name", &Database::name), field("Description", &Database::description),
                      field("Parameters", &Database::parameters));
}
// Serves ordinary columns and partition keys alike; what sets them apart is the list of
// TableMetadata they appear in.
constexpr auto json_fields(json::Shape<Column>) {
  return json::fields(field("Name", &Column::name), field("Type", &Column::type), field("Comment", &Column::comment));
}
// Used by two replies: in a list from ListTableMetadata and alone from GetTableMetadata. The two
// times are EpochTime numbers, not date strings.
constexpr auto json_fields(json::Shape<TableMetadata>) {
  using T = TableMetadata;
  return json::fields(field("Name", &T::name), field("CreateTime", &T::create_time),
                      field("LastAccessTime", &T::last_access_time), field("TableType", &T::table_type),
                      field("Columns", &T::columns), field("PartitionKeys", &T::partition_keys),
                      field("Parameters", &T::parameters));
}
// Error is the service's own text and is scrubbed for each entry of the list by
// scrub_service_texts in athena_client.cpp.
constexpr auto json_fields(json::Shape<DataCatalogSummary>) {
  using T = DataCatalogSummary;
  return json::fields(field("CatalogName", &T::catalog_name), field("Type", &T::type), field("Status", &T::status),
                      field("ConnectionType", &T::connection_type), field("Error", &T::error));
}
constexpr auto json_fields(json::Shape<ListDatabasesRequest>) {
  using T = ListDatabasesRequest;
  return json::fields(field("CatalogName", &T::catalog_name), field("NextToken", &T::next_token),
                      field("MaxResults", &T::max_results), field("WorkGroup", &T::work_group));
}
constexpr auto json_fields(json::Shape<ListDatabasesResponse>) {
  return json::fields(field("DatabaseList", &ListDatabasesResponse::database_list),
                      field("NextToken", &ListDatabasesResponse::next_token));
}
// Expression filters tables by name on the service's side, so a page holds just the matches. Keep
// it unchanged while following NextToken.
constexpr auto json_fields(json::Shape<ListTableMetadataRequest>) {
  using T = ListTableMetadataRequest;
  return json::fields(field("CatalogName", &T::catalog_name), field("DatabaseName", &T::database_name),
                      field("Expression", &T::expression), field("NextToken", &T::next_token),
                      field("MaxResults", &T::max_results), field("WorkGroup", &T::work_group));
}
// The list has the wire name "TableMetadataList", while the single-table reply uses
// "TableMetadata"; mixing them up would leave the member unset.
constexpr auto json_fields(json::Shape<ListTableMetadataResponse>) {
  return json::fields(field("TableMetadataList", &ListTableMetadataResponse::table_metadata_list),
                      field("NextToken", &ListTableMetadataResponse::next_token));
}
// Catalog, database and table name together identify one table, so there are no paging members.
constexpr auto json_fields(json::Shape<GetTableMetadataRequest>) {
  using T = GetTableMetadataRequest;
  return json::fields(field("CatalogName", &T::catalog_name), field("DatabaseName", &T::database_name),
                      field("TableName", &T::table_name), field("WorkGroup", &T::work_group));
}
constexpr auto json_fields(json::Shape<GetTableMetadataResponse>) {
  return json::fields(field("TableMetadata", &GetTableMetadataResponse::table_metadata));
}
constexpr auto json_fields(json::Shape<ListDataCatalogsRequest>) {
  using T = ListDataCatalogsRequest;
  return json::fields(field("NextToken", &T::next_token), field("MaxResults", &T::max_results),
                      field("WorkGroup", &T::work_group));
}
// "DataCatalogsSummary" is a list of DataCatalogSummary entries, despite the singular ending.
constexpr auto json_fields(json::Shape<ListDataCatalogsResponse>) {
  return json::fields(field("DataCatalogsSummary", &ListDataCatalogsResponse::data_catalogs_summary),
                      field("NextToken", &ListDataCatalogsResponse::next_token));
}

// Selected is the version asked for and effective the one in use; they can differ, as when the
// choice is left to Athena.
constexpr auto json_fields(json::Shape<EngineVersion>) {
  return json::fields(field("SelectedEngineVersion", &EngineVersion::selected_engine_version),
                      field("EffectiveEngineVersion", &EngineVersion::effective_engine_version));
}
constexpr auto json_fields(json::Shape<ManagedQueryResultsConfiguration>) {
  return json::fields(field("Enabled", &ManagedQueryResultsConfiguration::enabled));
}
// EnforceWorkGroupConfiguration decides whether these settings override those sent with a query,
// so a ResultConfiguration in the start request may have no effect.
constexpr auto json_fields(json::Shape<WorkGroupConfiguration>) {
  using T = WorkGroupConfiguration;
  return json::fields(field("ResultConfiguration", &T::result_configuration),
                      field("EnforceWorkGroupConfiguration", &T::enforce_work_group_configuration),
                      field("PublishCloudWatchMetricsEnabled", &T::publish_cloud_watch_metrics_enabled),
                      field("BytesScannedCutoffPerQuery", &T::bytes_scanned_cutoff_per_query),
                      field("RequesterPaysEnabled", &T::requester_pays_enabled),
                      field("EngineVersion", &T::engine_version),
                      field("ManagedQueryResultsConfiguration", &T::managed_query_results_configuration));
}
constexpr auto json_fields(json::Shape<WorkGroup>) {
  using T = WorkGroup;
  return json::fields(field("Name", &T::name), field("State", &T::state), field("Configuration", &T::configuration),
                      field("Description", &T::description), field("CreationTime", &T::creation_time));
}
// Flatter than WorkGroup: the engine version stands directly in the summary, while the full shape
// keeps it inside Configuration. The other settings take a GetWorkGroup call.
constexpr auto json_fields(json::Shape<WorkGroupSummary>) {
  using T = WorkGroupSummary;
  return json::fields(field("Name", &T::name), field("State", &T::state), field("Description", &T::description),
                      field("CreationTime", &T::creation_time), field("EngineVersion", &T::engine_version));
}
// Has no WorkGroup member, unlike the other list requests here, since the groups themselves are
// being listed.
constexpr auto json_fields(json::Shape<ListWorkGroupsRequest>) {
  return json::fields(field("NextToken", &ListWorkGroupsRequest::next_token),
                      field("MaxResults", &ListWorkGroupsRequest::max_results));
}
constexpr auto json_fields(json::Shape<ListWorkGroupsResponse>) {
  return json::fields(field("WorkGroups", &ListWorkGroupsResponse::work_groups),
                      field("NextToken", &ListWorkGroupsResponse::next_token));
}
// Here "WorkGroup" is the group's name; in the reply below the same wire name holds the whole
// object.
constexpr auto json_fields(json::Shape<GetWorkGroupRequest>) {
  return json::fields(field("WorkGroup", &GetWorkGroupRequest::work_group));
}
constexpr auto json_fields(json::Shape<GetWorkGroupResponse>) {
  return json::fields(field("WorkGroup", &GetWorkGroupResponse::work_group));
}

}  // namespace platform::aws::athena
