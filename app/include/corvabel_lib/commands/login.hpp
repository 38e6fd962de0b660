#pragma once

// The console sign-in of profiles with a `login_session`: the four commands
// and the desktop state that holds the flow manager. Every step of every
// flow is recorded in the AWS call ledger (service "signIn"); a flow that
// wrote the sign-in cache tells the credentials change hub.

#include <memory>

#include <corvabel/aws_auth/login/manager.hpp>
#include <platform/async/task.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::login {

// The managed state of the console sign-in: one manager whose hook is
// `observe_login`.
struct LoginDesktopState {
  corvabel::aws_auth::login::LoginManager manager;

  // A state whose manager reports to the ledger of `app` (held weakly: the
  // state lives in the application's own registry).
  [[nodiscard]] static std::shared_ptr<LoginDesktopState> create(const host::AppHandle& app);
  // The same with the manager's backend and clock given (tests).
  [[nodiscard]] static std::shared_ptr<LoginDesktopState> create(
      const host::AppHandle& app, std::shared_ptr<corvabel::aws_auth::login::Backend> backend,
      std::shared_ptr<platform::async::Clock> clock);
};

// Makes the state and registers it (a state registered before stays).
void register_login_state(const host::AppHandle& app);

// A hook that records each flow step in the ledger of `app`. It only queues
// events, never waits, and takes its own lock after the manager's.
[[nodiscard]] corvabel::aws_auth::login::LoginHook observe_login(const host::AppHandle& app);

// start_aws_login {"profileName", "mode", "tabId"?}: StartLoginResponse.
platform::async::Task<ipc::CommandReply> start_aws_login(ipc::CommandCall call);
// submit_aws_login_code {"flowId", "code"}: LoginFlowStatus.
platform::async::Task<ipc::CommandReply> submit_aws_login_code(ipc::CommandCall call);
// get_aws_login_status {"flowId"}: LoginFlowStatus (on the IPC thread).
ipc::CommandReply get_aws_login_status(const ipc::CommandCall& call);
// cancel_aws_login {"flowId"}: LoginFlowStatus after the cancel (on the IPC thread).
ipc::CommandReply cancel_aws_login(const ipc::CommandCall& call);

}  // namespace corvabel_lib::commands::login
