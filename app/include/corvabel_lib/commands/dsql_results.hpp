#pragma once

// The SQL editor's stored result commands: read a window of rows, sort a
// finished result into a new one, export it into the Downloads folder,
// release it. Window, sort and export run on the blocking pool; a failure of
// that work itself becomes the command's error text.

#include <cstdint>
#include <string>
#include <vector>

#include <corvabel/sql_results/export/export.hpp>
#include <platform/async/task.hpp>
#include <platform/json/reader.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::dsql {

struct ResultIdRequest {
  std::string result_id;
};

struct DsqlSortKey {
  std::uint32_t column_index = 0;
  bool descending = false;
  bool nulls_first = false;  // false when absent
};

struct SortResultRequest {
  std::string result_id;
  std::vector<DsqlSortKey> sort;
};

struct ExportResultRequest {
  std::string result_id;
  corvabel::sql_results::export_::ExportFormat format = corvabel::sql_results::export_::ExportFormat::Csv;
  std::string filename;
};

platform::json::ReadResult from_json(const platform::json::Value& value, ResultIdRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& value, DsqlSortKey& out);
platform::json::ReadResult from_json(const platform::json::Value& value, SortResultRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& value, ExportResultRequest& out);

// {"request": DsqlResultWindowRequest}: the DsqlResultWindow.
platform::async::Task<ipc::CommandReply> read_dsql_result_window(ipc::CommandCall call);
// {"request": SortResultRequest}: the new result's DsqlResultSummary.
platform::async::Task<ipc::CommandReply> sort_dsql_result(ipc::CommandCall call);
// {"request": ExportResultRequest}: the written file's path.
platform::async::Task<ipc::CommandReply> export_dsql_result(ipc::CommandCall call);
// {"request": ResultIdRequest}: null.
platform::async::Task<ipc::CommandReply> ack_dsql_result(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::dsql
