/*
 * Builds a diagnostic through chained calls on a temporary and writes it as plain text or as a
 * JSON object.
 */
#include "corvabel/core/wexl/diagnostic.hpp"

#include <utility>

namespace corvabel::core::wexl {

// Callable on an rvalue alone and moves the whole diagnostic into the result, so a named one must
// go through std::move and be assigned back.
Diagnostic Diagnostic::with_field(std::string name) && {
  field = std::move(name);
  return std::move(*this);
}

Diagnostic Diagnostic::with_operation(std::string name) && {
  operation = std::move(name);
  return std::move(*this);
}

Diagnostic Diagnostic::with_unknown_keys(std::vector<std::string> keys) && {
  unknown_keys = std::move(keys);
  return std::move(*this);
}

std::string Diagnostic::to_string() const { return code + ": " + message; }

void to_json(platform::json::Writer& writer, const Diagnostic& diagnostic) {
  writer.begin_object();
  writer.key("code").string(diagnostic.code);
  writer.key("message").string(diagnostic.message);
  if (diagnostic.path) {
    writer.key("path").string(*diagnostic.path);
  }
  if (diagnostic.operation) {
    writer.key("operation").string(*diagnostic.operation);
  }
  if (diagnostic.field) {
    writer.key("field").string(*diagnostic.field);
  }
  // Tests for presence, not for content: a set but empty list still writes an empty array, while
  // an unset part leaves no key.
  if (diagnostic.unknown_keys) {
    writer.key("unknownKeys").begin_array();
    for (const std::string& key : *diagnostic.unknown_keys) {
      writer.string(key);
    }
    writer.end_array();
  }
  if (diagnostic.line) {
    writer.key("line").unsigned_integer(*diagnostic.line);
  }
  if (diagnostic.column) {
    writer.key("column").unsigned_integer(*diagnostic.column);
  }
  writer.end_object();
}

}  // namespace corvabel::core::wexl
