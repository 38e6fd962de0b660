/*
 * Tests a DSQL connection from the details in the request and reports progress while it runs. The
 * request is checked and turned into a probe context, a driver is built, and run_probe calls the
 * sink with stages, which go to the caller's onStage channel and to the backend log. The final
 * result is the command's reply. Failure replies written here cover what stops the test before the
 * probe starts.
 */
#include "corvabel_lib/commands/dsql_connection_test.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <corvabel/app/paths.hpp>
#include <platform/base/log.hpp>

#include "corvabel_lib/service/dsql_service.hpp"
#include "corvabel_lib/service/dsql_session_manager/desktop_probe.hpp"
#include "corvabel_lib/service/dsql_session_manager/probe.hpp"
#include "corvabel_lib/service/logging.hpp"

namespace corvabel_lib::commands::dsql {
namespace {

namespace probe = service::dsql_session_manager::probe;
namespace desktop_probe = service::dsql_session_manager::desktop_probe;
namespace proto = corvabel::protocol::dsql;

// True for empty text as well, since find_first_not_of then finds nothing: "" and " \t" are blank,
// " a" is not.
bool probe_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

// Finds the id that log entries are filed under: the first saved connection whose profile, cluster
// ARN and role all match. If the list can't be read or nothing matches, as with details not saved
// yet, the ARN itself is used, so a store error doesn't stop the test.
std::string probe_log_source_id(const host::AppHandle& app, std::string_view profile_name,
                                std::string_view cluster_arn, std::string_view role) {
  auto connections = service::dsql_service::with_db(
      app, [](corvabel::local_store::DsqlRepository& repository) { return repository.list_connections(); });
  if (connections) {
    for (const auto& connection : *connections) {
      if (connection.profile_name == profile_name && connection.cluster_arn == cluster_arn && connection.role == role)
        return connection.id;
    }
  }
  return std::string(cluster_arn);
}

platform::async::Task<ipc::CommandReply> test_dsql_connection(ipc::CommandCall call) {
  auto request = call.required<proto::DsqlProbeRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto channel = call.channel("onStage");
  if (!channel) co_return ipc::CommandReply::failure(channel.error());
  if (probe_blank(request->profile_name)) co_return ipc::CommandReply::failure(std::string(kProbeNoProfile));
  if (probe_blank(request->role)) co_return ipc::CommandReply::failure(std::string(kProbeNoRole));
  auto context = probe::ProbeContext::from_request(*request);
  if (!context) co_return ipc::CommandReply::failure(context.error().display());
  auto data_dir = corvabel::app::runtime_paths::app_data_dir(corvabel::app::ShellPaths::from_process_environment());
  if (!data_dir)
    co_return ipc::CommandReply::failure("Unable to resolve app data directory: " + data_dir.error().message);

  host::AppHandle app = call.app();
  // Worked out once up front, so stage reports don't each query the store.
  const std::string source_id =
      probe_log_source_id(app, context->profile_name, context->identity.arn, context->role);
  // Both live in this frame until the probe has ended and finished.
  desktop_probe::DesktopProbeDriver driver(app, *context, *data_dir, request->flow_id, request->tab_id);
  const probe::ProbeContext& probe_context = *context;
  // The sink owns its channel and app handle but only refers to the context and source id. Those
  // two must outlive the probe, which they do because this frame waits for it below.
  probe::StageSink sink = [channel = std::move(*channel), &probe_context, &source_id,
                           app](const proto::DsqlProbeStage& stage) {
    // A report that can't be sent or logged is dropped; the test goes on.
    try {
      channel.send(stage);
    } catch (const std::exception&) {}
    // Kept apart from the send above, so a closed channel doesn't also cost the log entry. A stage
    // may yield no entry at all, and then nothing is logged.
    try {
      if (auto entry = probe::probe_stage_log(stage, probe_context, source_id)) {
        if (auto emitted = service::logging::emit_backend_log(*app.sink(), *entry); !emitted) {
          platform::base::log::debug("corvabel_lib::commands::dsql", "Sending a connection test log entry failed: {}",
                                     emitted.error());
        }
      }
    } catch (const std::exception&) {}
  };
  auto running = probe::run_probe(driver, probe_context, std::move(sink));
  // This is a plain result, not an expected, so whatever the probe found goes back in a success
  // reply.
  proto::DsqlProbeResult result = co_await std::move(running);
  co_return ipc::CommandReply::success(result);
}

}  // namespace corvabel_lib::commands::dsql
