#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/writer.hpp>

namespace corvabel::core::wexl {

// The stable codes of request-document faults raised by this library.
namespace codes {
inline constexpr std::string_view syntax = "WEXL_SYNTAX";
inline constexpr std::string_view unsupported_version = "WEXL_UNSUPPORTED_VERSION";
inline constexpr std::string_view schema = "WEXL_SCHEMA";
inline constexpr std::string_view unsupported_operation = "WEXL_UNSUPPORTED_OPERATION";
inline constexpr std::string_view type_mismatch = "WEXL_TYPE_MISMATCH";
inline constexpr std::string_view typed_value = "WEXL_TYPED_VALUE";
inline constexpr std::string_view unknown_key = "WEXL_UNKNOWN_KEY";
inline constexpr std::string_view missing_field = "WEXL_MISSING_FIELD";
inline constexpr std::string_view invalid_cluster_reference = "WEXL_INVALID_CLUSTER_REFERENCE";
inline constexpr std::string_view unknown_dependency = "WEXL_UNKNOWN_DEPENDENCY";
inline constexpr std::string_view dependency_cycle = "WEXL_DEPENDENCY_CYCLE";
inline constexpr std::string_view duplicate_operation = "WEXL_DUPLICATE_OPERATION";
inline constexpr std::string_view root_collision = "WEXL_ROOT_COLLISION";
}  // namespace codes

// One fault of a request document: a stable code, a message, and where
// known the document, operation, field, refused keys and source position.
// There is no severity: every diagnostic is a fault, and the caller decides
// whether it stops.
struct Diagnostic {
  std::string code;
  std::string message;
  std::optional<std::string> path;       // display text of the document's file path
  std::optional<std::string> operation;  // the operation's "name" ("" when it has none)
  std::optional<std::string> field;      // field name, dotted path, or pointer from the root ("" = the root)
  std::optional<std::vector<std::string>> unknown_keys;  // in the order met
  std::optional<std::uint64_t> line;                     // 1-based
  std::optional<std::uint64_t> column;                   // 1-based, in characters

  Diagnostic(std::string_view code_text, std::string_view message_text) : code(code_text), message(message_text) {}

  // Builders that chain: Diagnostic(codes::schema, "...").with_field("/version").
  // Each replaces an earlier value.
  [[nodiscard]] Diagnostic with_field(std::string name) &&;
  [[nodiscard]] Diagnostic with_operation(std::string name) &&;
  [[nodiscard]] Diagnostic with_unknown_keys(std::vector<std::string> keys) &&;

  // "CODE: message".
  [[nodiscard]] std::string to_string() const;

  // All eight fields equal; callers drop a diagnostic repeating the one before.
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// The JSON object: "code", "message", then "path", "operation", "field",
// "unknownKeys", "line", "column", each only when present (never null).
void to_json(platform::json::Writer& writer, const Diagnostic& diagnostic);

}  // namespace corvabel::core::wexl
