/*
 * Converts operation kinds to and from their dotted texts, for messages, lookups and JSON. All the
 * conversions share one constant table in which a kind's numeric value is its position. Writing
 * indexes the table, parsing searches it, and the namespace and short name are cut from the entry
 * at its dot.
 */
#include "corvabel/core/wexl/operation_kind.hpp"

#include <array>
#include <string>

namespace corvabel::core::wexl {

namespace {

// The order must match the enumerators of OperationKind. Too many entries fail to compile, but too
// few would leave empty texts at the end.
constexpr std::array<std::string_view, operation_kind_count> kind_texts = {
    "dynamodb.get",
    "dynamodb.query",
    "dynamodb.scan",
    "dynamodb.put",
    "dynamodb.update",
    "dynamodb.delete",
    "dynamodb.batchGet",
    "dynamodb.batchWrite",
    "dynamodb.transactWrite",
    "dynamodb.transactGet",
    "dynamodb.executeStatement",
    "dynamodb.describeTable",
    "dynamodb.listTables",
    "dynamodb.createTable",
    "dynamodb.deleteTable",
    "dynamodb.truncate",
    "dynamodb.updateTimeToLive",
    "dynamodb.import",
    "dynamodb.export",
    "athena.query",
    "athena.listDatabases",
    "athena.listTables",
    "athena.describeTable",
    "dsql.query",
    "dsql.transaction",
    "dsql.listSchemas",
    "dsql.listTables",
    "dsql.describeTable",
    "dsql.waitForJob",
};

}  // namespace

std::span<const std::string_view, operation_kind_count> operation_kind_texts() noexcept { return kind_texts; }

std::expected<OperationKind, Diagnostic> operation_kind_from_str(std::string_view text) {
  for (std::size_t i = 0; i < kind_texts.size(); ++i) {
    // The match is exact and case-sensitive.
    if (kind_texts[i] == text) {
      return static_cast<OperationKind>(i);
    }
  }
  return std::unexpected(Diagnostic(codes::unsupported_operation, "Unsupported operation: " + std::string(text)));
}

// The kind must be a declared enumerator, since the index is not checked.
std::string_view to_string(OperationKind kind) noexcept { return kind_texts[static_cast<std::size_t>(kind)]; }

std::string_view operation_namespace(OperationKind kind) noexcept {
  const std::string_view text = to_string(kind);
  // "athena.query" gives "athena", a view into static text.
  return text.substr(0, text.find('.'));
}

std::string_view operation_name(OperationKind kind) noexcept {
  const std::string_view text = to_string(kind);
  // Starts one past the dot, so "athena.query" gives "query".
  return text.substr(text.find('.') + 1);
}

void to_json(platform::json::Writer& writer, OperationKind kind) { writer.string(to_string(kind)); }

platform::json::ReadResult from_json(const platform::json::Value& value, OperationKind& out) {
  return platform::json::read_enum(value, out, kind_texts);
}

}  // namespace corvabel::core::wexl
