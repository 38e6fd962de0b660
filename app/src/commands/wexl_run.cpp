// Preparing and previewing request runs on the desktop, and registering a
// clean preparation for execution.

#include <map>
#include <system_error>
#include <utility>

#include <platform/base/random.hpp>

#include <corvabel/app/runtime_paths.hpp>
#include <corvabel/app/shell_paths.hpp>
#include <corvabel/core/wexl/document/reader.hpp>
#include <corvabel/core/wexl/document/rules.hpp>
#include <corvabel/core/wexl/writer.hpp>
#include <corvabel/dsql/wexl.hpp>
#include <corvabel/local_store/aws_profile_repository.hpp>
#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/models.hpp>
#include <corvabel/wexl/collections/documents.hpp>
#include <corvabel/wexl/collections/environment_secrets.hpp>
#include <corvabel/wexl/dsql/dsql.hpp>

#include "corvabel_lib/app_runtime.hpp"
#include "corvabel_lib/commands/wexl.hpp"
#include "corvabel_lib/host/secrets.hpp"

namespace corvabel_lib::commands::wexl {

namespace fs = std::filesystem;
namespace model = corvabel::core::wexl;
namespace storage = corvabel::wexl::collections;
namespace execution = corvabel::wexl::execution;
namespace protocol = corvabel::protocol::wexl;
namespace store = corvabel::local_store;
using ipc::CommandReply;

namespace {

constexpr std::string_view kCollectionNotFound = "FILE_ERROR: Unable to locate the selected collection directory.";
constexpr std::string_view kSourcePathRequired =
    "FILE_CONFLICT: A source path is required to check the document revision.";
constexpr std::string_view kNoParent = "FILE_ERROR: The request path has no parent directory.";
constexpr std::string_view kParentNotFound = "FILE_ERROR: Unable to locate the request directory.";
constexpr std::string_view kCollectionMismatch =
    "WEXL_COLLECTION_MISMATCH: The request does not belong to the selected collection.";
constexpr std::string_view kNoFilename = "FILE_ERROR: The request path has no filename.";
constexpr std::string_view kRemoved =
    "FILE_CONFLICT: The request was removed from disk. Save it before preparing a run.";
constexpr std::string_view kReloadFirst = "FILE_CONFLICT: Reload the request before preparing it.";
constexpr std::string_view kChangedOnDisk =
    "FILE_CONFLICT: The request changed on disk. Reload it before preparing a run.";
constexpr std::string_view kGlobalMissing =
    "WEXL_ENVIRONMENT_MISSING: The selected global environment no longer exists.";
constexpr std::string_view kCollectionEnvironmentMissing =
    "WEXL_ENVIRONMENT_MISSING: The selected environment does not exist in this collection.";
constexpr std::string_view kProfilesUnreadable = "Unable to read profile settings";
constexpr std::string_view kNoAppDataDir = "Unable to locate the app data directory";
constexpr std::string_view kRegistryUnavailable = "Unable to access prepared WEXL requests";

// Passed to Diagnostic as a code of its own, so unlike the FILE_ERROR and FILE_CONFLICT texts
// above it has no message after a colon.
constexpr std::string_view kSecretUnavailable = "WEXL_SECRET_UNAVAILABLE";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// A secret input whose value could not be read: where it comes from, as in
// "the global environment 'dev'", and why.
struct BlockedSecret {
  std::string source;
  std::string reason;
  // The default adds no advice to the diagnostic; the reason then has to say enough on its own.
  platform::secrets::SecretFailure failure = platform::secrets::SecretFailure::failed;
};

// Joins variable, source and reason into one sentence, then adds advice that fits the failure. The
// variable 'token' from the global environment 'dev' gives "The secret variable 'token' of the
// global environment 'dev' cannot be read: ", the reason and a full stop. The stop is added here,
// so a reason should come without one.
model::Diagnostic blocked_secret_diagnostic(const std::string& variable, const BlockedSecret& blocked) {
  std::string message =
      "The secret variable '" + variable + "' of " + blocked.source + " cannot be read: " + blocked.reason + ".";
  switch (blocked.failure) {
    case platform::secrets::SecretFailure::locked:
      message += " Unlock the keyring and run again.";
      break;
    case platform::secrets::SecretFailure::not_answering:
    case platform::secrets::SecretFailure::no_service:
    case platform::secrets::SecretFailure::no_default_collection:
      message += " Run again once the keyring answers.";
      break;
    case platform::secrets::SecretFailure::failed:
      break;  // the reason says what is wrong
  }
  return model::Diagnostic(kSecretUnavailable, message);
}

// fs::canonical fails on a path that does not exist, so this doubles as an existence check, and it
// resolves links, so two spellings of one directory compare equal afterwards. The error_code
// overload reports a failed lookup as a result instead of an exception.
std::expected<fs::path, std::error_code> canonical_path(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::unexpected(error);
  return resolved;
}

// Registers the state on first use and then looks it up again, so the caller gets whatever the
// registry holds. The result can still be null, which wexl_prepare checks before using it.
std::shared_ptr<WexlDesktopState> state_of(const host::AppHandle& app) {
  if (auto state = app.try_state<WexlDesktopState>()) return state;
  register_desktop_state(app);
  return app.try_state<WexlDesktopState>();
}

// Inserts the enabled variables; a secret one whose value could not be
// read is recorded in `blocked` (and one read, or a later source's, clears
// an earlier record of its name).
void insert_enabled(execution::Inputs& inputs, std::map<std::string, BlockedSecret>& blocked,
                    const std::vector<storage::StoredEnvVar>& variables,
                    const std::vector<storage::UnreadableSecret>& unreadable, const std::string& source) {
  for (const auto& variable : variables) {
    // A disabled variable leaves both maps alone: a value or a blocked record of the same name
    // from an earlier source stays in force.
    if (!variable.enabled) continue;
    // The entry is made even when the secret could not be read. prepare_desktop returns before
    // using the inputs while any name is still blocked, so such a value does not reach an
    // invocation.
    inputs.insert_or_assign(variable.name,
                            execution::InputValue{model::value::Value::string(variable.value), variable.is_secret});
    // Has to come before the search below: the new value replaces the earlier source's, so that
    // source's failure no longer matters, and only a failure of this source may put the name back.
    blocked.erase(variable.name);
    for (const storage::UnreadableSecret& secret : unreadable) {
      if (secret.variable != variable.name) continue;
      blocked.insert_or_assign(variable.name, BlockedSecret{source, secret.reason, secret.failure});
    }
  }
}

// The guard lives until the return, so the store stays locked while the rows are read and
// converted, and is free again before the caller goes on. A missing state, a failed lock and a
// failed query all give the same text.
std::expected<execution::ProfileEndpoints, std::string> read_profile_endpoints(const host::AppHandle& app) {
  auto state = app.try_state<store::DbState>();
  if (!state) return fail(kProfilesUnreadable);
  auto guard = state->lock();
  if (!guard) return fail(kProfilesUnreadable);
  auto rows = store::AwsProfileRepository(guard->connection()).get_all();
  if (!rows) return fail(kProfilesUnreadable);
  return profile_endpoints(*rows);
}

CommandReply preparation_reply(const protocol::WexlPreparation& preparation) {
  auto text = protocol::to_json_text(preparation);
  if (!text) return CommandReply::failure(text.error().message);
  return CommandReply::success_json(std::move(*text));
}

}  // namespace

// Builds the lookup from profile name to optional endpoint. A profile without an endpoint still
// gets an entry, with no value, and of two rows with the same name the later one wins.
execution::ProfileEndpoints profile_endpoints(const std::vector<store::models::AwsProfile>& rows) {
  execution::ProfileEndpoints out;
  for (const store::models::AwsProfile& row : rows) {
    std::optional<std::string> endpoint = row.endpoint_url;
    // An empty string in the row counts as no endpoint, so users of the map need to test for one
    // kind of absence only.
    if (endpoint && endpoint->empty()) endpoint.reset();
    out.insert_or_assign(row.name, std::move(endpoint));
  }
  return out;
}

// Does the work shared by wexl_prepare and wexl_preview: checks paths and revision, gathers
// inputs, then writes and prepares the document. An unexpected result means that no preparation
// could be made at all; problems with secrets or with the document itself come back as diagnostics
// inside a successful result, so callers must look at both.
std::expected<PreparedDesktopRun, std::string> prepare_desktop(const host::AppHandle& app,
                                                               protocol::WexlPrepareRequest request,
                                                               SecretPrompt prompt) {
  // Comes before the first file system call, because the system reads a path only up to its first
  // NUL.
  if (auto refused = nul_path_refusal(request.collection_path)) return std::unexpected(std::move(*refused));
  if (request.request_path) {
    if (auto refused = nul_path_refusal(*request.request_path)) return std::unexpected(std::move(*refused));
  }
  auto collection_dir = canonical_path(request.collection_path);
  if (!collection_dir) return fail(kCollectionNotFound);

  std::optional<fs::path> request_path;
  if (!request.request_path) {
    // A revision can only be compared with a file. With neither path nor revision the request
    // counts as unsaved and goes on without a path.
    if (request.revision) return fail(kSourcePathRequired);
  } else {
    const fs::path given(*request.request_path);
    if (!given.has_parent_path()) return fail(kNoParent);
    // Only the parent is resolved, since the request file itself may not exist yet and
    // fs::canonical would fail on it.
    auto parent = canonical_path(given.parent_path());
    if (!parent) return fail(kParentNotFound);
    // Compares whole path components of two canonical paths, so the request must lie directly in
    // the collection directory. For the collection /c, the request /c/a.wexl passes, while
    // /c/sub/a.wexl has the parent /c/sub, one component longer, and is refused.
    if (!std::equal(parent->begin(), parent->end(), collection_dir->begin(), collection_dir->end())) {
      return fail(kCollectionMismatch);
    }
    const fs::path name = given.filename();
    // A path ending in a slash has an empty filename, and "." or ".." would name a directory
    // rather than a file in the checked parent.
    if (name.empty() || name == "." || name == "..") return fail(kNoFilename);
    request_path = *parent / name;
    std::error_code error;
    // symlink_status does not follow a final link, so a dangling link still counts as existing. A
    // lookup that fails counts as missing.
    const bool exists = fs::exists(fs::symlink_status(*request_path, error)) && !error;
    // Of the four cases two go on: a missing file without a revision is a new request, and an
    // existing file with one is compared below. A revision without a file means it was deleted,
    // and a file without a revision means the caller has not seen its content.
    if (!exists && request.revision) return fail(kRemoved);
    if (exists && !request.revision) return fail(kReloadFirst);
    if (exists) {
      auto stored = storage::load_document_for_editing(*request_path);
      if (!stored) return std::unexpected(storage_message(stored.error()));
      // The revision can be dereferenced here because an existing file without one was refused
      // above.
      if (stored->revision != *request.revision) return fail(kChangedOnDisk);
    }
  }

  auto snapshot = app_runtime::current_app_state_payload(app);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));

  storage::EnvironmentMap collection_environments;
  if (request.collection_environment) {
    auto loaded = storage::collection_environments(*collection_dir, *request.collection_environment);
    if (!loaded) return std::unexpected(storage_message(loaded.error()));
    collection_environments = std::move(*loaded);
  }

  // Secret values are in the secret store, not in the environment files or
  // store rows: the run reads them from there. A global environment's values
  // were read into the state when it loaded; one that could not be read then
  // is read again here.
  auto secret_store = host::secret_store(app);
  const storage::EnvironmentSecrets secrets(*secret_store);
  // Filled from the weakest source to the strongest: global environment, collection environment,
  // then the request's own inputs. If all three define 'host', the value in the request is used.
  execution::Inputs inputs;
  // Ordered by name, so the diagnostics made from it come out in the same order on each attempt.
  std::map<std::string, BlockedSecret> blocked;
  if (request.global_environment) {
    auto found = snapshot->environments.find(*request.global_environment);
    if (found == snapshot->environments.end()) return fail(kGlobalMissing);
    // A separate copy goes to resolve and insert_enabled, so the snapshot's own variables stay as
    // they were.
    std::vector<storage::StoredEnvVar> variables;
    for (const auto& v : found->second.variables) variables.push_back({v.name, v.value, v.enabled, v.is_secret});
    const auto unreadable = secrets.resolve(storage::SecretScope::global(), found->second.name, variables);
    insert_enabled(inputs, blocked, variables, unreadable, "the global environment '" + found->second.name + "'");
  }
  if (request.collection_environment) {
    auto found = collection_environments.find(*request.collection_environment);
    if (found == collection_environments.end()) return fail(kCollectionEnvironmentMissing);
    const auto unreadable =
        secrets.resolve(storage::SecretScope::collection(*collection_dir), found->first, found->second.variables);
    insert_enabled(inputs, blocked, found->second.variables, unreadable,
                   "the environment '" + found->first + "' of this collection");
  }
  // Runs last so that an input given with the request overrides both environments. It also lifts a
  // blocked record: supplying 'token' by hand lets the run go on although the stored secret could
  // not be read.
  for (auto& [name, input] : request.inputs) {
    inputs.insert_or_assign(name, execution::InputValue{std::move(input.value), input.secret});
    blocked.erase(name);
  }
  // Nothing runs with a value that is not the variable's: the preparation
  // only says which could not be read.
  if (!blocked.empty()) {
    // Returned as a success that carries diagnostics, with the configuration and invocation left
    // at their defaults. The diagnostics keep wexl_prepare from registering it.
    PreparedDesktopRun run;
    bool locked = false;
    for (const auto& [name, secret] : blocked) {
      run.prepared_request.diagnostics.push_back(blocked_secret_diagnostic(name, secret));
      locked = locked || secret.failure == platform::secrets::SecretFailure::locked;
    }
    // Asks once, however many secrets are locked, and only if the caller allowed a prompt. This
    // attempt still ends blocked; the user has to run again after unlocking.
    if (locked && prompt == SecretPrompt::unlock) secret_store->request_unlock();
    run.prepared_request.document = std::move(request.document);
    run.flow_id = std::move(request.flow_id);
    run.tab_id = std::move(request.tab_id);
    return run;
  }

  // The state lock was released with the snapshot; the store lock is taken
  // only now, and only for this read.
  auto endpoints = read_profile_endpoints(app);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));

  // A document that cannot be written does not end the function here. Its errors become
  // diagnostics in the last branch, after the invocation has been filled in.
  auto written = model::writer::write_read_back(request.document);

  auto data_dir = corvabel::app::runtime_paths::app_data_dir(corvabel::app::ShellPaths::from_process_environment());
  if (!data_dir) return fail(kNoAppDataDir);

  execution::Invocation invocation;
  // The preview reads each DSQL cluster's stored network settings.
  invocation.network =
      corvabel::wexl::dsql::network_source(corvabel::dsql::wexl::DsqlNetworkSettings::app_database(*data_dir));
  // Moves out the text only; the document read back from it is still needed below.
  invocation.source = written ? std::move(written->text) : std::string();
  invocation.collection_directory = path_string(*collection_dir);
  if (request_path) invocation.path = request_path->native();
  invocation.inputs = std::move(inputs);
  invocation.profile_endpoints = *endpoints;

  PreparedDesktopRun run;
  run.config.collection_directory = *collection_dir;
  run.config.app_data_directory = *data_dir;
  // The endpoints go both into the invocation and into the configuration kept with the run, so
  // both work from the same read of the store.
  for (const auto& [name, endpoint] : *endpoints) run.config.profile_endpoints.emplace(name, endpoint);
  run.flow_id = std::move(request.flow_id);
  run.tab_id = std::move(request.tab_id);

  // Diagnostics of either branch are found in the canonical text, whose
  // lines are not those of the user's file.
  if (written) {
    // The writer read its text back; with the request path, that reading is
    // the preparation's own unless the path brings findings of its own.
    std::optional<model::Document> read;
    // Without a document read back, `read` stays empty and prepare is handed the source text
    // alone.
    if (written->read_back) {
      model::document::DocumentPath path;
      if (invocation.path) path = fs::path(*invocation.path);
      read = model::document::with_path(std::move(*written->read_back), path);
    }
    run.prepared_request = execution::prepare(std::move(invocation), std::move(read));
    // Needs request.document intact, as it supplies the positions in the user's file. That is why
    // this branch does not move the document away.
    model::document::relocate_to_source(run.prepared_request.diagnostics, request.document);
    model::document::relocate_to_source(run.prepared_request.warnings, request.document);
  } else {
    execution::PreparedRequest& prepared = run.prepared_request;
    prepared.diagnostics = std::move(written.error());
    model::document::relocate_to_source(prepared.diagnostics, request.document);
    // Must come before the two moves below, since it reads both the document and the invocation.
    prepared.connection_fields = execution::preview_connection_fields(request.document, invocation);
    prepared.invocation = std::move(invocation);
    prepared.document = std::move(request.document);
  }
  return run;
}

// Turns a run into the reply without changing it, so the run can still be registered afterwards.
// The id is present only for a run that is to be registered; a preview or a preparation with
// diagnostics passes none.
protocol::WexlPreparation preparation_response(const PreparedDesktopRun& run, std::optional<std::string> id) {
  const execution::PreparedRequest& prepared = run.prepared_request;
  protocol::WexlPreparation answer;
  answer.preparation_id = std::move(id);
  answer.diagnostics = prepared.diagnostics;
  answer.warnings = prepared.warnings;
  for (const execution::ApprovalOperation& approval : prepared.approvals) {
    answer.table_actions.push_back({approval.name, approval.kind, approval.target, approval.guard});
  }
  answer.endpoint_uses = prepared.endpoint_uses;
  if (prepared.document) {
    // Without a document, or if no order can be worked out, the list in the reply stays empty
    // instead of failing the whole reply.
    if (auto order = model::document::execution_order(*prepared.document)) {
      answer.execution_order.assign(order->begin(), order->end());
    }
  }
  answer.connection_fields = prepared.connection_fields;
  answer.dsql_targets = prepared.dsql_targets;
  return answer;
}

// Prepares a run, and if it has no diagnostics stores it under a fresh id that goes back in the
// reply.
CommandReply wexl_prepare(const ipc::CommandCall& call) {
  auto request = call.required<protocol::WexlPrepareRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  auto run = prepare_desktop(call.app(), std::move(*request), SecretPrompt::unlock);
  if (!run) return CommandReply::failure(run.error());
  // Only diagnostics stop the registration; a run with nothing but warnings is stored, and the
  // warnings travel in the reply.
  if (!run->prepared_request.diagnostics.empty()) return preparation_reply(preparation_response(*run, std::nullopt));

  std::string id = platform::base::uuid_v4();
  // Built before the run is moved into the registry, because the moved-from run can no longer
  // supply the reply.
  const protocol::WexlPreparation answer = preparation_response(*run, id);
  auto state = state_of(call.app());
  if (!state || !state->runs) return CommandReply::failure(std::string(kRegistryUnavailable));
  {
    // Held for the insertion only, so that preparing and serialising do not keep other users of
    // the registry waiting.
    std::lock_guard lock(state->runs->mutex);
    if (auto inserted = state->runs->registry.insert(id, std::move(*run)); !inserted) {
      return CommandReply::failure(inserted.error());
    }
  }
  return preparation_reply(answer);
}

// Takes the same path as wexl_prepare but stores nothing, so the reply has no id even when the
// preparation has no diagnostics. Diagnostics are part of a successful reply here too.
CommandReply wexl_preview(const ipc::CommandCall& call) {
  auto request = call.required<protocol::WexlPrepareRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  auto run = prepare_desktop(call.app(), std::move(*request));
  if (!run) return CommandReply::failure(run.error());
  return preparation_reply(preparation_response(*run, std::nullopt));
}

}  // namespace corvabel_lib::commands::wexl
