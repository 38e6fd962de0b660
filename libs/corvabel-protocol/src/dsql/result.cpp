/*
 * Reads a request for a slice of a stored result and writes the slice back, with the result id
 * linking the two.
 */
#include "corvabel/protocol/dsql/result.hpp"

namespace corvabel::protocol::dsql {

namespace json = platform::json;

json::ReadResult from_json(const json::Value& v, DsqlResultWindowRequest& out) {
  return json::Record("DsqlResultWindowRequest")
      .required("resultId", out.result_id)
      .required("offset", out.offset)
      .required("limit", out.limit)
      .read(v);
}

// There is no limit key in the reply; a client gets the size of the slice from the rows
// themselves.
void to_json(json::Writer& w, const DsqlResultWindow& v) {
  w.begin_object()
      .member("resultId", v.result_id)
      .member("offset", v.offset)
      .member("totalRows", v.total_rows)
      .member("rows", v.rows)
      .end_object();
}

}  // namespace corvabel::protocol::dsql
