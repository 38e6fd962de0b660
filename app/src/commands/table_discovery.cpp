/*
 * Answers the calls that start a table discovery over several regions and the call that cancels
 * one. Of the two starting commands, one replies with the results alone, while the other also
 * streams events through a channel as the run goes on and replies with a summary. Cancelling
 * arrives as a separate call, which reaches the run through shared application state and the run's
 * id.
 */
#include "corvabel_lib/commands/table_discovery.hpp"

#include <exception>

#include <corvabel/protocol/tables/discovery.hpp>

#include "corvabel_lib/service/discovery_run.hpp"

namespace corvabel_lib::commands::tables {

namespace discovery = corvabel_lib::service::discovery_run;
namespace payload = corvabel::protocol::tables;
using ipc::CommandReply;

platform::async::Task<CommandReply> discover_tables_multi_region(ipc::CommandCall call) {
  auto request = call.required<payload::DiscoverTablesRequest>("request");
  if (!request) co_return CommandReply::failure(request.error());
  auto running = discovery::run_without_events(call.app(), std::move(*request));
  auto results = co_await std::move(running);
  if (!results) co_return CommandReply::failure(results.error());
  co_return CommandReply::success(*results);
}

platform::async::Task<CommandReply> run_discovery(ipc::CommandCall call) {
  auto request = call.required<payload::DiscoveryRunRequest>("request");
  if (!request) co_return CommandReply::failure(request.error());
  // The channel is opened before the run starts, so a call without a usable one fails with nothing
  // set going.
  auto channel = call.channel("onEvent");
  if (!channel) co_return CommandReply::failure(channel.error());
  // Called from several region tasks at once; an event that cannot be
  // written or sent is dropped and the run goes on.
  discovery::EventSink sink = [channel = std::move(*channel)](const payload::DiscoveryRunEvent& event) {
    try {
      channel.send(event);
    } catch (const std::exception&) {}
  };
  auto running = discovery::run_with_events(call.app(), std::move(*request), std::move(sink));
  auto summary = co_await std::move(running);
  if (!summary) co_return CommandReply::failure(summary.error());
  co_return CommandReply::success(*summary);
}

platform::async::Task<CommandReply> cancel_discovery_run(ipc::CommandCall call) {
  auto run_id = call.required<std::string>("runId");
  if (!run_id) co_return CommandReply::failure(run_id.error());
  // A missing state is a failure of its own, apart from an id that matches no run.
  auto runs = call.app().try_state<discovery::DiscoveryRuns>();
  if (!runs) co_return CommandReply::failure("Failed to get discovery run state");
  // Nothing from the cancel itself goes into the reply, so the caller does not learn here whether
  // a run had this id.
  runs->cancel(*run_id);
  co_return CommandReply::unit();
}

}  // namespace corvabel_lib::commands::tables
