#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/core/wexl/diagnostic.hpp"

namespace corvabel::core::wexl {

// The 29 operation kinds. The order is fixed: kinds compare and sort by it,
// and tables keyed by kind are built and walked in it. 0-18 are DynamoDB,
// 19-22 Athena, 23-28 DSQL.
enum class OperationKind : std::uint8_t {
  dynamodb_get,
  dynamodb_query,
  dynamodb_scan,
  dynamodb_put,
  dynamodb_update,
  dynamodb_delete,
  dynamodb_batch_get,
  dynamodb_batch_write,
  dynamodb_transact_write,
  dynamodb_transact_get,
  dynamodb_execute_statement,
  dynamodb_describe_table,
  dynamodb_list_tables,
  dynamodb_create_table,
  dynamodb_delete_table,
  dynamodb_truncate,
  dynamodb_update_time_to_live,
  dynamodb_import,
  dynamodb_export,
  athena_query,
  athena_list_databases,
  athena_list_tables,
  athena_describe_table,
  dsql_query,
  dsql_transaction,
  dsql_list_schemas,
  dsql_list_tables,
  dsql_describe_table,
  dsql_wait_for_job,
};

inline constexpr std::size_t operation_kind_count = 29;

// Every kind's text ("dynamodb.query"), indexed by kind. The same text is
// the TOML block header, the JSON form and, behind "op:", the schema name.
[[nodiscard]] std::span<const std::string_view, operation_kind_count> operation_kind_texts() noexcept;

// The kind whose text equals `text` exactly (case-sensitive, no trimming);
// otherwise WEXL_UNSUPPORTED_OPERATION "Unsupported operation: {text}".
[[nodiscard]] std::expected<OperationKind, Diagnostic> operation_kind_from_str(std::string_view text);

[[nodiscard]] std::string_view to_string(OperationKind kind) noexcept;
// The text before the first "." ("dynamodb").
[[nodiscard]] std::string_view operation_namespace(OperationKind kind) noexcept;
// The text after the first "." ("query").
[[nodiscard]] std::string_view operation_name(OperationKind kind) noexcept;

// JSON: the kind's text. Reading accepts the 29 texts, or an object whose
// single key is the text and whose value is null.
void to_json(platform::json::Writer& writer, OperationKind kind);
platform::json::ReadResult from_json(const platform::json::Value& value, OperationKind& out);

}  // namespace corvabel::core::wexl
