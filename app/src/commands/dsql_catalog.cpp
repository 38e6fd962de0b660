/*
 * Answers four IPC commands about a DSQL connection: its catalog, a fresh table description, a
 * stored table description and a job's status. Each handler parses its request with the from_json
 * overloads here, looks up the session manager registered for the app, calls it and turns the
 * expected it gets back into a reply. A bad request is answered before the manager is looked up,
 * so its parse error wins over a missing manager. Nothing is kept here between calls.
 */
#include "corvabel_lib/commands/dsql_catalog.hpp"

#include <corvabel/protocol/dsql/catalog.hpp>
#include <corvabel/protocol/dsql/job.hpp>
#include <corvabel/protocol/dsql/table_description.hpp>

#include "corvabel_lib/service/dsql_session_manager/desktop.hpp"

namespace corvabel_lib::commands::dsql {
namespace {

namespace catalog_manager = service::dsql_session_manager;
constexpr std::string_view kCatalogNoManager = "The DSQL session manager is not available";

}  // namespace

// connectionId has to be present, while a request without refresh is still accepted.
platform::json::ReadResult from_json(const platform::json::Value& value, LoadCatalogRequest& out) {
  return platform::json::Record("LoadCatalogRequest")
      .required("connectionId", out.connection_id)
      .defaulted("refresh", out.refresh)
      .read(value);
}

platform::json::ReadResult from_json(const platform::json::Value& value, DescribeTableRequest& out) {
  return platform::json::Record("DescribeTableRequest")
      .required("connectionId", out.connection_id)
      .required("schema", out.schema)
      .required("table", out.table)
      .read(value);
}

platform::json::ReadResult from_json(const platform::json::Value& value, JobStatusRequest& out) {
  return platform::json::Record("JobStatusRequest")
      .required("connectionId", out.connection_id)
      .required("jobId", out.job_id)
      .read(value);
}

platform::async::Task<ipc::CommandReply> load_dsql_catalog(ipc::CommandCall call) {
  auto request = call.required<LoadCatalogRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = catalog_manager::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kCatalogNoManager));
  // request is a local of this coroutine, so it stays alive across the co_await below, even if the
  // task refers to its fields.
  auto loading = manager->load_catalog(request->connection_id, request->refresh);
  auto catalog = co_await std::move(loading);
  if (!catalog) co_return ipc::CommandReply::failure(catalog.error());
  co_return ipc::CommandReply::success(*catalog);
}

platform::async::Task<ipc::CommandReply> describe_dsql_table(ipc::CommandCall call) {
  auto request = call.required<DescribeTableRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = catalog_manager::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kCatalogNoManager));
  // The answer wraps more than the caller gets: just its description member goes into the reply.
  auto describing = manager->describe_fresh(request->connection_id, request->schema, request->table, true);
  auto described = co_await std::move(describing);
  if (!described) co_return ipc::CommandReply::failure(described.error());
  co_return ipc::CommandReply::success(described->description);
}

// Reads what the manager's environment has stored and awaits nothing, unlike describe_dsql_table,
// which takes the same request.
platform::async::Task<ipc::CommandReply> get_stored_dsql_table_description(ipc::CommandCall call) {
  auto request = call.required<DescribeTableRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = catalog_manager::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kCatalogNoManager));
  auto stored =
      manager->inner()->environment->stored_description(request->connection_id, request->schema, request->table);
  if (!stored) co_return ipc::CommandReply::failure(stored.error());
  // Two layers are unpacked here. The outer expected says whether the lookup worked, the inner
  // optional whether a description was there. A table with nothing stored is therefore a success
  // with JSON null, not a failure, and the double dereference below is valid only after both
  // checks.
  if (!*stored) co_return ipc::CommandReply::success_json("null");
  co_return ipc::CommandReply::success(**stored);
}

platform::async::Task<ipc::CommandReply> get_dsql_job_status(ipc::CommandCall call) {
  auto request = call.required<JobStatusRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = catalog_manager::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kCatalogNoManager));
  // Both ids go along: the job is looked up with its connection, not by job id alone.
  auto checking = manager->job_status(request->connection_id, request->job_id);
  auto status = co_await std::move(checking);
  if (!status) co_return ipc::CommandReply::failure(status.error());
  co_return ipc::CommandReply::success(*status);
}

}  // namespace corvabel_lib::commands::dsql
