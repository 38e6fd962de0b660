#pragma once

// The request-document records that cross IPC for the document and
// collection commands: their arguments (each command takes one, under
// "request") and their answers. Readers take an object (unknown keys
// ignored) or the values as an array in the order listed; writers give
// compact JSON with the keys in the order listed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <corvabel/core/wexl/diagnostic.hpp>
#include <corvabel/core/wexl/document.hpp>
#include <platform/json/error.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/protocol/app_state.hpp"

namespace corvabel::protocol::wexl {

// ---- Arguments ---------------------------------------------------------------

struct PathRequest {
  std::string path;
};
struct ParseRequest {
  std::string source;
  std::optional<std::string> path;
};
struct SerializeRequest {
  core::wexl::Document document;
};
struct CreateRequest {
  std::string base_path;
  std::string name;
};
struct RenameRequest {
  std::string path;
  std::string name;
  std::optional<std::string> expected_revision;
};
struct DeleteRequest {
  std::string path;
  std::optional<std::string> expected_revision;
};
struct RenameOperationRequest {
  core::wexl::Document document;
  std::uint64_t index = 0;
  std::string name;
};
struct WexlSaveRequest {
  std::string path;
  core::wexl::Document document;
  std::optional<std::string> expected_revision;  // absent for a new file
};
struct WexlSaveEnvironmentRequest {
  std::string path;  // the collection directory
  std::string name;
  std::vector<app::AppEnvVarState> variables;
};
struct WexlEnvironmentRequest {
  std::string path;
  std::string name;
};

platform::json::ReadResult from_json(const platform::json::Value& json, PathRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& json, ParseRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& json, SerializeRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& json, CreateRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& json, RenameRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& json, DeleteRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& json, RenameOperationRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& json, WexlSaveRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& json, WexlSaveEnvironmentRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& json, WexlEnvironmentRequest& out);

// ---- Answers -----------------------------------------------------------------

// A request document as stored: "document", "path", "sourceDirectory",
// "revision", "source", "diagnostics".
struct WexlDocumentSnapshot {
  core::wexl::Document document;
  std::string path;
  std::string source_directory;
  std::string revision;
  std::string source;
  std::vector<core::wexl::Diagnostic> diagnostics;
};

// "path", "requests", "diagnostics", "environmentNames", "environments".
struct WexlCollection {
  std::string path;
  std::vector<WexlDocumentSnapshot> requests;
  std::vector<core::wexl::Diagnostic> diagnostics;
  std::vector<std::string> environment_names;  // byte order
  app::StringMap<app::AppEnvironment> environments;
};

// "collections", "legacyPaths", "diagnostics".
struct WexlDiscovery {
  std::vector<WexlCollection> collections;
  std::vector<std::string> legacy_paths;
  std::vector<core::wexl::Diagnostic> diagnostics;
};

// "document" (null when none could be built), "diagnostics".
struct WexlParseResult {
  std::optional<core::wexl::Document> document;
  std::vector<core::wexl::Diagnostic> diagnostics;
};

// Writing fails only where a document's own writer does (a source path that
// is not UTF-8).
using WriteResult = std::expected<void, platform::json::Error>;
[[nodiscard]] WriteResult write_json(platform::json::Writer& writer, const WexlDocumentSnapshot& snapshot);
[[nodiscard]] WriteResult write_json(platform::json::Writer& writer, const WexlCollection& collection);
[[nodiscard]] WriteResult write_json(platform::json::Writer& writer, const WexlDiscovery& discovery);
[[nodiscard]] WriteResult write_json(platform::json::Writer& writer, const WexlParseResult& result);

// The record as one compact JSON text.
template <class Record>
[[nodiscard]] std::expected<std::string, platform::json::Error> to_json_text(const Record& record) {
  std::string out;
  platform::json::Writer writer(out);
  if (auto written = write_json(writer, record); !written) return std::unexpected(std::move(written.error()));
  return out;
}

// The JSON array of diagnostics some commands fail with.
[[nodiscard]] std::string diagnostics_json(const std::vector<core::wexl::Diagnostic>& diagnostics);

}  // namespace corvabel::protocol::wexl
