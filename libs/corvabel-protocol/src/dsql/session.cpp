/*
 * Converts the DSQL session types to and from JSON. Enums travel as strings from name tables that
 * the writers index and the readers hand to read_enum, so both directions agree on spelling. A
 * status nests its state and notices, and the update payload nests a whole status.
 */
#include "corvabel/protocol/dsql/session.hpp"

namespace corvabel::protocol::dsql {
namespace json = platform::json;

// The enum's numeric value is the index into the name table, so the names must stay in enumerator
// order; nothing here checks the range.
void to_json(json::Writer& w, DsqlSessionState v) { w.string(kDsqlSessionStateNames[static_cast<std::size_t>(v)]); }
json::ReadResult from_json(const json::Value& v, DsqlSessionState& out) {
  return json::read_enum(v, out, kDsqlSessionStateNames);
}

void to_json(json::Writer& w, DsqlSessionNoticeKind v) {
  w.string(kDsqlSessionNoticeKindNames[static_cast<std::size_t>(v)]);
}
json::ReadResult from_json(const json::Value& v, DsqlSessionNoticeKind& out) {
  return json::read_enum(v, out, kDsqlSessionNoticeKindNames);
}

void to_json(json::Writer& w, DsqlCommitStatus v) { w.string(kDsqlCommitStatusNames[static_cast<std::size_t>(v)]); }
json::ReadResult from_json(const json::Value& v, DsqlCommitStatus& out) {
  return json::read_enum(v, out, kDsqlCommitStatusNames);
}

void to_json(json::Writer& w, const DsqlSessionNotice& v) {
  w.begin_object().member("kind", v.kind).member("message", v.message).member("at", v.at).end_object();
}
json::ReadResult from_json(const json::Value& v, DsqlSessionNotice& out) {
  return json::Record("DsqlSessionNotice")
      .required("kind", out.kind)
      .required("message", out.message)
      .required("at", out.at)
      .read(v);
}

void to_json(json::Writer& w, const DsqlSessionStatus& v) {
  w.begin_object()
      .member("tabId", v.tab_id)
      .member("connectionId", v.connection_id)
      .member("state", v.state)
      .member("transactionStartedAt", v.transaction_started_at)
      .member("notices", v.notices)
      .member("runId", v.run_id)
      .end_object();
}
// Only transactionStartedAt and runId are read as optional. The keys repeat those of the writer
// above, so a rename has to be made in both functions.
json::ReadResult from_json(const json::Value& v, DsqlSessionStatus& out) {
  return json::Record("DsqlSessionStatus")
      .required("tabId", out.tab_id)
      .required("connectionId", out.connection_id)
      .required("state", out.state)
      .optional("transactionStartedAt", out.transaction_started_at)
      .required("notices", out.notices)
      .optional("runId", out.run_id)
      .read(v);
}

void to_json(json::Writer& w, const DsqlSessionUpdatedPayload& v) {
  w.begin_object().member("session", v.session).end_object();
}

}  // namespace corvabel::protocol::dsql
