/*
 * Reads request and result structs from JSON and writes snapshots, preparations and execution
 * results back out. Readers list their fields on a json::Record, which fills the output struct and
 * reports the first problem as a ReadResult. Writers append to a shared json::Writer and nest: a
 * discovery writes its collections, which write their document snapshots, and an execution result
 * writes its outcomes and their errors. A WriteResult failure is handed up at once, which leaves
 * objects and arrays open, so the text written so far is only usable after success.
 */
#include "corvabel/protocol/wexl.hpp"

namespace corvabel::protocol::wexl {

namespace json = platform::json;
namespace model = corvabel::core::wexl;

json::ReadResult from_json(const json::Value& value, PathRequest& out) {
  return json::Record("PathRequest").required("path", out.path).read(value);
}

// A request without a path is accepted and keeps the default one, while a missing source is
// refused.
json::ReadResult from_json(const json::Value& value, ParseRequest& out) {
  return json::Record("ParseRequest").required("source", out.source).defaulted("path", out.path).read(value);
}

json::ReadResult from_json(const json::Value& value, SerializeRequest& out) {
  return json::Record("SerializeRequest").required("document", out.document).read(value);
}

json::ReadResult from_json(const json::Value& value, CreateRequest& out) {
  return json::Record("CreateRequest").required("basePath", out.base_path).required("name", out.name).read(value);
}

// The caller may leave out expectedRevision. Then the struct keeps its default, and the read still
// succeeds.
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

// The operation is picked by its index within the document sent along, so both have to come in the
// same request.
json::ReadResult from_json(const json::Value& value, RenameOperationRequest& out) {
  return json::Record("RenameOperationRequest")
      .required("document", out.document)
      .required("index", out.index)
      .required("name", out.name)
      .read(value);
}

// The whole document travels with the path. As with rename and delete, expectedRevision may be
// absent.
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

// Writes one complete array, [] for an empty list. Inside an object the caller must have written
// the key first, because this adds only the value.
void write_diagnostics(json::Writer& writer, const std::vector<model::Diagnostic>& diagnostics) {
  writer.begin_array();
  for (const model::Diagnostic& diagnostic : diagnostics) model::to_json(writer, diagnostic);
  writer.end_array();
}

}  // namespace

// Only writing the document can stop this early. In that case the outer object is never closed,
// and the caller has to drop the text.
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

// Requests are written as full snapshots, so one document that cannot be written fails the whole
// collection.
WriteResult write_json(json::Writer& writer, const WexlCollection& collection) {
  writer.begin_object().member("path", collection.path).key("requests").begin_array();
  for (const WexlDocumentSnapshot& request : collection.requests) {
    if (auto written = write_json(writer, request); !written) return written;
  }
  writer.end_array().key("diagnostics");
  write_diagnostics(writer, collection.diagnostics);
  writer.member("environmentNames", collection.environment_names).key("environments").begin_object();
  // Environment names become the keys of the nested object, in the order the container yields
  // them. The separate environmentNames member is written from its own list and is not derived
  // from these keys.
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

// The document key is present in either case: a parse without a document gives null there, and the
// diagnostics follow as usual.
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


json::ReadResult from_json(const json::Value& value, WexlInput& out) {
  return json::Record("WexlInput").required("value", out.value).required("secret", out.secret).read(value);
}

// Only the document and the collection path must be given. The other fields fall back to their
// defaults, so a request with just those two keys reads successfully.
json::ReadResult from_json(const json::Value& value, WexlPrepareRequest& out) {
  return json::Record("WexlPrepareRequest")
      .required("document", out.document)
      .required("collectionPath", out.collection_path)
      .defaulted("tabId", out.tab_id)
      .defaulted("flowId", out.flow_id)
      .defaulted("requestPath", out.request_path)
      .defaulted("revision", out.revision)
      .defaulted("globalEnvironment", out.global_environment)
      .defaulted("collectionEnvironment", out.collection_environment)
      .defaulted("inputs", out.inputs)
      .read(value);
}

// The status decides which other key appears: resolved adds value, invalid adds diagnostic, and
// pending and missing stand alone. A new status needs a case here, or the object comes out empty.
void write_json(json::Writer& writer, const WexlFieldPreview& preview) {
  writer.begin_object();
  switch (preview.status) {
    case WexlFieldPreview::Status::resolved:
      writer.key("status").string("resolved").key("value");
      // The value key is already written at this point, so something must follow it. A resolved
      // preview without a value therefore gives a tagged null.
      model::value::write_tagged_json(writer, preview.value.value_or(model::value::Value::null()));
      break;
    case WexlFieldPreview::Status::pending:
      writer.key("status").string("pending");
      break;
    case WexlFieldPreview::Status::missing:
      writer.key("status").string("missing");
      break;
    case WexlFieldPreview::Status::invalid:
      writer.key("status").string("invalid").key("diagnostic");
      // For the same reason an invalid preview without a diagnostic writes one with empty texts
      // instead of leaving the key bare.
      model::to_json(writer, preview.diagnostic.value_or(model::Diagnostic("", "")));
      break;
  }
  writer.end_object();
}

namespace {

// Keeps the key in the output even without text, as null. This differs from the outcome writer
// further down, which drops the keys of absent fields.
void optional_text(json::Writer& writer, std::string_view key, const std::optional<std::string>& text) {
  writer.key(key);
  if (text) {
    writer.string(*text);
  } else {
    writer.null();
  }
}

}  // namespace

// Builds one flat object whose lists keep the order they have in the preparation. Each list is
// closed with end_array before the next key is started, so a new section has to go between those
// two calls.
WriteResult write_json(json::Writer& writer, const WexlPreparation& preparation) {
  writer.begin_object();
  optional_text(writer, "preparationId", preparation.preparation_id);
  writer.key("diagnostics");
  write_diagnostics(writer, preparation.diagnostics);
  // Only when there are any: the answer stays as it was otherwise.
  if (!preparation.warnings.empty()) {
    writer.key("warnings");
    write_diagnostics(writer, preparation.warnings);
  }
  writer.key("tableActions").begin_array();
  for (const WexlApprovalOperation& action : preparation.table_actions) {
    writer.begin_object().member("name", action.name).member("kind", action.kind).member("target", action.target);
    // An action without a guard still gets the key, with null as its value. A guard that is
    // present is written in the tagged form.
    writer.key("guard");
    if (action.guard) {
      model::value::write_tagged_json(writer, *action.guard);
    } else {
      writer.null();
    }
    writer.end_object();
  }
  writer.end_array().key("endpointUses").begin_array();
  for (const auto& use : preparation.endpoint_uses) model::control::to_json(writer, use);
  writer.end_array().key("executionOrder").begin_array();
  for (std::uint64_t index : preparation.execution_order) writer.value(index);
  writer.end_array().key("connectionFields").begin_array();
  // The four connection settings are written as nested previews, so a reader can see for each one
  // separately whether it is resolved, pending, missing or invalid.
  for (const WexlConnectionFields& fields : preparation.connection_fields) {
    writer.begin_object().member("operationIndex", fields.operation_index).key("profileName");
    write_json(writer, fields.profile_name);
    writer.key("tableArn");
    write_json(writer, fields.table_arn);
    writer.key("clusterArn");
    write_json(writer, fields.cluster_arn);
    writer.key("databaseRole");
    write_json(writer, fields.database_role);
    writer.end_object();
  }
  writer.end_array().key("dsqlTargets").begin_array();
  // Settings a target does not have are written as null, so each target object has the same eight
  // keys.
  for (const WexlDsqlTarget& target : preparation.dsql_targets) {
    writer.begin_object().member("operationNames", target.operation_names);
    optional_text(writer, "profile", target.profile);
    optional_text(writer, "clusterArn", target.cluster_arn);
    optional_text(writer, "region", target.region);
    optional_text(writer, "databaseRole", target.database_role);
    optional_text(writer, "route", target.route);
    optional_text(writer, "tlsLevel", target.tls_level);
    writer.member("isAdmin", target.is_admin).end_object();
  }
  writer.end_array().end_object();
  return {};
}


namespace {

// The position of a name is the numeric value of its enumerator: dependency-skipped is at index 2
// and so stands for value 2. Reading and writing both use this, so the names must stay in the
// order of the enum, and a new enumerator needs its name at the matching place.
constexpr std::string_view kSkipReasons[] = {"disabled", "dependency-failed", "dependency-skipped", "stopped",
                                             "guard-failed"};
// The request and operation tables are not interchangeable: failed is index 2 here but index 1
// among the operation statuses.
constexpr std::string_view kRequestStatuses[] = {"success", "partial", "failed"};
constexpr std::string_view kOperationStatuses[] = {"success", "failed", "skipped"};

// Turns a name into an enum value by its position in names. Two forms are accepted, the plain
// string "skipped" and an object with that single key and a null value. With the operation
// statuses both match index 2, which is cast to the enum. On a refusal out is left unchanged.
template <class Enum, std::size_t N>
json::ReadResult read_variant(const json::Value& value, const std::string_view (&names)[N], Enum& out) {
  const std::string* name = value.if_string();
  if (name == nullptr) {
    const json::Object* object = value.if_object();
    // An empty object, one with two keys, or one whose value is not null is refused as a wrong
    // type before any name is compared.
    if (object == nullptr || object->size() != 1 || !(*object)[0].value.is_null()) {
      return std::unexpected(json::invalid_type(value, "string or map"));
    }
    // Points at the key inside value without copying it, which is fine because value outlives this
    // call.
    name = &(*object)[0].key;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == *name) {
      out = static_cast<Enum>(i);
      return {};
    }
  }
  // The error gets the full list of names along with the one that did not match.
  return std::unexpected(json::unknown_variant(*name, names));
}

}  // namespace

json::ReadResult from_json(const json::Value& value, WexlSkipReason& out) {
  return read_variant(value, kSkipReasons, out);
}
json::ReadResult from_json(const json::Value& value, WexlRequestStatus& out) {
  return read_variant(value, kRequestStatuses, out);
}
json::ReadResult from_json(const json::Value& value, WexlOperationStatus& out) {
  return read_variant(value, kOperationStatuses, out);
}
// The value is used directly as an index, so it must be an enumerator that has an entry in the
// table. The same holds for the two overloads below.
std::string_view to_text(WexlSkipReason reason) noexcept { return kSkipReasons[static_cast<std::size_t>(reason)]; }
std::string_view to_text(WexlRequestStatus status) noexcept {
  return kRequestStatuses[static_cast<std::size_t>(status)];
}
std::string_view to_text(WexlOperationStatus status) noexcept {
  return kOperationStatuses[static_cast<std::size_t>(status)];
}

json::ReadResult from_json(const json::Value& value, WexlExecuteRequest& out) {
  return json::Record("WexlExecuteRequest")
      .required("preparationId", out.preparation_id)
      .required("acknowledged", out.acknowledged)
      .read(value);
}

// A cancel without operationOnly is valid and keeps the default from the struct.
json::ReadResult from_json(const json::Value& value, WexlCancelRequest& out) {
  return json::Record("WexlCancelRequest")
      .required("runId", out.run_id)
      .defaulted("operationOnly", out.operation_only)
      .read(value);
}

json::ReadResult from_json(const json::Value& value, WexlOperationError& out) {
  // A null "details" is absent; any other JSON is kept as it is.
  std::optional<json::Value> details;
  // The result is held in a variable rather than returned, because details still has to be moved
  // into out afterwards.
  auto read = json::Record("WexlOperationError")
                  .required("code", out.code)
                  .required("message", out.message)
                  .optional("awsError", out.aws_error)
                  .optional("details", details)
                  .read(value);
  // Nothing is assigned for an absent or null details, so out.details keeps what it held before
  // the call. That is empty when the caller passes a fresh struct.
  if (details && !details->is_null()) out.details = std::move(details);
  return read;
}

// Mirrors the outcome writer below, which omits absent fields and empty lists. That is why all but
// name, type and status may be missing here; making another one required would refuse outcomes
// this code has written itself.
json::ReadResult from_json(const json::Value& value, WexlOutcome& out) {
  return json::Record("WexlOutcome")
      .required("name", out.name)
      .required("type", out.type)
      .required("status", out.status)
      .optional("startedAt", out.started_at)
      .optional("durationMs", out.duration_ms)
      .optional("destructive", out.destructive)
      .optional("endpoint", out.endpoint)
      .defaulted("endpointUses", out.endpoint_uses)
      .optional("skipReason", out.skip_reason)
      .optional("result", out.result)
      .optional("error", out.error)
      .defaulted("warnings", out.warnings)
      .read(value);
}

// A result must carry its outcomes key even when the list is empty. The error may be left out,
// although the writer below puts null there.
json::ReadResult from_json(const json::Value& value, WexlExecutionResult& out) {
  return json::Record("WexlExecutionResult")
      .required("version", out.version)
      .required("request", out.request)
      .required("status", out.status)
      .required("startedAt", out.started_at)
      .required("finishedAt", out.finished_at)
      .optional("error", out.error)
      .required("outcomes", out.outcomes)
      .read(value);
}

// Both awsError and details disappear when unset, in contrast to the null that an execution result
// writes for a missing error.
WriteResult write_json(json::Writer& writer, const WexlOperationError& error) {
  writer.begin_object().member("code", error.code).member("message", error.message);
  if (error.aws_error) {
    writer.key("awsError");
    aws_tracing::to_json(writer, *error.aws_error);
  }
  if (error.details) writer.key("details").value(*error.details);
  writer.end_object();
  return {};
}

// Absent optional fields and empty lists produce no key. An outcome with nothing but its name,
// type and status therefore becomes an object with exactly three keys.
WriteResult write_json(json::Writer& writer, const WexlOutcome& outcome) {
  writer.begin_object()
      .member("name", outcome.name)
      .member("type", outcome.type)
      .key("status")
      .string(to_text(outcome.status));
  if (outcome.started_at) writer.member("startedAt", *outcome.started_at);
  if (outcome.duration_ms) writer.member("durationMs", *outcome.duration_ms);
  if (outcome.destructive) writer.member("destructive", *outcome.destructive);
  if (outcome.endpoint) writer.member("endpoint", *outcome.endpoint);
  if (!outcome.endpoint_uses.empty()) {
    writer.key("endpointUses").begin_array();
    for (const auto& use : outcome.endpoint_uses) model::control::to_json(writer, use);
    writer.end_array();
  }
  if (outcome.skip_reason) writer.key("skipReason").string(to_text(*outcome.skip_reason));
  // The result uses the tagged value form, like guards and resolved previews, and not plain JSON.
  if (outcome.result) {
    writer.key("result");
    model::value::write_tagged_json(writer, *outcome.result);
  }
  if (outcome.error) {
    writer.key("error");
    if (auto written = write_json(writer, *outcome.error); !written) return written;
  }
  if (!outcome.warnings.empty()) writer.member("warnings", outcome.warnings);
  writer.end_object();
  return {};
}

WriteResult write_json(json::Writer& writer, const WexlExecutionResult& result) {
  writer.begin_object()
      .member("version", result.version)
      .member("request", result.request)
      .key("status")
      .string(to_text(result.status))
      .member("startedAt", result.started_at)
      .member("finishedAt", result.finished_at)
      .key("error");
  // Here the key was already written above, so the missing error must become null.
  if (result.error) {
    if (auto written = write_json(writer, *result.error); !written) return written;
  } else {
    writer.null();
  }
  writer.key("outcomes").begin_array();
  for (const WexlOutcome& outcome : result.outcomes) {
    // A failing outcome ends the whole result, with the outcomes array still open.
    if (auto written = write_json(writer, outcome); !written) return written;
  }
  writer.end_array().end_object();
  return {};
}

WriteResult write_json(json::Writer& writer, const WexlExecutionProgress& progress) {
  writer.begin_object().member("runId", progress.run_id).key("progress");
  model::control::to_json(writer, progress.progress);
  writer.end_object();
  return {};
}

// Gives the diagnostics as a JSON text of their own, with the array at the top level. An empty
// list returns "[]". The writer appends to out, so out has to be declared before it.
std::string diagnostics_json(const std::vector<model::Diagnostic>& diagnostics) {
  std::string out;
  json::Writer writer(out);
  write_diagnostics(writer, diagnostics);
  return out;
}

}  // namespace corvabel::protocol::wexl
