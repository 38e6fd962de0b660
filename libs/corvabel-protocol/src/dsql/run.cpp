/*
 * Writes the progress and outcome of a script run as JSON and reads the requests that start or
 * refer to one. A run status holds its statements, and each statement carries its own state,
 * result summary, notices and error. Result summaries describe columns and counts and give a
 * resultId in place of the rows. Run updates wrap a run and may be marked partial.
 */
#include "corvabel/protocol/dsql/run.hpp"

namespace corvabel::protocol::dsql {
namespace json = platform::json;

// Run and statement states have separate enums and name tables; each table must follow the order
// of its own enum.
void to_json(json::Writer& w, DsqlRunState v) { w.string(kDsqlRunStateNames[static_cast<std::size_t>(v)]); }
void to_json(json::Writer& w, DsqlStatementState v) { w.string(kDsqlStatementStateNames[static_cast<std::size_t>(v)]); }

void to_json(json::Writer& w, const DsqlResultColumn& v) {
  w.begin_object()
      .member("name", v.name)
      .member("typeName", v.type_name)
      .member("annotation", v.annotation)
      .end_object();
}

void to_json(json::Writer& w, const DsqlResultSummary& v) {
  w.begin_object()
      .member("resultId", v.result_id)
      .member("columns", v.columns)
      .member("rowCount", v.row_count)
      .member("complete", v.complete)
      .member("sortable", v.sortable)
      .end_object();
}

// The first chain leaves the object open so the two conditional keys can be added before
// end_object closes it.
void to_json(json::Writer& w, const DsqlStatementResult& v) {
  w.begin_object()
      .member("span", v.span)
      .member("state", v.state)
      .member("commandTag", v.command_tag)
      .member("rowsAffected", v.rows_affected)
      .member("result", v.result)
      .member("notices", v.notices)
      .member("error", v.error)
      .member("elapsedMs", v.elapsed_ms)
      .member("commitStatus", v.commit_status)
      .member("job", v.job);
  // Left out entirely when unset, so readers must treat a missing key as nothing omitted.
  if (v.notices_omitted) w.member("noticesOmitted", *v.notices_omitted);
  // Tests whether a value is held, not what it is, so a held 0 would still be written.
  if (v.notices_from) w.member("noticesFrom", *v.notices_from);
  w.end_object();
}

void to_json(json::Writer& w, const DsqlRunStatus& v) {
  w.begin_object()
      .member("runId", v.run_id)
      .member("tabId", v.tab_id)
      .member("state", v.state)
      .member("startedAt", v.started_at)
      .member("finishedAt", v.finished_at)
      .member("statements", v.statements)
      .member("error", v.error)
      .member("sessionState", v.session_state)
      .end_object();
}

// A whole update is just {"run":...} and "partial":false is never sent, so a client must take a
// missing key as false.
void to_json(json::Writer& w, const DsqlRunUpdatedPayload& v) {
  w.begin_object().member("run", v.run);
  // Only a partial update says so: a whole one reads as it always has.
  if (v.partial) w.member("partial", true);
  w.end_object();
}

json::ReadResult from_json(const json::Value& v, DsqlRunRequest& out) {
  return json::Record("DsqlRunRequest")
      .required("tabId", out.tab_id)
      .required("connectionId", out.connection_id)
      .required("target", out.target)
      .read(v);
}

json::ReadResult from_json(const json::Value& v, RunIdRequest& out) {
  return json::Record("RunIdRequest").required("runId", out.run_id).read(v);
}

}  // namespace corvabel::protocol::dsql
