#pragma once

// The SQL editor's tab session commands: open a tab's session on a saved
// connection, read its status, acknowledge its notices, close it. Each
// answers at once; status changes reach the front end as
// "dsql_session_updated".

#include <string>

#include <platform/async/task.hpp>
#include <platform/json/reader.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::dsql {

struct OpenSessionRequest {
  std::string tab_id;
  std::string connection_id;
};

struct TabRequest {
  std::string tab_id;
};

platform::json::ReadResult from_json(const platform::json::Value& value, OpenSessionRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& value, TabRequest& out);

// {"request": OpenSessionRequest}: the tab's DsqlSessionStatus.
platform::async::Task<ipc::CommandReply> open_dsql_session(ipc::CommandCall call);
// {"request": TabRequest}: the DsqlSessionStatus, or null for an unknown tab.
platform::async::Task<ipc::CommandReply> get_dsql_session_status(ipc::CommandCall call);
platform::async::Task<ipc::CommandReply> ack_dsql_session_notices(ipc::CommandCall call);
// {"request": TabRequest}: null.
platform::async::Task<ipc::CommandReply> close_dsql_session(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::dsql
