#pragma once

// The in-memory form of a request document, as the reader builds it and the
// rules, the schema, the canonical writer and the renaming take it; and its
// JSON wire form, in which documents cross IPC in both directions.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/error.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/core/wexl/operation.hpp"
#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl {

// The text a document was read from. The path is the file-system path as
// bytes (not necessarily UTF-8; the JSON writer refuses it then).
struct SourceDocument {
  std::optional<std::string> path;
  std::string text;

  friend bool operator==(const SourceDocument&, const SourceDocument&) = default;
};

struct Document {
  std::string version;  // "MAJOR.MINOR" as written
  std::string name;
  std::optional<std::string> description;
  value::Map variables;
  value::Map defaults;
  value::Map execution;
  value::Map extensions;      // "x" and the top-level "x-" keys
  value::Map unknown_fields;  // any other top-level key
  std::vector<Operation> operations;
  // Which of "variables", "defaults", "execution" and "x" the source had at
  // top level, even empty; byte order like every text key here.
  std::set<std::string, std::less<>> present_sections;
  std::optional<SourceDocument> source;

  friend bool operator==(const Document&, const Document&) = default;
};

// "1.1" when any operation is a DSQL kind, else "1.0".
[[nodiscard]] std::string minimum_version(const Document& document);

// The compact JSON form: "version", "name", "description" (when present),
// "variables", "defaults", "execution", "extensions", "unknownFields" (when
// not empty), "operations", "presentSections" (when not empty), "source"
// (when present). Fails only with "path contains invalid UTF-8 characters".
[[nodiscard]] std::expected<void, platform::json::Error> write_json(platform::json::Writer& writer,
                                                                    const Document& document);
[[nodiscard]] std::expected<std::string, platform::json::Error> to_json_text(const Document& document);

// JSON: "path" (string or null), "text".
[[nodiscard]] std::expected<void, platform::json::Error> write_json(platform::json::Writer& writer,
                                                                    const SourceDocument& source);

// The object form (only "version" and "name" required) or the array of the
// eleven fields in order (the first two required). The JSON reader's texts:
// "missing field `version`", "invalid length 1, expected struct Document
// with 11 elements", "invalid type: string, expected struct Document", ...
platform::json::ReadResult from_json(const platform::json::Value& json, Document& out);
// Object {"path"?, "text"} or [path or null, text].
platform::json::ReadResult from_json(const platform::json::Value& json, SourceDocument& out);

// Parses and reads one document; errors read "{message} at line {} column {}".
[[nodiscard]] std::expected<Document, platform::json::Error> read_document_json(std::string_view text);

}  // namespace corvabel::core::wexl
