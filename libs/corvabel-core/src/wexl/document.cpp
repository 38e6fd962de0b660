// Documents: the least format version and the JSON wire form.

#include "corvabel/core/wexl/document.hpp"

#include <utility>

#include <platform/base/utf.hpp>

#include "corvabel/core/wexl/value/tagged_json_reader.hpp"

namespace corvabel::core::wexl {

namespace json = platform::json;

// Gives "1.1" when at least one operation is of a dsql kind, else "1.0"; document.version is not
// consulted.
std::string minimum_version(const Document& document) {
  bool needs_dsql = false;
  for (const Operation& operation : document.operations) {
    // Relies on the order of the enumerators: dsql_query has to stay ahead of the other dsql
    // kinds, and a kind added after it would raise the version to 1.1 too.
    if (static_cast<std::size_t>(operation.kind) >= static_cast<std::size_t>(OperationKind::dsql_query)) {
      needs_dsql = true;
    }
  }
  std::string text = "1.";
  text += needs_dsql ? '1' : '0';
  return text;
}

std::expected<void, json::Error> write_json(json::Writer& writer, const SourceDocument& source) {
  // Checked before anything is written. A file path can hold bytes that are not UTF-8, and JSON
  // text has to be UTF-8.
  if (source.path && !platform::base::is_valid_utf8(*source.path)) {
    return std::unexpected(json::Error::custom("path contains invalid UTF-8 characters"));
  }
  writer.begin_object().member("path", source.path).member("text", source.text).end_object();
  return {};
}

std::expected<void, json::Error> write_json(json::Writer& writer, const Document& document) {
  // The one fallible part is checked first, so a failure leaves no partial object behind.
  if (document.source && document.source->path && !platform::base::is_valid_utf8(*document.source->path)) {
    return std::unexpected(json::Error::custom("path contains invalid UTF-8 characters"));
  }
  writer.begin_object().member("version", document.version).member("name", document.name);
  // Left out when unset; from_json takes a missing description as the default, so the two forms
  // agree.
  if (document.description) writer.member("description", *document.description);
  writer.member("variables", document.variables)
      .member("defaults", document.defaults)
      .member("execution", document.execution)
      .member("extensions", document.extensions);
  if (!document.unknown_fields.empty()) writer.member("unknownFields", document.unknown_fields);
  writer.member("operations", document.operations);
  if (!document.present_sections.empty()) {
    writer.key("presentSections").begin_array();
    for (const std::string& section : document.present_sections) writer.string(section);
    writer.end_array();
  }
  if (document.source) {
    writer.key("source");
    // Cannot fail on the path, which was tested above by the same rule; a new check in that
    // overload needs a twin up there, or a failure would leave the outer object open.
    if (auto written = write_json(writer, *document.source); !written) return written;
  }
  writer.end_object();
  return {};
}

std::expected<std::string, json::Error> to_json_text(const Document& document) {
  std::string out;
  json::Writer writer(out);
  // On failure the partly filled text is dropped with this frame and the error alone goes back.
  if (auto written = write_json(writer, document); !written) return std::unexpected(std::move(written.error()));
  return out;
}

json::ReadResult from_json(const json::Value& tree, SourceDocument& out) {
  // Filled apart and moved over at the end, so a failed read leaves out as it was.
  SourceDocument source;
  auto read = json::Record("SourceDocument").optional("path", source.path).required("text", source.text).read(tree);
  if (!read) return read;
  out = std::move(source);
  return {};
}

json::ReadResult from_json(const json::Value& tree, Document& out) {
  Document document;
  // present_sections is filled by inserting, so the JSON array is read into a plain list first and
  // its strings are moved across afterwards.
  std::vector<std::string> sections;
  auto read = json::Record("Document")
                  .required("version", document.version)
                  .required("name", document.name)
                  .defaulted("description", document.description)
                  .defaulted("variables", document.variables)
                  .defaulted("defaults", document.defaults)
                  .defaulted("execution", document.execution)
                  .defaulted("extensions", document.extensions)
                  .defaulted("unknownFields", document.unknown_fields)
                  .defaulted("operations", document.operations)
                  .defaulted("presentSections", sections)
                  .defaulted("source", document.source)
                  .read(tree);
  // A missing version or name fails here, while the defaulted fields may be absent, matching what
  // write_json leaves out.
  if (!read) return read;
  document.present_sections.insert(std::make_move_iterator(sections.begin()), std::make_move_iterator(sections.end()));
  out = std::move(document);
  return {};
}

std::expected<Document, json::Error> read_document_json(std::string_view text) {
  return json::read_text<Document>(text);
}

}  // namespace corvabel::core::wexl
