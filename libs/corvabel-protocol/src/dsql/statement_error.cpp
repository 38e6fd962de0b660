/*
 * Turns a statement error into one flat JSON object, handing its fields to the writer in a fixed
 * order under camelCase keys such as sqlState.
 */
#include "corvabel/protocol/dsql/statement_error.hpp"

namespace corvabel::protocol::dsql {

void to_json(platform::json::Writer& w, const DsqlStatementError& v) {
  w.begin_object()
      .member("kind", v.kind)
      .member("sqlState", v.sql_state)
      .member("message", v.message)
      .member("detail", v.detail)
      .member("hint", v.hint)
      .member("scriptPosition", v.script_position)
      .member("where", v.where)
      .member("guidance", v.guidance)
      .end_object();
}

}  // namespace corvabel::protocol::dsql
