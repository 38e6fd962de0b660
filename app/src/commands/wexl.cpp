/*
 * Serves the front end's calls on WEXL collections: loading, editing, discovery, environments and
 * the conversion of legacy ones. The commands are plain functions that check the request, refuse
 * paths holding a NUL where the path goes to storage, call the storage layer and turn its records
 * into JSON. Those that change collections emit a change event once the work has succeeded, and a
 * folder watcher emits the same event for changes on disk. The watcher and the list of watched
 * directories live in one state object, created on first use. Secret values pass through the
 * secret store and are kept out of environment files.
 */
#include "corvabel_lib/commands/wexl.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <platform/base/log.hpp>
#include <platform/base/path.hpp>
#include <platform/base/utf.hpp>
#include <platform/json/writer.hpp>

#include <corvabel/core/wexl/document/reader.hpp>
#include <corvabel/core/wexl/edit/rename.hpp>
#include <corvabel/core/wexl/writer.hpp>
#include <corvabel/wexl/collections/environment_secrets.hpp>
#include <corvabel/wexl/collections/migration.hpp>
#include <corvabel/wexl/collections/names.hpp>
#include <corvabel/wexl/legacy/environments.hpp>

#include "corvabel_lib/host/events.hpp"
#include "corvabel_lib/host/secrets.hpp"
#include "corvabel_lib/host/state_refresh.hpp"

namespace corvabel_lib::commands::wexl {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace model = corvabel::core::wexl;
namespace storage = corvabel::wexl::collections;
namespace protocol = corvabel::protocol::wexl;
using corvabel::protocol::app::AppEnvironment;
using corvabel::protocol::app::AppEnvVarState;
using host::kWexlCollectionsChanged;
using ipc::CommandReply;

namespace {

// These texts reach the caller unchanged as a command's error, so rewording one changes what the
// front end receives.
constexpr std::string_view kEnvironmentNameInvalid =
    "WEXL_ENVIRONMENT_NAME: Environment names must be valid local filenames.";
constexpr std::string_view kEnvironmentMigrationRequired =
    "MIGRATION_REQUIRED: Migrate this collection before editing WEXL environments.";
constexpr std::string_view kCollectionNotLocated = "FILE_ERROR: Unable to locate the collection directory.";
constexpr std::string_view kDraftPathRequired = "FILE_ERROR: A source path is required for legacy draft conversion.";
constexpr std::string_view kEnvironmentMissing = "Environment file does not exist";
constexpr std::string_view kWatcherUnavailable = "Unable to watch WEXL collections";
constexpr std::string_view kDirectoryNotWatched = "Unable to watch a WEXL collection directory";

// The operating system's text of an error number.
std::string os_error_text(int error) {
  // The text is copied into a string at once, because strerror may reuse its buffer on a later
  // call. Error 2 gives "No such file or directory (os error 2)" on Linux.
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Tells the front end that collections changed; a failure to emit is ignored.
void collections_changed(const host::AppHandle& app) { (void)app.emit(kWexlCollectionsChanged, "null"); }

// Replies with a protocol record. Writing it can fail, and that becomes an ordinary failure, so no
// half-written JSON leaves here.
template <class Record>
CommandReply json_reply(const Record& record) {
  auto text = protocol::to_json_text(record);
  if (!text) return CommandReply::failure(text.error().message);
  return CommandReply::success_json(std::move(*text));
}

// Does the same for a bare document, whose JSON form comes from the core model and not from the
// protocol.
CommandReply document_reply(const model::Document& document) {
  auto text = model::to_json_text(document);
  if (!text) return CommandReply::failure(text.error().message);
  return CommandReply::success_json(std::move(*text));
}

// The environments as the dialog edits them: secret values from the secret
// store (the files hold none), each that cannot be read marked with why.
// The readable environments, then each environment file the collection
// cannot read, without variables and with why ("unreadable").
CommandReply environments_reply(const storage::EnvironmentMap& environments, const storage::EnvironmentSecrets& secrets,
                                const storage::SecretScope& scope, const std::vector<storage::StorageError>& unreadable) {
  // One read of the store for the whole collection, and only when some
  // secret variable has its value there.
  const bool needed =
      std::ranges::any_of(environments, [](const auto& entry) { return storage::needs_store(entry.second.variables); });
  const std::optional<storage::StoredSecrets> read =
      needed ? std::optional<storage::StoredSecrets>(secrets.read(scope)) : std::nullopt;
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  for (const auto& [name, environment] : environments) {
    // The secrets are filled into this copy, so the loaded environment keeps the empty values it
    // had from its file.
    AppEnvironment shown = stored_environment_to_protocol(environment);
    if (read) corvabel::wexl::legacy::environments::fill_environment_secrets(*read, name, shown.variables);
    writer.member(name, shown);
  }
  for (const storage::StorageError& problem : unreadable) {
    const std::string name = storage::lossy_path_text(problem.path.stem());
    // The stem serves as the name, so "dev.json" becomes "dev". A name already written above is
    // skipped, since a JSON object must not get the same key twice.
    if (environments.contains(name)) continue;
    // The entry has the shape of a normal environment with no variables, plus the reason, so a
    // reader of the reply can treat both kinds alike.
    writer.key(name).begin_object().member("name", name).key("variables").begin_array().end_array();
    writer.member("unreadable", storage_message(problem)).end_object();
  }
  writer.end_object();
  return CommandReply::success_json(std::move(out));
}

// One report of the collection watcher: errors, reads and what the watcher
// cannot classify are dropped; every other event with a path that matters
// emits at once (no debounce).
void on_folder_event(corvabel::app::EventSink& sink, const platform::base::FolderWatchOutcome& outcome) {
  if (!outcome.has_value()) return;
  const platform::base::FolderEvent& event = *outcome;
  using platform::base::FolderEventKind;
  // Without this test, reading collection files in answer to a change event could itself raise the
  // next one.
  if (event.kind == FolderEventKind::access || event.kind == FolderEventKind::other) return;
  for (const fs::path& path : event.paths) {
    if (matters_to_collections(path)) {
      (void)sink.emit(kWexlCollectionsChanged, "null");
      // One report may name many paths; the first that matters is enough, so a report emits at
      // most one event.
      return;
    }
  }
}

// Returns the shared state, registering it when there is none yet. It is looked up again after
// registering, so the caller gets the instance that the application holds.
std::shared_ptr<WexlDesktopState> desktop_state(const host::AppHandle& app) {
  if (auto state = app.try_state<WexlDesktopState>()) return state;
  register_desktop_state(app);
  return app.try_state<WexlDesktopState>();
}

}  // namespace

void register_desktop_state(const host::AppHandle& app) { app.manage(std::make_shared<WexlDesktopState>()); }

// Decides by name alone whether a changed path can affect collections; the disk is not asked, so
// this works for deleted files too. When in doubt the answer is yes, which costs a needless event
// and not a missed change.
bool matters_to_collections(const fs::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  // A name with no dot, such as "requests", may be a directory, and a leading dot as in ".git"
  // does not start an extension. Both count as a change that matters.
  if (dot == std::string::npos || dot == 0) return true;
  // Just the part after the last dot counts: "get.wexl" matters, while "get.wexl.tmp" has the
  // extension "tmp" and is ignored.
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!platform::base::is_valid_utf8(extension)) return true;
  if (extension == "wexl" || extension == "toml") return true;
  // A JSON file counts just when it lies directly in an environments directory; other JSON files
  // beside the requests raise no event.
  return extension == "json" && path.parent_path().filename() == storage::kEnvironmentsDirectory;
}

// Starts watching the given directories and leaves alone those already watched, so commands can
// call it again with the same paths. The watcher is created by the first call and reused
// afterwards.
std::expected<void, std::string> watch_paths(const host::AppHandle& app, const std::vector<std::string>& paths) {
  auto state = desktop_state(app);
  // Both locks are held to the end, so two calls cannot create two watchers or add one directory
  // twice. Other code that needs both must take them in this same order, or the two could
  // deadlock. The event handler takes neither.
  std::lock_guard watched_lock(state->watched_mutex);
  std::lock_guard watcher_lock(state->watcher_mutex);
  if (!state->watcher) {
    // The handler holds the event sink, not the application: the watcher
    // lives inside the application's state, which must not keep itself alive.
    auto created = platform::base::FolderWatcher::create(
        [sink = app.sink()](const platform::base::FolderWatchOutcome& outcome) { on_folder_event(*sink, outcome); });
    if (!created) return std::unexpected(std::string(kWatcherUnavailable));
    state->watcher = std::move(*created);
  }
  for (const std::string& path : paths) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    // A path that cannot be resolved, for example a deleted folder, is passed over without an
    // error. It is not recorded, so a later call tries it again.
    if (error) continue;
    // The set holds canonical paths, so "/work/x/../api" and "/work/api" count as one directory if
    // they resolve to the same place.
    if (state->watched_directories.contains(canonical)) continue;
    // Stops at the first directory that cannot be watched. Those before it stay watched and
    // recorded, and this one is not recorded, so the next call tries it again.
    if (!state->watcher->watch_recursive(canonical)) return std::unexpected(std::string(kDirectoryNotWatched));
    state->watched_directories.insert(std::move(canonical));
  }
  return {};
}

std::string path_string(const fs::path& path) { return storage::lossy_path_text(path); }

std::string storage_message(const storage::StorageError& error) { return error.display(); }

// Returns a refusal for a path with a NUL inside, or nullopt when the path may be used. System
// calls take C strings and would stop at the NUL, so "a", NUL, "b" would open "a". The refusal has
// the form of an ordinary storage error for EINVAL.
std::optional<std::string> nul_path_refusal(std::string_view path) {
  if (!platform::base::holds_nul(path)) return std::nullopt;
  return storage_message(storage::StorageError::io(fs::path(std::string(path)), EINVAL));
}

// Gives at least one diagnostic for any storage error. An error that brings its own diagnostics
// passes them on; any other becomes a single diagnostic made of its code, message and path.
std::vector<model::Diagnostic> storage_diagnostics(const storage::StorageError& error) {
  if (!error.diagnostics.empty()) return error.diagnostics;
  model::Diagnostic diagnostic(error.code, error.message);
  diagnostic.path = path_string(error.path);
  return {std::move(diagnostic)};
}

// Takes the stored document by value and moves its parts out, so callers hand over a document they
// no longer need.
protocol::WexlDocumentSnapshot snapshot(storage::StoredDocument document) {
  return {std::move(document.document), path_string(document.path), path_string(document.source_directory),
          std::move(document.revision), std::move(document.source), std::move(document.diagnostics)};
}

// Turns a loaded collection into its protocol form. Problems with single files do not make it
// fail: they are flattened into one list of diagnostics beside the requests that did load. Secrets
// are not looked up here, so environments show just what their files hold.
protocol::WexlCollection collection(storage::WexlCollection stored) {
  protocol::WexlCollection out;
  out.path = path_string(stored.path);
  for (storage::StoredDocument& request : stored.requests) out.requests.push_back(snapshot(std::move(request)));
  for (const storage::StorageError& error : stored.diagnostics) {
    std::vector<model::Diagnostic> diagnostics = storage_diagnostics(error);
    out.diagnostics.insert(out.diagnostics.end(), std::make_move_iterator(diagnostics.begin()),
                           std::make_move_iterator(diagnostics.end()));
  }
  for (const auto& [name, environment] : stored.environments) {
    out.environment_names.push_back(name);
    out.environments.emplace(name, stored_environment_to_protocol(environment));
  }
  // Sorted so that the order of the names does not depend on how the map is walked.
  std::ranges::sort(out.environment_names);
  return out;
}

AppEnvironment stored_environment_to_protocol(const storage::StoredEnvironment& environment) {
  AppEnvironment out{environment.name, {}};
  for (const storage::StoredEnvVar& variable : environment.variables) {
    out.variables.push_back({variable.name, variable.value, variable.enabled, variable.is_secret});
  }
  return out;
}

// Checks that an environment of this name may be written or deleted in the collection and returns
// the collection's canonical directory, not the environments folder below it. The name is checked
// first, before the disk is touched, because callers go on to use it as a file name.
std::expected<fs::path, std::string> environment_directory(const std::string& path, const std::string& name) {
  if (!storage::is_valid_local_filename(name)) return std::unexpected(std::string(kEnvironmentNameInvalid));
  auto kind = storage::inspect_collection(path);
  if (!kind) return std::unexpected(storage_message(kind.error()));
  // Legacy collections are refused here, so saving and deleting environments has to wait until
  // wexl_migrate has run.
  if (*kind == storage::CollectionKind::legacy) return std::unexpected(std::string(kEnvironmentMigrationRequired));
  std::error_code error;
  // Callers also make the secret scope from this path, so two spellings of the same directory lead
  // to the same stored secrets.
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::unexpected(std::string(kCollectionNotLocated));
  return canonical;
}

// Loads one document for the editor. The reply is a snapshot, which carries the revision that
// rename and delete later ask for.
CommandReply wexl_load(const ipc::CommandCall& call) {
  auto request = call.required<protocol::PathRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  if (auto refused = nul_path_refusal(request->path)) return CommandReply::failure(*refused);
  auto loaded = storage::load_document_for_editing(request->path);
  if (!loaded) return CommandReply::failure(storage_message(loaded.error()));
  return json_reply(snapshot(std::move(*loaded)));
}

// Parses source text sent by the editor. Text that does not parse is still a success for the
// caller: the reply then has diagnostics and no document, so a half-typed request does not show up
// as a failed command.
CommandReply wexl_parse(const ipc::CommandCall& call) {
  auto request = call.required<protocol::ParseRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  std::optional<fs::path> path;
  // The path is optional, so text that has not been saved anywhere can be parsed as well.
  if (request->path.has_value()) path.emplace(*request->path);
  protocol::WexlParseResult result;
  if (auto read = model::document::parse_for_editing(request->source, path)) {
    result.document = std::move(read->document);
    result.diagnostics = std::move(read->diagnostics);
  } else {
    result.diagnostics = std::move(read.error());
  }
  return json_reply(result);
}

// Reloads the collections below the tracked base paths. One broken collection does not fail the
// call, since its problems go into the diagnostics; a failure to read the tracked paths or to
// watch them does.
CommandReply wexl_discover(const ipc::CommandCall& call) {
  auto tracked = host::tracked_collection_paths(call.app());
  if (!tracked) return CommandReply::failure(tracked.error());
  std::vector<std::string> texts;
  for (const fs::path& base : *tracked) texts.push_back(path_string(base));
  // Watching begins before the reading, so a change made while the collections are being read
  // still raises an event.
  if (auto watched = watch_paths(call.app(), texts); !watched) return CommandReply::failure(watched.error());
  auto state = desktop_state(call.app());
  // The state's documents are lent to the search by pointer; without a state the search runs with
  // none.
  storage::CollectionDiscovery found = storage::discover_collections(*tracked, state ? &state->documents : nullptr);
  protocol::WexlDiscovery discovery;
  for (storage::WexlCollection& stored : found.collections)
    discovery.collections.push_back(collection(std::move(stored)));
  // Legacy collections are reported by path alone, separate from the loaded ones.
  for (const fs::path& legacy : found.legacy_paths) discovery.legacy_paths.push_back(path_string(legacy));
  for (const storage::StorageError& error : found.diagnostics) {
    std::vector<model::Diagnostic> diagnostics = storage_diagnostics(error);
    discovery.diagnostics.insert(discovery.diagnostics.end(), std::make_move_iterator(diagnostics.begin()),
                                 std::make_move_iterator(diagnostics.end()));
  }
  return json_reply(discovery);
}

CommandReply wexl_save(const ipc::CommandCall& call) {
  auto request = call.required<protocol::WexlSaveRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  if (auto refused = nul_path_refusal(request->path)) return CommandReply::failure(*refused);
  // The expected revision goes to storage as it came. The reply is built from the document storage
  // returns and not from the request, so the front end gets the stored revision and path.
  auto saved = storage::save_document(request->path, request->document, request->expected_revision);
  if (!saved) return CommandReply::failure(storage_message(saved.error()));
  // Emitted just after a successful save; the failure above returns first, so nobody is told of a
  // change that did not happen.
  collections_changed(call.app());
  return json_reply(snapshot(std::move(*saved)));
}

CommandReply wexl_rename(const ipc::CommandCall& call) {
  auto request = call.required<protocol::RenameRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  if (auto refused = nul_path_refusal(request->path)) return CommandReply::failure(*refused);
  // A rename has to name the revision it was based on. Without one there is nothing to compare the
  // file with, so the call is refused before storage is reached.
  if (!request->expected_revision.has_value()) {
    return CommandReply::failure("FILE_CONFLICT: Reload the request before renaming it.");
  }
  auto renamed = storage::rename_document(request->path, request->name, request->expected_revision);
  if (!renamed) return CommandReply::failure(storage_message(renamed.error()));
  collections_changed(call.app());
  return json_reply(snapshot(std::move(*renamed)));
}

CommandReply wexl_delete(const ipc::CommandCall& call) {
  auto request = call.required<protocol::DeleteRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  if (auto refused = nul_path_refusal(request->path)) return CommandReply::failure(*refused);
  // The same rule as for a rename: a delete must say which revision it means to remove.
  if (!request->expected_revision.has_value()) {
    return CommandReply::failure("FILE_CONFLICT: Reload the request before deleting it.");
  }
  auto deleted = storage::delete_document(request->path, request->expected_revision);
  if (!deleted) return CommandReply::failure(storage_message(deleted.error()));
  collections_changed(call.app());
  return CommandReply::unit();
}

// Writes a document out as WEXL text without saving it. If that fails, the caller gets the
// diagnostics as JSON and not one message, so it can show them singly.
CommandReply wexl_serialize(const ipc::CommandCall& call) {
  auto request = call.required<protocol::SerializeRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  auto text = model::writer::write(request->document);
  if (!text) return CommandReply::failure_json(protocol::diagnostics_json(text.error()));
  return CommandReply::success(*text);
}

// Renames one operation inside the document sent with the call and returns the edited document.
// Nothing is stored and no change event is sent; the result reaches the disk when the caller saves
// it.
CommandReply wexl_rename_operation(const ipc::CommandCall& call) {
  auto request = call.required<protocol::RenameOperationRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  auto renamed = model::edit::rename_operation(request->document, request->index, request->name);
  if (!renamed) return CommandReply::failure_json(protocol::diagnostics_json(renamed.error()));
  return document_reply(*renamed);
}

// Adds an existing collection to those the application follows. It is loaded first, so a path that
// is no readable collection is refused before anything is tracked.
CommandReply wexl_track_collection(const ipc::CommandCall& call) {
  auto request = call.required<protocol::PathRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  if (auto refused = nul_path_refusal(request->path)) return CommandReply::failure(*refused);
  auto loaded = storage::load_collection(request->path);
  if (!loaded) return CommandReply::failure(storage_message(loaded.error()));
  // A root such as "/" has no relative part, and parent_path() would return the root itself, so it
  // has to be caught before the parent is taken.
  if (!loaded->path.has_relative_path()) {
    return CommandReply::failure("FILE_ERROR: A collection must have a parent directory.");
  }
  // Discovery searches base paths, so the folder around the collection is tracked: for "/work/api"
  // that is "/work". Other collections in that folder can then be found as well.
  const fs::path parent = loaded->path.parent_path();
  if (auto tracked = host::track_collection_base_path(call.app(), parent); !tracked) {
    return CommandReply::failure(tracked.error());
  }
  // Tracking comes before watching, so if the watch fails the base path stays tracked although the
  // call fails.
  if (auto watched = watch_paths(call.app(), {path_string(parent)}); !watched) {
    return CommandReply::failure(watched.error());
  }
  collections_changed(call.app());
  return json_reply(collection(std::move(*loaded)));
}

CommandReply wexl_create_collection(const ipc::CommandCall& call) {
  auto request = call.required<protocol::CreateRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  if (auto refused = nul_path_refusal(request->base_path)) return CommandReply::failure(*refused);
  auto created = storage::create_collection(request->base_path, request->name);
  if (!created) return CommandReply::failure(storage_message(created.error()));
  // The base path given by the caller is tracked as it is, without taking a parent as
  // wexl_track_collection does, because here it already names the folder around the collection.
  if (auto tracked = host::track_collection_base_path(call.app(), request->base_path); !tracked) {
    return CommandReply::failure(tracked.error());
  }
  if (auto watched = watch_paths(call.app(), {request->base_path}); !watched) {
    return CommandReply::failure(watched.error());
  }
  collections_changed(call.app());
  return json_reply(collection(std::move(*created)));
}

// Loads a collection's environments for editing, with their secret values filled in from the
// secret store.
CommandReply wexl_environments(const ipc::CommandCall& call) {
  auto request = call.required<protocol::PathRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  if (auto refused = nul_path_refusal(request->path)) return CommandReply::failure(*refused);
  auto loaded = storage::load_collection(request->path);
  if (!loaded) return CommandReply::failure(storage_message(loaded.error()));
  std::vector<storage::StorageError> unreadable;
  for (const storage::StorageError& problem : loaded->diagnostics) {
    // Just problems with files directly in the environments folder are kept; those of requests or
    // of the collection itself have no place in this reply.
    if (problem.path.parent_path() == loaded->path / storage::kEnvironmentsDirectory) unreadable.push_back(problem);
  }
  auto store = host::secret_store(call.app());
  return environments_reply(loaded->environments, storage::EnvironmentSecrets(*store),
                            storage::SecretScope::collection(loaded->path), unreadable);
}

// Saves one environment. The order matters: checks first, then the old file's variables are read,
// then the secrets go to the store, and the file is written last. The reply shows the environment
// as the dialog should now hold it.
CommandReply wexl_save_environment(const ipc::CommandCall& call) {
  auto request = call.required<protocol::WexlSaveEnvironmentRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  if (auto refused = nul_path_refusal(request->path)) return CommandReply::failure(*refused);
  auto directory = environment_directory(request->path, request->name);
  if (!directory) return CommandReply::failure(directory.error());
  const fs::path environments = *directory / storage::kEnvironmentsDirectory;
  // This has to be worked out before the loop below, which moves the names and values out of the
  // request.
  const std::vector<std::string> left_unread = corvabel::wexl::legacy::environments::left_unread(request->variables);
  storage::StoredEnvironment stored{request->name, {}};
  for (AppEnvVarState& variable : request->variables) {
    stored.variables.push_back(
        {std::move(variable.name), std::move(variable.value), variable.enabled, variable.is_secret});
  }
  // A file the collection could not read back, or a secret value larger
  // than a secret may be, is refused before anything (a secret value, the
  // folder) is written.
  if (auto too_large = storage::environment_file_too_large(environments, stored.name, stored.variables)) {
    return CommandReply::failure(storage_message(*too_large));
  }
  if (auto oversized = storage::oversized_secret(stored.variables)) return CommandReply::failure(*oversized);
  // Read now because the write below replaces the file; these are the variables the environment
  // had before this save.
  const std::vector<storage::StoredEnvVar> previous = storage::environment_file_variables(environments, stored.name);
  std::error_code error;
  // A folder that already exists is no error here, so the first environment and later ones take
  // the same path.
  fs::create_directories(environments, error);
  if (error) return CommandReply::failure(os_error_text(error.value()));
  // The secret values go to the secret store; the file, which users share,
  // keeps each secret variable with an empty value.
  auto store = host::secret_store(call.app());
  const storage::EnvironmentSecrets secrets(*store);
  // The store comes before the file because keep returns the variables in the form the file may
  // hold. If the store refuses, the old file is still untouched.
  auto to_write =
      secrets.keep(storage::SecretScope::collection(*directory), stored.name, stored.variables, left_unread, previous);
  if (!to_write) return CommandReply::failure(to_write.error());
  if (auto written = storage::write_environment_file(environments, stored.name, *to_write); !written) {
    return CommandReply::failure(written.error());
  }
  collections_changed(call.app());
  // A secret left empty where its value could not be read keeps that value:
  // the answer shows it, or why it still cannot be read.
  AppEnvironment saved = stored_environment_to_protocol(stored);
  // Works on the reply's copy, after the file has been written, so the values filled in here do
  // not reach the file.
  corvabel::wexl::legacy::environments::resolve_environment_secrets(
      secrets, storage::SecretScope::collection(*directory), saved.name, saved.variables);
  return CommandReply::success(saved);
}

// Deletes one environment file and then the secrets kept for it. Once the file is gone the call
// succeeds, even if the store cannot forget the values.
CommandReply wexl_delete_environment(const ipc::CommandCall& call) {
  auto request = call.required<protocol::WexlEnvironmentRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  if (auto refused = nul_path_refusal(request->path)) return CommandReply::failure(*refused);
  auto directory = environment_directory(request->path, request->name);
  if (!directory) return CommandReply::failure(directory.error());
  const fs::path file = *directory / storage::kEnvironmentsDirectory / (request->name + ".json");
  struct stat info {};
  // Any failure of stat gives this message, not just a missing file; a link whose target is gone
  // is reported the same way.
  if (::stat(file.c_str(), &info) != 0) return CommandReply::failure(kEnvironmentMissing);
  // The variables have to be read while the file still exists, because forgetting the secrets
  // below needs them.
  const std::vector<storage::StoredEnvVar> previous =
      storage::environment_file_variables(*directory / storage::kEnvironmentsDirectory, request->name);
  // errno is read right after the failed call, before another call can overwrite it.
  if (::unlink(file.c_str()) != 0) return CommandReply::failure(os_error_text(errno));
  // The environment is gone; values left in the store would only be found
  // again by a new environment of the same name, so a failure is logged.
  auto store = host::secret_store(call.app());
  if (auto forgotten = storage::EnvironmentSecrets(*store).forget(storage::SecretScope::collection(*directory),
                                                                  request->name, previous);
      !forgotten) {
    platform::base::log::warn("corvabel_lib::commands::wexl", "{}", forgotten.error());
  }
  collections_changed(call.app());
  return CommandReply::unit();
}

// Converts a legacy collection and replies with the storage layer's report. A collection that was
// migrated before can come back as a success with alreadyMigrated set, and the change event is
// sent in that case too.
CommandReply wexl_migrate(const ipc::CommandCall& call) {
  auto request = call.required<protocol::PathRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  if (auto refused = nul_path_refusal(request->path)) return CommandReply::failure(*refused);
  auto report = storage::migrate_collection(request->path);
  if (!report) return CommandReply::failure(storage_message(report.error()));
  collections_changed(call.app());
  std::string out;
  json::Writer writer(out);
  writer.begin_object()
      .member("path", path_string(report->path))
      .member("migratedRequests", static_cast<std::uint64_t>(report->migrated_requests))
      .member("reusedRequests", static_cast<std::uint64_t>(report->reused_requests))
      .member("alreadyMigrated", report->already_migrated)
      .end_object();
  return CommandReply::success_json(std::move(out));
}

// Converts an unsaved legacy draft into a document and returns it. It shares its request type with
// wexl_parse, where the path may be left out; here it is required and checked by hand, since the
// type lets it be absent.
CommandReply wexl_convert_legacy_draft(const ipc::CommandCall& call) {
  auto request = call.required<protocol::ParseRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  if (!request->path.has_value()) return CommandReply::failure(kDraftPathRequired);
  auto document = storage::convert_legacy_draft(request->source, fs::path(*request->path));
  if (!document) return CommandReply::failure(storage_message(document.error()));
  return document_reply(*document);
}

// Lists the request names of a legacy collection in the order storage gives them. No names give an
// empty array, not an error.
CommandReply wexl_legacy_requests(const ipc::CommandCall& call) {
  auto request = call.required<protocol::PathRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  if (auto refused = nul_path_refusal(request->path)) return CommandReply::failure(*refused);
  auto names = storage::legacy_request_names(request->path);
  if (!names) return CommandReply::failure(storage_message(names.error()));
  std::string out;
  json::Writer writer(out);
  writer.begin_array();
  for (const std::string& name : *names) writer.value(name);
  writer.end_array();
  return CommandReply::success_json(std::move(out));
}

}  // namespace corvabel_lib::commands::wexl
