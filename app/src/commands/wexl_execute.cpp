// Executing an approved preparation and cancelling runs.

#include "corvabel_lib/commands/wexl_execute.hpp"

#include <map>
#include <utility>
#include <vector>

#include <platform/async/runtime.hpp>
#include <platform/json/reader.hpp>

#include <corvabel/core/wexl/operation_kind.hpp>
#include <corvabel/dsql/wexl.hpp>
#include <corvabel/wexl/dsql/dsql.hpp>
#include <corvabel/wexl/execution/run.hpp>

#include "corvabel_lib/commands/wexl_activity.hpp"
#include "corvabel_lib/host/events.hpp"

namespace corvabel_lib::commands::wexl {

namespace execution = corvabel::wexl::execution;
namespace executor_lib = corvabel::wexl::aws_executor;
namespace protocol = corvabel::protocol::wexl;
namespace control_lib = corvabel::core::wexl::control;
namespace activity_lib = wexl_activity;
using ipc::CommandReply;

namespace {

constexpr std::string_view kRunRegistryUnavailable = "Unable to access prepared WEXL requests";
constexpr std::string_view kResultEncoding = "WEXL_RESULT_ENCODING: Unable to encode the execution result.";

// Progress is best effort: a value that cannot be encoded is dropped, and a failed emit does not
// disturb the run.
void emit_run_progress(const host::AppHandle& app, const std::string& run_id, control_lib::RunProgress progress) {
  auto text = protocol::to_json_text(protocol::WexlExecutionProgress{run_id, std::move(progress)});
  if (text) (void)app.emit(host::kWexlExecutionProgress, std::move(*text));
}

// Registers the desktop state on first use and looks again. Null means it is still absent, which
// both commands answer with kRunRegistryUnavailable.
std::shared_ptr<SharedRegistry> run_registry(const host::AppHandle& app) {
  auto state = app.try_state<WexlDesktopState>();
  if (!state) {
    register_desktop_state(app);
    state = app.try_state<WexlDesktopState>();
  }
  return state ? state->runs : nullptr;
}

}  // namespace

// Runs on every way out of wexl_execute() once the lease exists, so a run does not stay active in
// the registry after an early exit or exception. It locks the registry mutex itself.
RunLease::~RunLease() {
  if (progress_task) progress_task->abort();
  if (!registry_) return;
  std::lock_guard lock(registry_->mutex);
  registry_->registry.finish(run_id_);
}

// Sends the current value at once, then one after each change, until the finished phase or a
// failed wait. The parameters are taken by value because the coroutine outlives the expression
// that spawns it.
platform::async::Task<void> forward_progress(host::AppHandle app, std::string run_id,
                                             platform::async::WatchReceiver<control_lib::RunProgress> receiver) {
  for (;;) {
    control_lib::RunProgress progress = receiver.borrow_and_update();
    // Read before the next line moves progress away.
    const bool finished = progress.phase == control_lib::RunPhase::finished;
    emit_run_progress(app, run_id, std::move(progress));
    if (finished) co_return;
    auto changed = co_await receiver.changed();
    if (!changed) co_return;
  }
}

// Each run gets its own executor and DSQL handler. The app data folder goes to three places, the
// executor, the connector factory and the network settings, and these should stay on the same
// folder.
executor_lib::AwsExecutor request_executor(const ExecutorConfig& config) {
  executor_lib::ExecutorConfig executor_config;
  executor_config.collection_dir = config.collection_directory;
  executor_config.app_data_dir = config.app_data_directory;
  for (const auto& [name, endpoint] : config.profile_endpoints) executor_config.profile_endpoints.emplace(name, endpoint);
  // DSQL operations: connections made over the stored network settings and
  // CA bundles of the data folder; the handler's defaults are the fixed
  // settings (conflict retries from 50 ms, at most 3 attempts, 1 s polls,
  // 1.5 s for aborted work).
  auto handler = std::make_shared<corvabel::wexl::dsql::DsqlWexlHandler>(
      std::make_shared<corvabel::dsql::wexl::TlsConnectorFactory>(config.app_data_directory));
  return executor_lib::AwsExecutor(std::move(executor_config))
      .with_dsql_handler(std::move(handler))
      .with_dsql_network(corvabel::wexl::dsql::network_source(
          corvabel::dsql::wexl::DsqlNetworkSettings::app_database(config.app_data_directory)));
}

// Activates a preparation, runs it and answers with the encoded result; the preparation id doubles
// as the run id. The closing steps are ordered: skipped records, final progress, encoding, closing
// of open calls, then the reply.
platform::async::Task<CommandReply> wexl_execute(ipc::CommandCall call) {
  auto request = call.required<protocol::WexlExecuteRequest>("request");
  if (!request) co_return CommandReply::failure(request.error());
  const host::AppHandle& app = call.app();
  std::shared_ptr<SharedRegistry> registry = run_registry(app);
  if (!registry) co_return CommandReply::failure(kRunRegistryUnavailable);

  auto control = std::make_shared<control_lib::RunControl>();
  // Declared outside the block so that the lock is gone before the first co_await; a mutex held
  // across a suspension could be released on another thread. The empty error is only a starting
  // value.
  std::expected<PreparedDesktopRun, std::string> activated = std::unexpected(std::string());
  {
    const bool acknowledged = request->acknowledged;
    std::lock_guard lock(registry->mutex);
    // The condition is false only when the request requires acknowledgement and the caller gave
    // none.
    activated = registry->registry.activate(request->preparation_id, control, [&](const PreparedDesktopRun& run) {
      return acknowledged || !run.prepared_request.requires_acknowledgement();
    });
  }
  if (!activated) co_return CommandReply::failure(activated.error());

  const std::string run_id = request->preparation_id;
  // Taken right after activation, so any exit from here on finishes the run in the registry.
  RunLease lease(run_id, registry);
  lease.progress_task = app.runtime().spawn(forward_progress(app, run_id, control->subscribe_progress()));

  // Both references point into activated, which lives in the coroutine frame and so stays valid
  // across the awaits below.
  const PreparedDesktopRun& run = *activated;
  const execution::PreparedRequest& prepared = run.prepared_request;
  activity_lib::OperationKinds kinds;
  activity_lib::SkippedContexts skipped;
  // Without a document both maps stay empty: operations are then reported as kind "unknown", and
  // skipped ones get no record.
  if (prepared.document) {
    for (const auto& operation : prepared.document->operations) {
      kinds.insert_or_assign(std::string(operation.name()),
                             std::string(corvabel::core::wexl::to_string(operation.kind)));
    }
    skipped = activity_lib::skipped_contexts(*prepared.document,
                                             execution::preparation_context(*prepared.document, prepared.invocation));
  }
  // A run without a flow id forms its own flow: run "r1" gets flow "r1".
  activity_lib::AwsCallScope scope{run_id, run.flow_id ? run.flow_id : std::optional<std::string>(run_id),
                                   run.tab_id};
  // The secret input values are handed over here so that redact() can hide them in whatever the
  // calls report.
  auto activity = std::make_shared<activity_lib::Activity>(
      app, std::move(scope), execution::secret_values(prepared.invocation.inputs), std::move(kinds));

  // Held in an optional so it can be destroyed before the activity is released, ahead of the end
  // of the function.
  std::optional<executor_lib::AwsExecutor> executor(
      request_executor(run.config).with_observer(activity_lib::Activity::observer(activity)));
  execution::RequestResult result = co_await execution::run(*executor, prepared, *control);

  for (const execution::OperationOutcome& outcome : result.outcomes) {
    if (outcome.status != execution::OperationStatus::skipped) continue;
    auto context = skipped.find(outcome.name);
    if (context == skipped.end()) continue;
    activity->skipped(outcome.name, outcome.type, context->second,
                      outcome.skip_reason ? std::string_view(*outcome.skip_reason) : std::string_view("skipped"));
  }

  // The forwarding task ends before the final progress, so nothing stale
  // can follow it.
  if (lease.progress_task) {
    lease.progress_task->abort();
    (void)co_await *lease.progress_task;
    // Emptied so that the lease's destructor does not abort a task that has already been awaited.
    lease.progress_task.reset();
  }
  // Read straight from the control, because the forwarding task may have been stopped before it
  // sent the last value. If it did send it, the app receives that state twice.
  emit_run_progress(app, run_id, control->progress());

  // A failure in either conversion step leaves this empty and is reported only at the end, so the
  // open calls are still closed first.
  std::optional<std::string> answer;
  {
    protocol::WexlExecutionResult converted;
    if (auto read = protocol::from_json(result.to_tagged_json(), converted); read) {
      if (auto text = protocol::to_json_text(converted)) answer = std::move(*text);
    }
  }

  // Every call of the run has its terminal record before the answer: calls
  // an abandoned operation left open are closed as cancelled here.
  executor.reset();
  // Called explicitly because dropping this pointer runs the destructor only if no copy of the
  // observer still owns the activity.
  activity->release();
  activity.reset();
  if (!answer) co_return CommandReply::failure(kResultEncoding);
  co_return CommandReply::success_json(std::move(*answer));
}

// Answers true when something was cancelled or discarded, and false, not a failure, when the id
// matches nothing. An operation-only request for a run that is not active leaves a waiting
// preparation alone.
CommandReply wexl_cancel(const ipc::CommandCall& call) {
  auto request = call.required<protocol::WexlCancelRequest>("request");
  if (!request) return CommandReply::failure(request.error());
  std::shared_ptr<SharedRegistry> registry = run_registry(call.app());
  if (!registry) return CommandReply::failure(kRunRegistryUnavailable);
  bool done = false;
  {
    // Held through the cancel call, so the lease cannot finish the run between the lookup and the
    // cancellation.
    std::lock_guard lock(registry->mutex);
    if (auto* active = registry->registry.active(request->run_id)) {
      std::shared_ptr<control_lib::RunControl> control = *active;
      if (request->operation_only) {
        control->cancel_operation();
      } else {
        control->cancel_request();
      }
      done = true;
    } else if (!request->operation_only) {
      // With no active run, cancelling the whole request means dropping the preparation before it
      // is ever executed.
      done = registry->registry.discard(request->run_id);
    }
  }
  return CommandReply::success_json(done ? "true" : "false");
}

}  // namespace corvabel_lib::commands::wexl
