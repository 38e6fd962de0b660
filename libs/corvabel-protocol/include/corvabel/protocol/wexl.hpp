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
#include <corvabel/core/wexl/control/records.hpp>
#include <corvabel/core/wexl/value/value.hpp>
#include <corvabel/core/wexl/value/tagged_json_reader.hpp>
#include <map>
#include <corvabel/aws_tracing/aws_error.hpp>
#include <platform/json/value.hpp>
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


// ---- Preparing a run ------------------------------------------------------------

// One run input: "value" (typed), "secret"; both required.
struct WexlInput {
  core::wexl::value::Value value;
  bool secret = false;
};

// Argument of wexl_prepare and wexl_preview. "inputs" defaults to empty
// (null refused); names kept in byte order.
struct WexlPrepareRequest {
  core::wexl::Document document;
  std::string collection_path;
  std::optional<std::string> tab_id;
  std::optional<std::string> flow_id;
  std::optional<std::string> request_path;
  std::optional<std::string> revision;
  std::optional<std::string> global_environment;
  std::optional<std::string> collection_environment;
  std::map<std::string, WexlInput, std::less<>> inputs;
};

platform::json::ReadResult from_json(const platform::json::Value& json, WexlInput& out);
platform::json::ReadResult from_json(const platform::json::Value& json, WexlPrepareRequest& out);

// "name", "kind", "target", "guard" (typed value or null).
struct WexlApprovalOperation {
  std::string name;
  std::string kind;
  std::string target;
  std::optional<core::wexl::value::Value> guard;
};

// {"status":"resolved","value":...}, {"status":"pending"}, {"status":"missing"},
// {"status":"invalid","diagnostic":...}.
struct WexlFieldPreview {
  enum class Status : std::uint8_t { resolved, pending, missing, invalid };
  Status status = Status::missing;
  std::optional<core::wexl::value::Value> value;
  std::optional<core::wexl::Diagnostic> diagnostic;
};

// "operationIndex", "profileName", "tableArn", "clusterArn", "databaseRole".
struct WexlConnectionFields {
  std::uint64_t operation_index = 0;
  WexlFieldPreview profile_name;
  WexlFieldPreview table_arn;
  WexlFieldPreview cluster_arn;
  WexlFieldPreview database_role;
};

// "operationNames", "profile", "clusterArn", "region", "databaseRole",
// "route", "tlsLevel" (each text or null), "isAdmin".
struct WexlDsqlTarget {
  std::vector<std::string> operation_names;
  std::optional<std::string> profile;
  std::optional<std::string> cluster_arn;
  std::optional<std::string> region;
  std::optional<std::string> database_role;
  std::optional<std::string> route;      // "public", "privateLinkPrivateDns", "privateLinkNoPrivateDns"
  std::optional<std::string> tls_level;  // "verifyFull", "require"
  bool is_admin = false;
};

// Answer of wexl_prepare and wexl_preview; "preparationId" null when none.
struct WexlPreparation {
  std::optional<std::string> preparation_id;
  std::vector<core::wexl::Diagnostic> diagnostics;
  // Said to the user; they do not stop the run.
  std::vector<core::wexl::Diagnostic> warnings;
  std::vector<WexlApprovalOperation> table_actions;
  std::vector<core::wexl::control::EndpointUse> endpoint_uses;
  std::vector<std::uint64_t> execution_order;
  std::vector<WexlConnectionFields> connection_fields;
  std::vector<WexlDsqlTarget> dsql_targets;
};

void write_json(platform::json::Writer& writer, const WexlFieldPreview& preview);
[[nodiscard]] WriteResult write_json(platform::json::Writer& writer, const WexlPreparation& preparation);


// ---- Runs ----------------------------------------------------------------------

enum class WexlSkipReason : std::uint8_t { disabled, dependency_failed, dependency_skipped, stopped, guard_failed };
enum class WexlRequestStatus : std::uint8_t { success, partial, failed };
enum class WexlOperationStatus : std::uint8_t { success, failed, skipped };

// Read as the exact text or as {"text": null}; written as the text.
platform::json::ReadResult from_json(const platform::json::Value& json, WexlSkipReason& out);
platform::json::ReadResult from_json(const platform::json::Value& json, WexlRequestStatus& out);
platform::json::ReadResult from_json(const platform::json::Value& json, WexlOperationStatus& out);
[[nodiscard]] std::string_view to_text(WexlSkipReason reason) noexcept;
[[nodiscard]] std::string_view to_text(WexlRequestStatus status) noexcept;
[[nodiscard]] std::string_view to_text(WexlOperationStatus status) noexcept;

struct WexlExecuteRequest {
  std::string preparation_id;
  bool acknowledged = false;
};

struct WexlCancelRequest {
  std::string run_id;
  bool operation_only = false;
};

platform::json::ReadResult from_json(const platform::json::Value& json, WexlExecuteRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& json, WexlCancelRequest& out);

// "code", "message", then "awsError" and "details" when present.
struct WexlOperationError {
  std::string code;
  std::string message;
  std::optional<aws_tracing::AwsError> aws_error;
  std::optional<platform::json::Value> details;  // raw JSON
};

struct WexlOutcome {
  std::string name;
  std::string type;
  WexlOperationStatus status = WexlOperationStatus::success;
  std::optional<std::string> started_at;
  std::optional<std::uint64_t> duration_ms;
  std::optional<bool> destructive;
  std::optional<std::string> endpoint;
  std::vector<core::wexl::control::EndpointUse> endpoint_uses;  // written when not empty
  std::optional<WexlSkipReason> skip_reason;
  std::optional<core::wexl::value::Value> result;
  std::optional<WexlOperationError> error;
  std::vector<std::string> warnings;  // written when not empty
};

// "error" is always written, null when absent.
struct WexlExecutionResult {
  std::string version;
  std::string request;
  WexlRequestStatus status = WexlRequestStatus::success;
  std::string started_at;
  std::string finished_at;
  std::optional<WexlOperationError> error;
  std::vector<WexlOutcome> outcomes;
};

struct WexlExecutionProgress {
  std::string run_id;
  core::wexl::control::RunProgress progress;
};

platform::json::ReadResult from_json(const platform::json::Value& json, WexlOperationError& out);
platform::json::ReadResult from_json(const platform::json::Value& json, WexlOutcome& out);
platform::json::ReadResult from_json(const platform::json::Value& json, WexlExecutionResult& out);
[[nodiscard]] WriteResult write_json(platform::json::Writer& writer, const WexlOperationError& error);
[[nodiscard]] WriteResult write_json(platform::json::Writer& writer, const WexlOutcome& outcome);
[[nodiscard]] WriteResult write_json(platform::json::Writer& writer, const WexlExecutionResult& result);
[[nodiscard]] WriteResult write_json(platform::json::Writer& writer, const WexlExecutionProgress& progress);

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
