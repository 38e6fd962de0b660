/*
 * Gives each kind of engine failure a fixed camelCase text and declares its conversion to and from
 * JSON.
 */
#pragma once

// The kind under which a DSQL engine failure reaches the front end.

#include <array>
#include <cstdint>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>
#include <string_view>

namespace corvabel::protocol::dsql {

enum class DsqlErrorKind : std::uint8_t {
  conflict,
  unknown_outcome,
  limit,
  failed_transaction,
  database,
  authentication,
  credentials,
  transport,
  tls,
  copy_from_stdin_blocked,
  cancelled,
  session_closed,
  internal,
};
// Position matches the enumerator's value: copy_from_stdin_blocked is 9, and entry 9 is
// "copyFromStdinBlocked". Inserting a kind in one list alone would shift every later pairing.
inline constexpr std::array<std::string_view, 13> kDsqlErrorKindNames{
    "conflict",    "unknownOutcome", "limit", "failedTransaction",    "database",  "authentication",
    "credentials", "transport",      "tls",   "copyFromStdinBlocked", "cancelled", "sessionClosed",
    "internal"};

void to_json(platform::json::Writer& w, DsqlErrorKind v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlErrorKind& out);

}  // namespace corvabel::protocol::dsql
