#include "corvabel_lib/commands/wexl.hpp"

#include <filesystem>
#include <utility>
#include <vector>

#include <platform/json/writer.hpp>

#include <corvabel/core/wexl/diagnostic.hpp>
#include <corvabel/core/wexl/document/reader.hpp>
#include <corvabel/core/wexl/edit/rename.hpp>
#include <corvabel/core/wexl/writer.hpp>

namespace corvabel_lib::commands::wexl {

namespace core = corvabel::core::wexl;
namespace json = platform::json;

namespace {

std::string wexl_diagnostics_json(const std::vector<core::Diagnostic>& diagnostics) {
  std::string out;
  json::Writer writer(out);
  writer.begin_array();
  for (const auto& diagnostic : diagnostics) core::to_json(writer, diagnostic);
  writer.end_array();
  return out;
}

ipc::CommandReply wexl_document_reply(const core::Document& document) {
  auto text = core::to_json_text(document);
  if (!text) return ipc::CommandReply::failure(text.error().message);
  return ipc::CommandReply::success_json(std::move(*text));
}

}  // namespace

json::ReadResult from_json(const json::Value& json, ParseRequest& out) {
  return json::Record("ParseRequest").required("source", out.source).optional("path", out.path).read(json);
}

json::ReadResult from_json(const json::Value& json, SerializeRequest& out) {
  return json::Record("SerializeRequest").required("document", out.document).read(json);
}

json::ReadResult from_json(const json::Value& json, RenameOperationRequest& out) {
  return json::Record("RenameOperationRequest")
      .required("document", out.document)
      .required("index", out.index)
      .required("name", out.name)
      .read(json);
}

ipc::CommandReply wexl_parse(const ipc::CommandCall& call) {
  auto request = call.required<ParseRequest>("request");
  if (!request) return ipc::CommandReply::failure(request.error());
  std::optional<std::filesystem::path> path;
  if (request->path.has_value()) path.emplace(*request->path);

  std::optional<core::Document> document;
  std::vector<core::Diagnostic> diagnostics;
  if (auto read = core::document::parse_for_editing(request->source, path)) {
    document = std::move(read->document);
    diagnostics = std::move(read->diagnostics);
  } else {
    diagnostics = std::move(read.error());
  }

  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("document");
  if (document.has_value()) {
    if (auto written = core::write_json(writer, *document); !written) {
      return ipc::CommandReply::failure(written.error().message);
    }
  } else {
    writer.null();
  }
  writer.key("diagnostics").begin_array();
  for (const auto& diagnostic : diagnostics) core::to_json(writer, diagnostic);
  writer.end_array().end_object();
  return ipc::CommandReply::success_json(std::move(out));
}

ipc::CommandReply wexl_serialize(const ipc::CommandCall& call) {
  auto request = call.required<SerializeRequest>("request");
  if (!request) return ipc::CommandReply::failure(request.error());
  auto text = core::writer::write(request->document);
  if (!text) return ipc::CommandReply::failure_json(wexl_diagnostics_json(text.error()));
  return ipc::CommandReply::success(*text);
}

ipc::CommandReply wexl_rename_operation(const ipc::CommandCall& call) {
  auto request = call.required<RenameOperationRequest>("request");
  if (!request) return ipc::CommandReply::failure(request.error());
  auto renamed = core::edit::rename_operation(request->document, request->index, request->name);
  if (!renamed) return ipc::CommandReply::failure_json(wexl_diagnostics_json(renamed.error()));
  return wexl_document_reply(*renamed);
}

}  // namespace corvabel_lib::commands::wexl
