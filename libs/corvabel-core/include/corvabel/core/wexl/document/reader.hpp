#pragma once

// Reading the text of a request document (TOML, ".wexl") or a collection
// marker into a Document and its located diagnostics. The reader never
// touches the file system: the path only names the text, for the extension
// and file-stem rules, the diagnostics' `path` and the document's source.
//
//   auto editable = document::parse_for_editing(text, path);  // document + findings
//   auto strict = document::parse(text, path);                // fails on any finding

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/toml/value.hpp>

#include "corvabel/core/wexl/diagnostic.hpp"
#include "corvabel/core/wexl/document.hpp"
#include "corvabel/core/wexl/operation.hpp"
#include "corvabel/core/wexl/operation_kind.hpp"
#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl::document {

using DocumentPath = std::optional<std::filesystem::path>;

// A document that could be built, with every finding of the document rules
// (possibly none), each located by operation, field, line and column.
struct EditableDocument {
  Document document;
  std::vector<Diagnostic> diagnostics;
};

// The TOML tree and its root entries as values keyed by text.
struct ParsedTree {
  platform::toml::Table root;
  value::Map root_fields;
};

// For the editor: fails only when no document can be built.
[[nodiscard]] std::expected<EditableDocument, std::vector<Diagnostic>> parse_for_editing(std::string_view text,
                                                                                         const DocumentPath& path);
// For loading, saving and running: any diagnostic at all is the failure.
[[nodiscard]] std::expected<Document, std::vector<Diagnostic>> parse(std::string_view text, const DocumentPath& path);
// What `parse` (text, path) gives, made from what `parse` (text, no path) gave
// for the same text, when the path changes nothing but the document's source:
// its extension is ".wexl", it does not name a collection marker and the
// file-name rules hold. Nothing otherwise: the caller reads the text again
// with the path, which gives the findings.
[[nodiscard]] std::optional<Document> with_path(Document read_without_path, const DocumentPath& path);
// A collection marker's root fields.
[[nodiscard]] std::expected<value::Map, std::vector<Diagnostic>> parse_marker(std::string_view text,
                                                                              const DocumentPath& path);

// The extension rule, the byte order mark, TOML syntax (text nested deeper
// than the TOML reader allows included) and the conversion of every value;
// the first failure is the one diagnostic.
[[nodiscard]] std::expected<ParsedTree, std::vector<Diagnostic>> parse_tree(std::string_view text,
                                                                            const DocumentPath& path);

struct LineColumn {
  std::uint64_t line = 1;
  std::uint64_t column = 1;  // in characters

  friend bool operator==(const LineColumn&, const LineColumn&) = default;
};
// 1-based; an offset past the end is the end, one inside a character that
// character's start; a carriage return is an ordinary character.
[[nodiscard]] LineColumn line_column(std::string_view text, std::size_t offset) noexcept;

// The same for many offsets into one text: the line starts are found once,
// so that locating every operation of a large document stays linear.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text);
  [[nodiscard]] LineColumn position(std::size_t offset) const noexcept;

 private:
  std::string_view text_;
  std::vector<std::size_t> line_starts_;
  // The last position asked for: the next one on the same line counts its
  // column from there (many inline operations may share one line).
  mutable std::size_t last_offset_ = 0;
  mutable LineColumn last_;
};

// Completes each diagnostic: the path's display text; an operation, field
// and position for a pointer such as /dynamodb/get/1/tableName; the
// position of a named operation, else of the root key its field starts at.
void attach_locations(std::vector<Diagnostic>& diagnostics, const DocumentPath& path, const LineIndex& lines,
                      const platform::toml::Table& root, const std::vector<Operation>& operations);

// Diagnostics that the reader located in another text of `document` (its
// canonical text, which preparing a run reads) moved to the same places in
// the text `document` was read from (its source): one naming an operation to
// the span of the first operation of that name, one naming a field to where
// the root key that field starts with stands in the source. A place without
// such a counterpart (an operation made in the editor, a document without its
// source) leaves the diagnostic without line and column: it never names a
// line of a text the user has not seen.
void relocate_to_source(std::vector<Diagnostic>& diagnostics, const Document& document);

// One block (a [[kind]] table or an inline table) as one operation, or
// WEXL_SCHEMA "operation source position is unavailable" without a range.
void collect_block(const platform::toml::Table& block, const std::optional<platform::toml::Span>& range,
                   OperationKind kind, const LineIndex& lines, std::vector<Operation>& operations,
                   std::vector<Diagnostic>& diagnostics);

// The reader's own conversion: pointers in `field`, "missing TOML value"
// and "inf and nan are forbidden"; the first failure ends it.
[[nodiscard]] std::expected<value::Value, Diagnostic> item_to_value(const platform::toml::Item& item,
                                                                    std::string_view pointer);
[[nodiscard]] std::expected<value::Value, Diagnostic> value_to_value(const platform::toml::Value& value,
                                                                     std::string_view pointer);
[[nodiscard]] std::expected<value::Map, Diagnostic> table_to_fields(const platform::toml::Table& table,
                                                                    std::string_view pointer);

// pointer + "/" + key with "~" as "~0" and then "/" as "~1".
[[nodiscard]] std::string pointer_child(std::string_view pointer, std::string_view key);

// `path` set to the path's display text, or cleared without a path.
[[nodiscard]] Diagnostic with_path(Diagnostic diagnostic, const DocumentPath& path);

}  // namespace corvabel::core::wexl::document
