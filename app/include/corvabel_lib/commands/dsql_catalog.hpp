#pragma once

// The schema browser's commands: a connection's catalogue (stored copy or
// fresh), a table's full description (fresh, or the stored copy) and where
// an asynchronous index build stands. None needs an open editor tab: they
// read over the connection's metadata pool.

#include <string>

#include <platform/async/task.hpp>
#include <platform/json/reader.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::dsql {

struct LoadCatalogRequest {
  std::string connection_id;
  bool refresh = false;  // absent reads as false; null is a type error
};

struct DescribeTableRequest {
  std::string connection_id;
  std::string schema;
  std::string table;
};

struct JobStatusRequest {
  std::string connection_id;
  std::string job_id;
};

platform::json::ReadResult from_json(const platform::json::Value& value, LoadCatalogRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& value, DescribeTableRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& value, JobStatusRequest& out);

// {"request": LoadCatalogRequest}: the DsqlCatalog.
platform::async::Task<ipc::CommandReply> load_dsql_catalog(ipc::CommandCall call);
// {"request": DescribeTableRequest}: a fresh DsqlTableDescription.
platform::async::Task<ipc::CommandReply> describe_dsql_table(ipc::CommandCall call);
// {"request": DescribeTableRequest}: the DsqlStoredTableDescription, or null.
platform::async::Task<ipc::CommandReply> get_stored_dsql_table_description(ipc::CommandCall call);
// {"request": JobStatusRequest}: the DsqlJobStatus.
platform::async::Task<ipc::CommandReply> get_dsql_job_status(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::dsql
