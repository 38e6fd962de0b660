#pragma once

// Executing and cancelling prepared request runs from the window.
//
// `wexl_execute` moves an acknowledged preparation to the active runs, runs
// it through the AWS executor while a second task forwards its progress as
// "wexl_execution_progress", reports its AWS calls to the call ledger, and
// answers the redacted result. `wexl_cancel` stops a run (or only its
// current operation) or discards a preparation that never ran.
//
// Lock order: the registry mutex before a run control's own lock; the
// registry mutex is never held across a wait.

#include <memory>
#include <optional>
#include <string>

#include <platform/async/join_handle.hpp>
#include <platform/async/task.hpp>
#include <platform/async/watch.hpp>

#include <corvabel/core/wexl/control/records.hpp>
#include <corvabel/wexl/aws_executor/aws_executor.hpp>

#include "corvabel_lib/commands/wexl.hpp"
#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::wexl {

// The guard of one active run: destroyed (the run answered, or its task
// was dropped), it stops the progress task and removes the run from the
// active runs.
class RunLease {
 public:
  RunLease(std::string run_id, std::shared_ptr<SharedRegistry> registry) noexcept
      : run_id_(std::move(run_id)), registry_(std::move(registry)) {}
  RunLease(const RunLease&) = delete;
  RunLease& operator=(const RunLease&) = delete;
  ~RunLease();

  std::optional<platform::async::JoinHandle<void>> progress_task;

 private:
  std::string run_id_;
  std::shared_ptr<SharedRegistry> registry_;
};

// Emits the run's progress as it changes, the current value first; ends
// after a "finished" progress or when the run's control is gone.
[[nodiscard]] platform::async::Task<void> forward_progress(
    host::AppHandle app, std::string run_id,
    platform::async::WatchReceiver<corvabel::core::wexl::control::RunProgress> receiver);

// The AWS executor of one run.
[[nodiscard]] corvabel::wexl::aws_executor::AwsExecutor request_executor(const ExecutorConfig& config);

[[nodiscard]] platform::async::Task<ipc::CommandReply> wexl_execute(ipc::CommandCall call);
[[nodiscard]] ipc::CommandReply wexl_cancel(const ipc::CommandCall& call);

}  // namespace corvabel_lib::commands::wexl
