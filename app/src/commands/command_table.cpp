/*
 * Maps command names to their handlers and to the way each is run. An entry fills one of two
 * handler slots, the first for a function that returns its reply directly, the second for a
 * coroutine, and leaves the other nullptr. An in_order entry also names a lane function, which
 * looks into the call's JSON arguments and returns keys such as "collection:/a/b" or "global:dev".
 * Calls that share a key run in the order they were sent, while an empty list waits for no other
 * call. command_table gives the whole array out as a span.
 */
#include "corvabel_lib/commands/command_table.hpp"

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <platform/json/value.hpp>

#include "corvabel_lib/commands/app.hpp"
#include "corvabel_lib/commands/app_update.hpp"
#include "corvabel_lib/commands/athena.hpp"
#include "corvabel_lib/commands/auth.hpp"
#include "corvabel_lib/commands/aws_profiles.hpp"
#include "corvabel_lib/commands/collections.hpp"
#include "corvabel_lib/commands/dsql_catalog.hpp"
#include "corvabel_lib/commands/dsql_clusters.hpp"
#include "corvabel_lib/commands/dsql_connection_test.hpp"
#include "corvabel_lib/commands/dsql_connections.hpp"
#include "corvabel_lib/commands/dsql_results.hpp"
#include "corvabel_lib/commands/dsql_run_target.hpp"
#include "corvabel_lib/commands/dsql_runs.hpp"
#include "corvabel_lib/commands/dsql_sessions.hpp"
#include "corvabel_lib/commands/dsql_table.hpp"
#include "corvabel_lib/commands/exports.hpp"
#include "corvabel_lib/commands/global_environments.hpp"
#include "corvabel_lib/commands/imports.hpp"
#include "corvabel_lib/commands/login.hpp"
#include "corvabel_lib/commands/snapshots.hpp"
#include "corvabel_lib/commands/table_discovery.hpp"
#include "corvabel_lib/commands/tables.hpp"
#include "corvabel_lib/commands/tools.hpp"
#include "corvabel_lib/commands/truncate.hpp"
#include "corvabel_lib/commands/wexl.hpp"
#include "corvabel_lib/commands/wexl_execute.hpp"

namespace corvabel_lib::commands {
namespace {

using ipc::CommandEntry;
using ipc::CommandKind;

// The lanes of the commands that may wait on the user's keyring (a bounded
// wait, but seconds). Each runs off the thread that answers the
// synchronous commands, after every earlier one of its lanes: those of one
// collection (its folder, as the front end names it) or of one global
// environment keep the order they were sent in, so two saves of one
// environment never mix their keyring and file writes; those of others do
// not wait for them.
namespace lanes {

namespace json = platform::json;

// Finds one top-level argument by name. The arguments are a variant, and only its JSON alternative
// can be searched by key, so a call that carries another alternative gives nullptr, just as a
// missing key does. The caller does not own the result and must not keep it longer than the
// arguments.
const json::Value* member(const ipc::Arguments& arguments, std::string_view key) {
  // The pointer form of get_if gives nullptr for another alternative, where std::get would throw.
  const auto* object = std::get_if<json::Value>(&arguments);
  return object != nullptr ? object->find(key) : nullptr;
}

// Accepts a null value so that lookups can be chained: text(member(arguments, "request"), "path")
// needs no test in between. The result is nullptr when there is no value, when the key is missing
// and when the member is not a string, and the lane functions treat these cases alike.
const std::string* text(const json::Value* value, std::string_view key) {
  const json::Value* found = value != nullptr ? value->find(key) : nullptr;
  // A member of another type counts as absent: {"path": 5} gives nullptr here, and the lane
  // function then names no lane for it.
  return found != nullptr ? found->if_string() : nullptr;
}

// One folder however the path ends: "a/b/", "a/./b" and "a/b" are one lane.
std::string collection_lane(const std::string& path) {
  // Works on the text alone: "." parts go and "a/../b" becomes "b", with no disk access, so the
  // folder need not exist. Links are not followed and a relative path is not made absolute, so two
  // different spellings of that sort give two lanes. Normalizing keeps a final slash, which the
  // loop below removes: "a/b/" ends as "a/b". The size test there stops "/" from being cut down to
  // nothing.
  std::string normal = std::filesystem::path(path).lexically_normal().native();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  // The prefix keeps the two sorts of lane apart. A collection folder "dev" gives "collection:dev"
  // and a global environment "dev" gives "global:dev", so neither waits for the other.
  return "collection:" + normal;
}

// The name goes in unchanged, with no trimming or change of case, so "Dev" and "dev" are two
// lanes. Commands on one environment queue up only if they send exactly the same name.
std::string global_lane(const std::string& name) { return "global:" + name; }

// An argument that cannot be read names no lane: the command refuses it
// at once.
std::vector<std::string> of_request_path(const ipc::Arguments& arguments) {
  // Used by the wexl environment commands, which carry their folder in request.path. The key is
  // built by the same function as in of_folder, so the two families share lanes:
  // wexl_save_environment on "/a/b/" waits for an earlier update_collection_environment_command on
  // "/a/b".
  const std::string* path = text(member(arguments, "request"), "path");
  if (path == nullptr) return {};
  // One key for the folder, whichever environment the call is about: two environments of the same
  // collection still take turns.
  return {collection_lane(*path)};
}

// Used by wexl_prepare and wexl_preview, whose request can name a collection and a global
// environment at once. It is the one lane function here that can return two keys: collectionPath
// "/a/b/" with globalEnvironment "dev" gives "collection:/a/b" and "global:dev", so the call comes
// after earlier ones on either.
std::vector<std::string> of_preparation(const ipc::Arguments& arguments) {
  // Null when the call has no request argument. text accepts that, so both lookups below find
  // nothing and the list stays empty.
  const json::Value* request = member(arguments, "request");
  std::vector<std::string> out;
  // The two fields are read independently, so a request that names only one of them gets one lane.
  // The collection's key comes first, whatever the order of the fields in the JSON.
  if (const std::string* collection = text(request, "collectionPath")) out.push_back(collection_lane(*collection));
  if (const std::string* global = text(request, "globalEnvironment")) out.push_back(global_lane(*global));
  return out;
}

// Used by the commands that update and delete a collection environment. folderPath must stay the
// same key that those handlers read as a required argument: if it were renamed there and not here,
// the calls would still run but would name no lane, and so lose their order without any error.
std::vector<std::string> of_folder(const ipc::Arguments& arguments) {
  // The folder is itself a top-level argument, not a member of a request object. text looks for a
  // key inside a JSON value, so it does not fit here, and the string test is made directly.
  const json::Value* folder = member(arguments, "folderPath");
  if (folder == nullptr || folder->if_string() == nullptr) return {};
  return {collection_lane(*folder->if_string())};
}

// Serves the add, update and delete commands for global environments and accepts two argument
// shapes. Both {"environment": {"name": "dev"}} and {"envName": "dev"} give "global:dev", so calls
// of either shape on one environment wait for each other.
std::vector<std::string> of_global_environment(const ipc::Arguments& arguments) {
  // The object form is tried first. Once it yields a name, envName is not looked at, so a call
  // that carries both gets one lane, that of the object.
  if (const std::string* name = text(member(arguments, "environment"), "name")) return {global_lane(*name)};
  // Also reached when environment is there but has no string name, so such a call can still get
  // its lane from envName.
  const json::Value* name = member(arguments, "envName");
  // With neither shape readable, the call names no lane.
  if (name == nullptr || name->if_string() == nullptr) return {};
  return {global_lane(*name->if_string())};
}

// Touches no collection nor environment: it waits for none.
std::vector<std::string> none(const ipc::Arguments&) { return {}; }

}  // namespace lanes

// Sized by its entries, so adding a command is one line.
constexpr CommandEntry kCommands[] = {
    // Application shell
    {"get_app_state", CommandKind::sync, &app::get_app_state, nullptr},
    {"refresh_app_state", CommandKind::async, nullptr, &app::refresh_app_state},
    {"save_csv_to_file", CommandKind::async, nullptr, &tools::save_csv_to_file},
    {"save_json_to_file", CommandKind::async, nullptr, &tools::save_json_to_file},
    {"fetch_update", CommandKind::async, nullptr, &app_update::fetch_update},
    {"install_update", CommandKind::async, nullptr, &app_update::install_update},
    {"get_aws_config_path", CommandKind::sync, &app::get_aws_config_path, nullptr},
    // AWS credentials and sign-in
    {"list_aws_profiles", CommandKind::async, nullptr, &aws_profiles::list_aws_profiles},
    {"detect_auth_kind", CommandKind::async, nullptr, &aws_profiles::detect_auth_kind},
    {"get_sso_config", CommandKind::async, nullptr, &aws_profiles::get_sso_config},
    {"check_auth_status", CommandKind::async, nullptr, &auth::check_auth_status},
    {"complete_mfa_login", CommandKind::async, nullptr, &auth::complete_mfa_login},
    {"start_sso_login", CommandKind::async, nullptr, &auth::start_sso_login},
    {"poll_sso_login", CommandKind::async, nullptr, &auth::poll_sso_login},
    {"complete_sso_login", CommandKind::async, nullptr, &auth::complete_sso_login},
    {"check_sso_session", CommandKind::async, nullptr, &auth::check_sso_session},
    {"start_aws_login", CommandKind::async, nullptr, &login::start_aws_login},
    {"submit_aws_login_code", CommandKind::async, nullptr, &login::submit_aws_login_code},
    {"get_aws_login_status", CommandKind::sync, &login::get_aws_login_status, nullptr},
    {"cancel_aws_login", CommandKind::sync, &login::cancel_aws_login, nullptr},
    // Table commands, truncate jobs and discovery runs
    {"get_dynamo_table_list", CommandKind::async, nullptr, &tables::get_dynamo_table_list},
    {"get_table_schema", CommandKind::async, nullptr, &tables::get_table_schema},
    {"scan_dynamo_table", CommandKind::async, nullptr, &tables::scan_dynamo_table},
    {"scan_dynamo_table_page", CommandKind::async, nullptr, &tables::scan_dynamo_table_page},
    {"query_dynamo_table", CommandKind::async, nullptr, &tables::query_dynamo_table},
    {"query_dynamo_table_page", CommandKind::async, nullptr, &tables::query_dynamo_table_page},
    {"cancel_table_reads", CommandKind::async, nullptr, &tables::cancel_table_reads},
    {"update_table_item", CommandKind::async, nullptr, &tables::update_table_item},
    {"update_multiple_table_items", CommandKind::async, nullptr, &tables::update_multiple_table_items},
    {"batch_write_table_items", CommandKind::async, nullptr, &tables::batch_write_table_items},
    {"list_table_filter_paths", CommandKind::async, nullptr, &tables::list_table_filter_paths},
    {"truncate_dynamo_table", CommandKind::async, nullptr, &truncate::truncate_dynamo_table},
    {"start_truncate_table", CommandKind::async, nullptr, &truncate::start_truncate_table},
    {"cancel_truncate_table", CommandKind::async, nullptr, &truncate::cancel_truncate_table},
    {"get_latest_table_truncate", CommandKind::async, nullptr, &truncate::get_latest_table_truncate},
    {"run_discovery", CommandKind::async, nullptr, &tables::run_discovery},
    {"cancel_discovery_run", CommandKind::async, nullptr, &tables::cancel_discovery_run},
    {"discover_tables_multi_region", CommandKind::async, nullptr, &tables::discover_tables_multi_region},
    {"check_profile_credentials", CommandKind::async, nullptr, &aws_profiles::check_profile_credentials},
    {"get_identity_for_profile", CommandKind::async, nullptr, &aws_profiles::get_identity_for_profile},
    {"update_profile_endpoint", CommandKind::async, nullptr, &aws_profiles::update_profile_endpoint},
    // Request collections on disk
    {"create_collection_command", CommandKind::sync, &collections::create_collection_command, nullptr},
    {"save_dynamo_request_command", CommandKind::sync, &collections::save_dynamo_request_command, nullptr},
    {"load_dynamo_request_command", CommandKind::sync, &collections::load_dynamo_request_command, nullptr},
    {"migrate_collections_command", CommandKind::sync, &collections::migrate_collections_command, nullptr},
    {"delete_collection_environment_command", CommandKind::in_order,
     &collections::delete_collection_environment_command, nullptr, &lanes::of_folder},
    {"add_global_environment_command", CommandKind::in_order, nullptr,
     &global_environments::add_global_environment_command, &lanes::of_global_environment},
    {"update_global_environment_command", CommandKind::in_order, nullptr,
     &global_environments::update_global_environment_command, &lanes::of_global_environment},
    {"delete_global_environment_command", CommandKind::in_order, nullptr,
     &global_environments::delete_global_environment_command, &lanes::of_global_environment},
    {"environment_secret_storage", CommandKind::in_order, &global_environments::environment_secret_storage, nullptr,
     &lanes::none},
    {"rename_dynamo_request_command", CommandKind::sync, &collections::rename_dynamo_request_command, nullptr},
    {"get_requests_base_path_command", CommandKind::sync, &collections::get_requests_base_path_command, nullptr},
    {"update_collection_environment_command", CommandKind::in_order,
     &collections::update_collection_environment_command, nullptr, &lanes::of_folder},
    // Request runs
    {"wexl_prepare", CommandKind::in_order, &wexl::wexl_prepare, nullptr, &lanes::of_preparation},
    {"wexl_preview", CommandKind::in_order, &wexl::wexl_preview, nullptr, &lanes::of_preparation},
    {"wexl_execute", CommandKind::async, nullptr, &wexl::wexl_execute},
    {"wexl_cancel", CommandKind::sync, &wexl::wexl_cancel, nullptr},
    {"wexl_save", CommandKind::sync, &wexl::wexl_save, nullptr},
    {"wexl_serialize", CommandKind::sync, &wexl::wexl_serialize, nullptr},
    {"wexl_rename", CommandKind::sync, &wexl::wexl_rename, nullptr},
    {"wexl_rename_operation", CommandKind::sync, &wexl::wexl_rename_operation, nullptr},
    {"wexl_delete", CommandKind::sync, &wexl::wexl_delete, nullptr},
    {"wexl_migrate", CommandKind::sync, &wexl::wexl_migrate, nullptr},
    {"wexl_convert_legacy_draft", CommandKind::sync, &wexl::wexl_convert_legacy_draft, nullptr},
    {"wexl_legacy_requests", CommandKind::sync, &wexl::wexl_legacy_requests, nullptr},
    {"wexl_create_collection", CommandKind::sync, &wexl::wexl_create_collection, nullptr},
    {"wexl_track_collection", CommandKind::sync, &wexl::wexl_track_collection, nullptr},
    {"wexl_environments", CommandKind::in_order, &wexl::wexl_environments, nullptr, &lanes::of_request_path},
    {"wexl_save_environment", CommandKind::in_order, &wexl::wexl_save_environment, nullptr, &lanes::of_request_path},
    {"wexl_delete_environment", CommandKind::in_order, &wexl::wexl_delete_environment, nullptr,
     &lanes::of_request_path},
    {"wexl_load", CommandKind::sync, &wexl::wexl_load, nullptr},
    {"wexl_parse", CommandKind::sync, &wexl::wexl_parse, nullptr},
    {"wexl_discover", CommandKind::sync, &wexl::wexl_discover, nullptr},
    // DSQL commands
    {"open_dsql_session", CommandKind::async, nullptr, &dsql::open_dsql_session},
    {"get_dsql_session_status", CommandKind::async, nullptr, &dsql::get_dsql_session_status},
    {"ack_dsql_session_notices", CommandKind::async, nullptr, &dsql::ack_dsql_session_notices},
    {"close_dsql_session", CommandKind::async, nullptr, &dsql::close_dsql_session},
    {"run_dsql_script", CommandKind::async, nullptr, &dsql::run_dsql_script},
    {"get_dsql_run_status", CommandKind::async, nullptr, &dsql::get_dsql_run_status},
    {"get_dsql_run_target", CommandKind::async, nullptr, &dsql::get_dsql_run_target},
    {"cancel_dsql_run", CommandKind::async, nullptr, &dsql::cancel_dsql_run},
    {"read_dsql_result_window", CommandKind::async, nullptr, &dsql::read_dsql_result_window},
    {"sort_dsql_result", CommandKind::async, nullptr, &dsql::sort_dsql_result},
    {"export_dsql_result", CommandKind::async, nullptr, &dsql::export_dsql_result},
    {"ack_dsql_result", CommandKind::async, nullptr, &dsql::ack_dsql_result},
    {"get_dsql_job_status", CommandKind::async, nullptr, &dsql::get_dsql_job_status},
    {"load_dsql_catalog", CommandKind::async, nullptr, &dsql::load_dsql_catalog},
    {"describe_dsql_table", CommandKind::async, nullptr, &dsql::describe_dsql_table},
    {"get_stored_dsql_table_description", CommandKind::async, nullptr, &dsql::get_stored_dsql_table_description},
    {"fetch_dsql_table_page", CommandKind::async, nullptr, &dsql::fetch_dsql_table_page},
    {"preview_dsql_table_changes", CommandKind::async, nullptr, &dsql::preview_dsql_table_changes},
    {"apply_dsql_table_changes", CommandKind::async, nullptr, &dsql::apply_dsql_table_changes},
    {"add_dsql_cluster_manual", CommandKind::async, nullptr, &dsql::add_dsql_cluster_manual},
    {"refresh_dsql_cluster", CommandKind::async, nullptr, &dsql::refresh_dsql_cluster},
    {"resolve_dsql_privatelink", CommandKind::async, nullptr, &dsql::resolve_dsql_privatelink},
    {"get_dsql_cluster_network", CommandKind::async, nullptr, &dsql::get_dsql_cluster_network},
    {"save_dsql_cluster_network", CommandKind::async, nullptr, &dsql::save_dsql_cluster_network},
    {"import_dsql_ca", CommandKind::async, nullptr, &dsql::import_dsql_ca},
    {"save_dsql_connection", CommandKind::async, nullptr, &dsql::save_dsql_connection},
    {"delete_dsql_connection", CommandKind::async, nullptr, &dsql::delete_dsql_connection},
    {"test_dsql_connection", CommandKind::async, nullptr, &dsql::test_dsql_connection},
    // Athena query service
    {"start_athena_query", CommandKind::async, nullptr, &athena::start_athena_query},
    {"get_athena_query_status", CommandKind::async, nullptr, &athena::get_athena_query_status},
    {"cancel_athena_query", CommandKind::async, nullptr, &athena::cancel_athena_query},
    {"ack_athena_query_result", CommandKind::async, nullptr, &athena::ack_athena_query_result},
    {"export_athena_query_result", CommandKind::async, nullptr, &athena::export_athena_query_result},
    {"list_athena_table_columns", CommandKind::async, nullptr, &athena::list_athena_table_columns},
    // Table import
    {"preflight_table_import", CommandKind::async, nullptr, &imports::preflight_table_import},
    {"cancel_table_import_preflight", CommandKind::async, nullptr, &imports::cancel_table_import_preflight},
    {"start_table_import", CommandKind::async, nullptr, &imports::start_table_import},
    {"list_table_imports", CommandKind::async, nullptr, &imports::list_table_imports},
    {"get_latest_table_import", CommandKind::async, nullptr, &imports::get_latest_table_import},
    {"cancel_table_import", CommandKind::async, nullptr, &imports::cancel_table_import},
    {"acknowledge_table_import", CommandKind::async, nullptr, &imports::acknowledge_table_import},
    // Table export and snapshots
    {"start_full_table_export", CommandKind::async, nullptr, &exports::start_full_table_export},
    {"list_full_table_exports", CommandKind::async, nullptr, &exports::list_full_table_exports},
    {"get_latest_table_export", CommandKind::async, nullptr, &exports::get_latest_table_export},
    {"cancel_full_table_export", CommandKind::async, nullptr, &exports::cancel_full_table_export},
    {"acknowledge_full_table_export", CommandKind::async, nullptr, &exports::acknowledge_full_table_export},
    {"list_table_snapshots", CommandKind::async, nullptr, &snapshots::list_table_snapshots},
    {"list_deleted_table_snapshots", CommandKind::async, nullptr, &snapshots::list_deleted_table_snapshots},
    {"get_table_snapshot", CommandKind::async, nullptr, &snapshots::get_table_snapshot},
    {"list_table_snapshot_columns", CommandKind::async, nullptr, &snapshots::list_table_snapshot_columns},
    {"query_table_snapshot", CommandKind::async, nullptr, &snapshots::query_table_snapshot},
    {"cancel_table_snapshot_query", CommandKind::async, nullptr, &snapshots::cancel_table_snapshot_query},
    {"export_table_snapshot_query_result", CommandKind::async, nullptr, &snapshots::export_table_snapshot_query_result},
    {"ack_table_snapshot_query_result", CommandKind::async, nullptr, &snapshots::ack_table_snapshot_query_result},
    {"delete_table_snapshot", CommandKind::async, nullptr, &snapshots::delete_table_snapshot},
    {"restore_table_snapshot", CommandKind::async, nullptr, &snapshots::restore_table_snapshot},
};

}  // namespace

// The array is a constant with static storage, so the span stays valid for the whole run, and
// handing it out copies nothing. When adding an entry, put a handler that returns CommandReply in
// the first slot and one that returns a Task in the second. A command that may wait on the keyring
// belongs in in_order with a lane function whose keys match those of the other commands on the
// same data; delete_collection_environment_command with lanes::of_folder is an example.
std::span<const ipc::CommandEntry> command_table() noexcept { return kCommands; }

}  // namespace corvabel_lib::commands
