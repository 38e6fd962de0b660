/*
 * Writes table schemas, item pages and filter path summaries as JSON objects with fixed key names
 * and order. The small overloads for kinds and modes supply the text for single values, and the
 * object overloads pass their fields to the writer one by one.
 */
#include "corvabel/protocol/tables/table_responses.hpp"

namespace corvabel::protocol::tables {
namespace json = platform::json;

// There is no default case, so a value outside these three writes nothing and would leave a
// preceding key without its value. A new enumerator needs its own case.
void to_json(json::Writer& w, KeyKind kind) {
  switch (kind) {
    case KeyKind::s:
      w.string("S");
      return;
    case KeyKind::n:
      w.string("N");
      return;
    case KeyKind::b:
      w.string("B");
      return;
  }
}

void to_json(json::Writer& w, IndexKind kind) { w.string(kind == IndexKind::gsi ? "Gsi" : "Lsi"); }

void to_json(json::Writer& w, TableMode mode) { w.string(mode == TableMode::on_demand ? "ON_DEMAND" : "PROVISIONED"); }

void to_json(json::Writer& w, const TableKeySchema& v) {
  w.begin_object().member("name", v.name).member("kind", v.kind).end_object();
}

void to_json(json::Writer& w, const TableIndexSchema& v) {
  w.begin_object().member("name", v.name).member("kind", v.kind).member("pk", v.pk).member("sk", v.sk).end_object();
}

void to_json(json::Writer& w, const TableSchema& v) {
  w.begin_object()
      .member("region", v.region)
      .member("name", v.name)
      .member("pk", v.pk)
      .member("sk", v.sk)
      .member("indexes", v.indexes)
      .member("mode", v.mode)
      .end_object();
}

void to_json(json::Writer& w, const DynamoTablePage& v) {
  w.begin_object().member("items", v.items);
  // The key is left out when there are no item types, so the chain is split here.
  if (v.item_types) w.member("itemTypes", *v.item_types);
  w.member("count", v.count)
      .member("scannedCount", v.scanned_count)
      .member("lastEvaluatedKey", v.last_evaluated_key)
      .member("requestId", v.request_id)
      .end_object();
}

void to_json(json::Writer& w, const TableFilterPathSummary& v) {
  w.begin_object()
      .member("path", v.path)
      .member("types", v.types)
      .member("seenCount", static_cast<long long>(v.seen_count))
      .member("lastSeenAt", v.last_seen_at)
      .end_object();
}

}  // namespace corvabel::protocol::tables
