/*
 * Opens, inspects and closes the DSQL session of a tab, and acknowledges its notices. The tab id
 * is the key throughout; a connection id is needed only to open. The sessions themselves live in
 * the session manager, and these handlers hold no state. Commands that may find no session share
 * status_reply.
 */
#include "corvabel_lib/commands/dsql_sessions.hpp"

#include <optional>

#include <corvabel/protocol/dsql/session.hpp>

#include "corvabel_lib/service/dsql_session_manager/desktop.hpp"

namespace corvabel_lib::commands::dsql {
namespace {

namespace manager_ns = service::dsql_session_manager;
constexpr std::string_view kNoManager = "The DSQL session manager is not available";

// Makes a missing status a successful null, so asking about a tab without a session is not an
// error.
ipc::CommandReply status_reply(const std::optional<corvabel::protocol::dsql::DsqlSessionStatus>& status) {
  if (!status) return ipc::CommandReply::success_json("null");
  return ipc::CommandReply::success(*status);
}

}  // namespace

platform::json::ReadResult from_json(const platform::json::Value& value, OpenSessionRequest& out) {
  return platform::json::Record("OpenSessionRequest")
      .required("tabId", out.tab_id)
      .required("connectionId", out.connection_id)
      .read(value);
}

// Also used by cancel_dsql_run, so a change to this shape reaches the run commands too.
platform::json::ReadResult from_json(const platform::json::Value& value, TabRequest& out) {
  return platform::json::Record("TabRequest").required("tabId", out.tab_id).read(value);
}

platform::async::Task<ipc::CommandReply> open_dsql_session(ipc::CommandCall call) {
  auto request = call.required<OpenSessionRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = manager_ns::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kNoManager));
  // Opening can fail with an error text, which is why this handler doesn't use status_reply. The
  // status comes back without an await, so callers should read it rather than take success to mean
  // the session is ready.
  auto status = manager->open_session(request->tab_id, request->connection_id);
  if (!status) co_return ipc::CommandReply::failure(status.error());
  co_return ipc::CommandReply::success(*status);
}

platform::async::Task<ipc::CommandReply> get_dsql_session_status(ipc::CommandCall call) {
  auto request = call.required<TabRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = manager_ns::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kNoManager));
  co_return status_reply(manager->session_status(request->tab_id));
}

platform::async::Task<ipc::CommandReply> ack_dsql_session_notices(ipc::CommandCall call) {
  auto request = call.required<TabRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = manager_ns::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kNoManager));
  // Answers with the status the manager returns from the acknowledgement, which saves the caller a
  // second status request.
  co_return status_reply(manager->ack_session_notices(request->tab_id));
}

platform::async::Task<ipc::CommandReply> close_dsql_session(ipc::CommandCall call) {
  auto request = call.required<TabRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = manager_ns::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kNoManager));
  // Nothing from this call reaches the reply. The null that follows means only that the close was
  // requested, and it is the same whether or not the tab had a session.
  manager->close_session(request->tab_id);
  co_return ipc::CommandReply::success_json("null");
}

}  // namespace corvabel_lib::commands::dsql
