/*
 * Converts the choice of what to run to and from JSON. A request carries the script, cursor,
 * optional selection and run-all flag; the resolved target lists the chosen statements with a
 * description. Each statement is given as a span with its index, text range, lines and kind.
 * Nothing here works out the target, it only moves the values.
 */
#include "corvabel/protocol/dsql/run_target.hpp"

namespace corvabel::protocol::dsql {
namespace json = platform::json;

void to_json(json::Writer& w, const DsqlTextRange& v) {
  w.begin_object().member("start", v.start).member("end", v.end).end_object();
}

// Both ends are required, but their order is not checked, so code using a range must not assume
// that start comes before end.
json::ReadResult from_json(const json::Value& v, DsqlTextRange& out) {
  return json::Record("DsqlTextRange").required("start", out.start).required("end", out.end).read(v);
}

void to_json(json::Writer& w, const DsqlRunTargetRequest& v) {
  w.begin_object()
      .member("script", v.script)
      .member("cursor", v.cursor)
      .member("selection", v.selection)
      .member("runAll", v.run_all)
      .member("rowLimit", v.row_limit)
      .end_object();
}

// cursor is required even when runAll is true or a selection is given. Which of the three wins is
// not decided here. rowLimit may be left out, so its absence needs handling by the code that runs
// the statements.
json::ReadResult from_json(const json::Value& v, DsqlRunTargetRequest& out) {
  return json::Record("DsqlRunTargetRequest")
      .required("script", out.script)
      .required("cursor", out.cursor)
      .optional("selection", out.selection)
      .required("runAll", out.run_all)
      .optional("rowLimit", out.row_limit)
      .read(v);
}

void to_json(json::Writer& w, const DsqlStatementSpan& v) {
  w.begin_object()
      .member("index", v.index)
      .member("range", v.range)
      .member("startLine", v.start_line)
      .member("endLine", v.end_line)
      .member("kind", v.kind)
      .end_object();
}

// The text range and the line numbers are stored separately and not compared, so code building a
// span must set both from the same script.
json::ReadResult from_json(const json::Value& v, DsqlStatementSpan& out) {
  return json::Record("DsqlStatementSpan")
      .required("index", out.index)
      .required("range", out.range)
      .required("startLine", out.start_line)
      .required("endLine", out.end_line)
      .required("kind", out.kind)
      .read(v);
}

void to_json(json::Writer& w, const DsqlRunTarget& v) {
  w.begin_object()
      .member("statements", v.statements)
      .member("description", v.description)
      .member("fromSelection", v.from_selection)
      .end_object();
}

json::ReadResult from_json(const json::Value& v, DsqlRunTarget& out) {
  return json::Record("DsqlRunTarget")
      .required("statements", out.statements)
      .required("description", out.description)
      .required("fromSelection", out.from_selection)
      .read(v);
}

}  // namespace corvabel::protocol::dsql
