/*
 * Converts database notices to and from JSON, and writes a small marker recording how many notices
 * were left out and after which point.
 */
#include "corvabel/protocol/dsql/notice.hpp"

namespace corvabel::protocol::dsql {
namespace json = platform::json;

void to_json(json::Writer& w, const DsqlNotice& v) {
  w.begin_object()
      .member("severity", v.severity)
      .member("message", v.message)
      .member("detail", v.detail)
      .member("hint", v.hint)
      .end_object();
}

// Severity and message are required; detail and hint may be absent, so display code must cope
// without them.
json::ReadResult from_json(const json::Value& v, DsqlNotice& out) {
  return json::Record("DsqlNotice")
      .required("severity", out.severity)
      .required("message", out.message)
      .optional("detail", out.detail)
      .optional("hint", out.hint)
      .read(v);
}

void to_json(json::Writer& w, const DsqlOmittedNotices& v) {
  w.begin_object().member("after", v.after).member("count", v.count).end_object();
}

}  // namespace corvabel::protocol::dsql
