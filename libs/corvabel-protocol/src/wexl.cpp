#include "corvabel/protocol/wexl.hpp"

namespace corvabel::protocol::wexl {

namespace json = platform::json;
namespace model = corvabel::core::wexl;

json::ReadResult from_json(const json::Value& value, PathRequest& out) {
  return json::Record("PathRequest").required("path", out.path).read(value);
}

json::ReadResult from_json(const json::Value& value, ParseRequest& out) {
  return json::Record("ParseRequest").required("source", out.source).defaulted("path", out.path).read(value);
}

json::ReadResult from_json(const json::Value& value, SerializeRequest& out) {
  return json::Record("SerializeRequest").required("document", out.document).read(value);
}

json::ReadResult from_json(const json::Value& value, CreateRequest& out) {
  return json::Record("CreateRequest").required("basePath", out.base_path).required("name", out.name).read(value);
}

json::ReadResult from_json(const json::Value& value, RenameRequest& out) {
  return json::Record("RenameRequest")
      .required("path", out.path)
      .required("name", out.name)
      .defaulted("expectedRevision", out.expected_revision)
      .read(value);
}

json::ReadResult from_json(const json::Value& value, DeleteRequest& out) {
  return json::Record("DeleteRequest")
      .required("path", out.path)
      .defaulted("expectedRevision", out.expected_revision)
      .read(value);
}

json::ReadResult from_json(const json::Value& value, RenameOperationRequest& out) {
  return json::Record("RenameOperationRequest")
      .required("document", out.document)
      .required("index", out.index)
      .required("name", out.name)
      .read(value);
}

json::ReadResult from_json(const json::Value& value, WexlSaveRequest& out) {
  return json::Record("WexlSaveRequest")
      .required("path", out.path)
      .required("document", out.document)
      .defaulted("expectedRevision", out.expected_revision)
      .read(value);
}

json::ReadResult from_json(const json::Value& value, WexlSaveEnvironmentRequest& out) {
  return json::Record("WexlSaveEnvironmentRequest")
      .required("path", out.path)
      .required("name", out.name)
      .required("variables", out.variables)
      .read(value);
}

json::ReadResult from_json(const json::Value& value, WexlEnvironmentRequest& out) {
  return json::Record("WexlEnvironmentRequest").required("path", out.path).required("name", out.name).read(value);
}

namespace {

void write_diagnostics(json::Writer& writer, const std::vector<model::Diagnostic>& diagnostics) {
  writer.begin_array();
  for (const model::Diagnostic& diagnostic : diagnostics) model::to_json(writer, diagnostic);
  writer.end_array();
}

}  // namespace

WriteResult write_json(json::Writer& writer, const WexlDocumentSnapshot& snapshot) {
  writer.begin_object().key("document");
  if (auto written = model::write_json(writer, snapshot.document); !written) return written;
  writer.member("path", snapshot.path)
      .member("sourceDirectory", snapshot.source_directory)
      .member("revision", snapshot.revision)
      .member("source", snapshot.source)
      .key("diagnostics");
  write_diagnostics(writer, snapshot.diagnostics);
  writer.end_object();
  return {};
}

WriteResult write_json(json::Writer& writer, const WexlCollection& collection) {
  writer.begin_object().member("path", collection.path).key("requests").begin_array();
  for (const WexlDocumentSnapshot& request : collection.requests) {
    if (auto written = write_json(writer, request); !written) return written;
  }
  writer.end_array().key("diagnostics");
  write_diagnostics(writer, collection.diagnostics);
  writer.member("environmentNames", collection.environment_names).key("environments").begin_object();
  for (const auto& [name, environment] : collection.environments) writer.member(name, environment);
  writer.end_object().end_object();
  return {};
}

WriteResult write_json(json::Writer& writer, const WexlDiscovery& discovery) {
  writer.begin_object().key("collections").begin_array();
  for (const WexlCollection& collection : discovery.collections) {
    if (auto written = write_json(writer, collection); !written) return written;
  }
  writer.end_array().member("legacyPaths", discovery.legacy_paths).key("diagnostics");
  write_diagnostics(writer, discovery.diagnostics);
  writer.end_object();
  return {};
}

WriteResult write_json(json::Writer& writer, const WexlParseResult& result) {
  writer.begin_object().key("document");
  if (result.document.has_value()) {
    if (auto written = model::write_json(writer, *result.document); !written) return written;
  } else {
    writer.null();
  }
  writer.key("diagnostics");
  write_diagnostics(writer, result.diagnostics);
  writer.end_object();
  return {};
}

std::string diagnostics_json(const std::vector<model::Diagnostic>& diagnostics) {
  std::string out;
  json::Writer writer(out);
  write_diagnostics(writer, diagnostics);
  return out;
}

}  // namespace corvabel::protocol::wexl
