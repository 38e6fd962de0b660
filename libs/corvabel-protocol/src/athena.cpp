/*
 * Converts the messages of an Athena query's life between C++ structs and JSON: start, poll,
 * cancel, and the status and result that come back. Each struct has a from_json that declares its
 * keys on a json::Record and a to_json that chains the same keys onto a Writer. The
 * queryExecutionId in the start response is the value that the status and cancel requests must
 * carry. The key strings are the wire contract, so a struct field can be renamed freely, but a key
 * has to change in both directions at once.
 */
#include "corvabel/protocol/athena.hpp"

namespace corvabel::protocol::athena {
namespace json = platform::json;

// Compares exact lowercase text, so "succeeded" gives true while "SUCCEEDED", "running" and an
// empty string give false. A new final state has to be added here, or code relying on this check
// will go on treating such a query as unfinished.
bool is_terminal_phase(std::string_view state) noexcept {
  return state == "succeeded" || state == "failed" || state == "cancelled";
}

// The chain only describes the fields; nothing is taken from v until read(v) at the end, whose
// result is returned unchanged. Everything up to maxRows must be present, while the workgroup,
// output location, token and the two ids after it may be left out.
json::ReadResult from_json(const json::Value& v, StartAthenaQueryRequest& out) {
  return json::Record("StartAthenaQueryRequest")
      .required("profileName", out.profile_name)
      .required("region", out.region)
      .required("accountId", out.account_id)
      .required("catalogName", out.catalog_name)
      .required("databaseName", out.database_name)
      .required("tableName", out.table_name)
      .required("tableId", out.table_id)
      .required("sql", out.sql)
      .required("maxRows", out.max_rows)
      .optional("workgroup", out.workgroup)
      .optional("outputLocation", out.output_location)
      .optional("clientRequestToken", out.client_request_token)
      .optional("tabId", out.tab_id)
      .optional("flowId", out.flow_id)
      .read(v);
}

// All three keys are required, because a start response without an execution id or state would
// leave nothing to poll.
json::ReadResult from_json(const json::Value& v, StartAthenaQueryResponse& out) {
  return json::Record("StartAthenaQueryResponse")
      .required("queryExecutionId", out.query_execution_id)
      .required("state", out.state)
      .required("startedAt", out.started_at)
      .read(v);
}

// maxRows is required here as well as in the start request, so a caller must keep the limit and
// send it again with each poll.
json::ReadResult from_json(const json::Value& v, GetAthenaQueryStatusRequest& out) {
  return json::Record("GetAthenaQueryStatusRequest")
      .required("profileName", out.profile_name)
      .required("region", out.region)
      .required("queryExecutionId", out.query_execution_id)
      .required("maxRows", out.max_rows)
      .optional("tabId", out.tab_id)
      .optional("flowId", out.flow_id)
      .read(v);
}

// Takes the same identifying fields as a status request but no maxRows, since cancelling returns
// no rows.
json::ReadResult from_json(const json::Value& v, CancelAthenaQueryRequest& out) {
  return json::Record("CancelAthenaQueryRequest")
      .required("profileName", out.profile_name)
      .required("region", out.region)
      .required("queryExecutionId", out.query_execution_id)
      .optional("tabId", out.tab_id)
      .optional("flowId", out.flow_id)
      .read(v);
}

// The rows themselves are not in this object: arrowIpcPath carries a path to them, and it is
// required even though it comes after the optional keys. The position in the chain does not affect
// whether a key is required.
json::ReadResult from_json(const json::Value& v, AthenaQueryResult& out) {
  return json::Record("AthenaQueryResult")
      .required("columns", out.columns)
      .required("rowCount", out.row_count)
      .required("truncated", out.truncated)
      .required("elapsedMs", out.elapsed_ms)
      .required("queryExecutionId", out.query_execution_id)
      .optional("bytesScanned", out.bytes_scanned)
      .optional("statementType", out.statement_type)
      .optional("updateCount", out.update_count)
      .optional("outputLocationRedacted", out.output_location_redacted)
      .required("arrowIpcPath", out.arrow_ipc_path)
      .read(v);
}

// Reading does not tie error or result to state. A document with state "succeeded" and no result
// still meets the required keys, so callers must check that result is present before using it.
json::ReadResult from_json(const json::Value& v, AthenaQueryStatus& out) {
  return json::Record("AthenaQueryStatus")
      .required("state", out.state)
      .optional("athenaState", out.athena_state)
      .required("queryExecutionId", out.query_execution_id)
      .required("elapsedMs", out.elapsed_ms)
      .optional("bytesScanned", out.bytes_scanned)
      .optional("statementType", out.statement_type)
      .optional("stateChangeReason", out.state_change_reason)
      .optional("error", out.error)
      .optional("result", out.result)
      .read(v);
}

// Uses the same keys in the same order as the matching reader, which makes it easy to compare the
// two lists when a field is added.
void to_json(json::Writer& w, const StartAthenaQueryRequest& v) {
  w.begin_object()
      .member("profileName", v.profile_name)
      .member("region", v.region)
      .member("accountId", v.account_id)
      .member("catalogName", v.catalog_name)
      .member("databaseName", v.database_name)
      .member("tableName", v.table_name)
      .member("tableId", v.table_id)
      .member("sql", v.sql)
      .member("maxRows", v.max_rows)
      .member("workgroup", v.workgroup)
      .member("outputLocation", v.output_location)
      .member("clientRequestToken", v.client_request_token)
      .member("tabId", v.tab_id)
      .member("flowId", v.flow_id)
      .end_object();
}

void to_json(json::Writer& w, const StartAthenaQueryResponse& v) {
  w.begin_object()
      .member("queryExecutionId", v.query_execution_id)
      .member("state", v.state)
      .member("startedAt", v.started_at)
      .end_object();
}

// Keep the keys in step with the reader above; a required key dropped here would make the request
// unreadable on the other side.
void to_json(json::Writer& w, const GetAthenaQueryStatusRequest& v) {
  w.begin_object()
      .member("profileName", v.profile_name)
      .member("region", v.region)
      .member("queryExecutionId", v.query_execution_id)
      .member("maxRows", v.max_rows)
      .member("tabId", v.tab_id)
      .member("flowId", v.flow_id)
      .end_object();
}

void to_json(json::Writer& w, const CancelAthenaQueryRequest& v) {
  w.begin_object()
      .member("profileName", v.profile_name)
      .member("region", v.region)
      .member("queryExecutionId", v.query_execution_id)
      .member("tabId", v.tab_id)
      .member("flowId", v.flow_id)
      .end_object();
}

void to_json(json::Writer& w, const AthenaQueryResult& v) {
  w.begin_object()
      .member("columns", v.columns)
      .member("rowCount", v.row_count)
      .member("truncated", v.truncated)
      .member("elapsedMs", v.elapsed_ms)
      .member("queryExecutionId", v.query_execution_id)
      .member("bytesScanned", v.bytes_scanned)
      .member("statementType", v.statement_type)
      .member("updateCount", v.update_count)
      .member("outputLocationRedacted", v.output_location_redacted)
      .member("arrowIpcPath", v.arrow_ipc_path)
      .end_object();
}

// Writes both state and athenaState. They are separate fields, and state is the one the reader
// insists on, so consumers should not count on athenaState.
void to_json(json::Writer& w, const AthenaQueryStatus& v) {
  w.begin_object()
      .member("state", v.state)
      .member("athenaState", v.athena_state)
      .member("queryExecutionId", v.query_execution_id)
      .member("elapsedMs", v.elapsed_ms)
      .member("bytesScanned", v.bytes_scanned)
      .member("statementType", v.statement_type)
      .member("stateChangeReason", v.state_change_reason)
      .member("error", v.error)
      .member("result", v.result)
      .end_object();
}

}  // namespace corvabel::protocol::athena
