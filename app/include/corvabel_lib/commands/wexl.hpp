#pragma once

// The request-document commands of the editor and the collections: reading,
// checking, saving, renaming and deleting documents, creating, tracking and
// discovering collections, and their environment files. Each command is a
// thin synchronous layer over the collection storage or the document model;
// every change it makes on disk is followed, before it answers, by the event
// "wexl_collections_changed" (payload null). One recursive watcher over the
// collection base folders the commands have seen emits the same event when
// something that matters to collections changes on disk.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/core/wexl/diagnostic.hpp>
#include <corvabel/protocol/app_state.hpp>
#include <corvabel/protocol/wexl.hpp>
#include <corvabel/wexl/collections/collections.hpp>
#include <corvabel/wexl/execution/execution.hpp>
#include <platform/base/folder_watcher.hpp>

#include "corvabel_lib/commands/wexl_registry.hpp"
#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel::local_store::models {
struct AwsProfile;
}  // namespace corvabel::local_store::models

namespace corvabel_lib::commands::wexl {

// The desktop state of request documents, registered at start-up: the
// collection watcher (created at the first watch_paths) and the canonical
// folders handed to it, which only grow. Lock order: `watched_mutex`, then
// `watcher_mutex`; both are held for a whole watch_paths call.
// What a run's AWS executor is built from.
struct ExecutorConfig {
  std::filesystem::path collection_directory;
  std::filesystem::path app_data_directory;
  std::unordered_map<std::string, std::optional<std::string>> profile_endpoints;
};

// A preparation with everything its execution needs, so nothing is read
// again when it starts.
struct PreparedDesktopRun {
  corvabel::wexl::execution::PreparedRequest prepared_request;
  ExecutorConfig config;
  std::optional<std::string> flow_id;
  std::optional<std::string> tab_id;
};

using DesktopRegistry = Registry<PreparedDesktopRun, std::shared_ptr<corvabel::core::wexl::control::RunControl>>;

// The registry behind its one mutex, shared with every run lease.
struct SharedRegistry {
  std::mutex mutex;
  DesktopRegistry registry;  // guarded by mutex
};

struct WexlDesktopState {
  std::shared_ptr<SharedRegistry> runs = std::make_shared<SharedRegistry>();

  std::mutex watched_mutex;
  std::set<std::filesystem::path> watched_directories;  // guarded by watched_mutex
  std::mutex watcher_mutex;
  std::unique_ptr<platform::base::FolderWatcher> watcher;  // guarded by watcher_mutex
  // What `wexl_discover` read before: a change on disk re-reads that file only.
  corvabel::wexl::collections::DocumentCache documents;
};

void register_desktop_state(const host::AppHandle& app);

// Watches each folder (canonical form; one that cannot be resolved is
// skipped) with everything below it, once. "Unable to watch WEXL
// collections" when no watcher can be made, "Unable to watch a WEXL
// collection directory" when a folder is refused (the kernel's watch limit
// among others); folders handled before stay watched.
[[nodiscard]] std::expected<void, std::string> watch_paths(const host::AppHandle& app,
                                                           const std::vector<std::string>& paths);

// Whether a changed path matters to collections: no extension (a folder, a
// ".gitignore"), an extension that is not UTF-8, "wexl" or "toml", or
// "json" directly inside a folder named "environments".
[[nodiscard]] bool matters_to_collections(const std::filesystem::path& path);

// ---- Conversions ----------------------------------------------------------

[[nodiscard]] std::string path_string(const std::filesystem::path& path);
// "{code}: {message} ({path})".
[[nodiscard]] std::string storage_message(const corvabel::wexl::collections::StorageError& error);
// The refusal of a path argument holding a NUL byte, which the system would
// cut to another path: the storage failure of invalid input, "FILE_ERROR:
// Unable to access file (invalid input parameter) (…)"; none for any other
// path. Checked before the path reaches any file operation.
[[nodiscard]] std::optional<std::string> nul_path_refusal(std::string_view path);
// The error's own diagnostics, or one made of its code, message and path.
[[nodiscard]] std::vector<corvabel::core::wexl::Diagnostic> storage_diagnostics(
    const corvabel::wexl::collections::StorageError& error);
[[nodiscard]] corvabel::protocol::wexl::WexlDocumentSnapshot snapshot(
    corvabel::wexl::collections::StoredDocument document);
// Environment names in byte order (Prod before beta); the marker stays behind.
[[nodiscard]] corvabel::protocol::wexl::WexlCollection collection(corvabel::wexl::collections::WexlCollection stored);
[[nodiscard]] corvabel::protocol::app::AppEnvironment stored_environment_to_protocol(
    const corvabel::wexl::collections::StoredEnvironment& environment);

// The canonical folder of a current collection whose environment `name` may
// be written: the name checked first (a valid local file name, so never a
// path), then the collection.
[[nodiscard]] std::expected<std::filesystem::path, std::string> environment_directory(const std::string& path,
                                                                                      const std::string& name);

// ---- Preparing runs --------------------------------------------------------

// Every stored profile by name, its saved endpoint or none (a blank one
// counts as none).
[[nodiscard]] corvabel::wexl::execution::ProfileEndpoints profile_endpoints(
    const std::vector<corvabel::local_store::models::AwsProfile>& rows);

// The desktop step before preparing: the collection and request path
// checked against the disk, the revision compared, the environments and
// inputs merged (later wins, enabled variables only), the saved profile
// endpoints read, the document written as canonical text and prepared (or
// only previewed when it cannot be written). The state lock and the store
// lock are taken one after the other, never together. Errors are the
// command's texts.
//
// A secret variable that would become an input and whose value cannot be
// read (a locked keyring, one that does not answer) is never taken as empty:
// the preparation then holds only a WEXL_SECRET_UNAVAILABLE diagnostic for
// each, so nothing can run. With `unlock` a locked keyring is asked to
// unlock (its own prompt, not waited for), so the next run can read it.
// Reads of the secret store wait on the keyring (bounded): never call on
// the thread that answers the synchronous commands.
enum class SecretPrompt { none, unlock };
[[nodiscard]] std::expected<PreparedDesktopRun, std::string> prepare_desktop(
    const host::AppHandle& app, corvabel::protocol::wexl::WexlPrepareRequest request,
    SecretPrompt prompt = SecretPrompt::none);

// The answer for a preparation, with its id when registered.
[[nodiscard]] corvabel::protocol::wexl::WexlPreparation preparation_response(const PreparedDesktopRun& run,
                                                                             std::optional<std::string> id);

// ---- Commands -------------------------------------------------------------
// A preparation without diagnostics is registered under a new UUID.
[[nodiscard]] ipc::CommandReply wexl_prepare(const ipc::CommandCall& call);
// The same answer, never registered and never with an id.
[[nodiscard]] ipc::CommandReply wexl_preview(const ipc::CommandCall& call);

[[nodiscard]] ipc::CommandReply wexl_load(const ipc::CommandCall& call);
// {"document": Document or null, "diagnostics": [...]}: problems of the text
// are answered, not failed; only a bad argument fails.
[[nodiscard]] ipc::CommandReply wexl_parse(const ipc::CommandCall& call);
[[nodiscard]] ipc::CommandReply wexl_discover(const ipc::CommandCall& call);
[[nodiscard]] ipc::CommandReply wexl_save(const ipc::CommandCall& call);
[[nodiscard]] ipc::CommandReply wexl_rename(const ipc::CommandCall& call);
[[nodiscard]] ipc::CommandReply wexl_delete(const ipc::CommandCall& call);
// The canonical text as a JSON string, or the JSON array of diagnostics.
[[nodiscard]] ipc::CommandReply wexl_serialize(const ipc::CommandCall& call);
// The renamed document, or the JSON array of diagnostics.
[[nodiscard]] ipc::CommandReply wexl_rename_operation(const ipc::CommandCall& call);
[[nodiscard]] ipc::CommandReply wexl_track_collection(const ipc::CommandCall& call);
[[nodiscard]] ipc::CommandReply wexl_create_collection(const ipc::CommandCall& call);
[[nodiscard]] ipc::CommandReply wexl_environments(const ipc::CommandCall& call);
[[nodiscard]] ipc::CommandReply wexl_save_environment(const ipc::CommandCall& call);
[[nodiscard]] ipc::CommandReply wexl_delete_environment(const ipc::CommandCall& call);
// Older collections and requests: migrating a collection in place,
// converting one older request or pasted draft, listing an older
// collection's requests.
[[nodiscard]] ipc::CommandReply wexl_migrate(const ipc::CommandCall& call);
[[nodiscard]] ipc::CommandReply wexl_convert_legacy_draft(const ipc::CommandCall& call);
[[nodiscard]] ipc::CommandReply wexl_legacy_requests(const ipc::CommandCall& call);

}  // namespace corvabel_lib::commands::wexl
