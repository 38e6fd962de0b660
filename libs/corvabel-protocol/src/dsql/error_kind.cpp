/*
 * Converts error kinds to and from their names, using one table indexed by enum value, whose order
 * must match the enum.
 */
#include "corvabel/protocol/dsql/error_kind.hpp"

namespace corvabel::protocol::dsql {
namespace json = platform::json;

void to_json(json::Writer& w, DsqlErrorKind v) { w.string(kDsqlErrorKindNames[static_cast<std::size_t>(v)]); }
json::ReadResult from_json(const json::Value& v, DsqlErrorKind& out) {
  return json::read_enum(v, out, kDsqlErrorKindNames);
}

}  // namespace corvabel::protocol::dsql
