/*
 * Runs AWS Login sign-ins for the front end: starting a flow, submitting a pasted code, reading a
 * flow's status and cancelling it. The commands share one LoginDesktopState, created on first use,
 * whose manager owns the flows and is addressed by flow id. The manager reports its progress
 * through a hook, which records the steps as calls in the AWS call ledger and announces new
 * credentials once the login cache has been written. Starting a flow first checks that the named
 * profile really is a login profile and settles its region.
 */
#include "corvabel_lib/commands/login.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <corvabel/aws_auth/aws_profile_manager.hpp>
#include <corvabel/aws_auth/login/backend.hpp>
#include <corvabel/aws_auth/shared_config.hpp>
#include <corvabel/aws_tracing/credential_payloads.hpp>
#include <corvabel/aws_tracing/error_context.hpp>
#include <platform/base/secret_string.hpp>
#include <platform/json/value.hpp>

#include "corvabel_lib/credentials/credentials_change_hub.hpp"
#include "corvabel_lib/host/credentials.hpp"
#include "corvabel_lib/service/aws_call_ledger.hpp"

namespace corvabel_lib::commands::login {
namespace login_command_detail {

namespace json = platform::json;
namespace ledger = service::aws_call_ledger;
namespace tracing = corvabel::aws_tracing;
namespace sign_in = corvabel::aws_auth::login;
using ipc::CommandReply;
using platform::async::Task;

// These texts are views of string literals, so login_target can return them as string_view errors
// without anything having to own them.
constexpr std::string_view kProfilesUnreadable = "AWS profiles could not be loaded.";
constexpr std::string_view kProfileUnreadable = "The Login profile could not be loaded.";
constexpr std::string_view kNotALoginProfile = "This profile does not use AWS Login.";
constexpr std::string_view kSignInCancelled = "AWS sign-in cancelled.";
constexpr std::string_view kSignInTimedOut = "AWS sign-in timed out.";
constexpr std::string_view kSignInFailed = "AWS sign-in failed.";

// The ledger calls a "started" event opened, until a later event closes them.
class OpenLoginCalls {
 public:
  // Only a weak handle is kept. The app holds the login state, whose manager holds the hook and
  // through it this object, so a strong handle would form a cycle that keeps the app alive.
  explicit OpenLoginCalls(const host::AppHandle& app) : app_(app) {}

  // Turns one login event into ledger entries. A cancel or timeout first closes the flow's open
  // calls, then the event itself is opened or closed, and last a written cache is announced.
  // Events that arrive after the app is gone are dropped.
  void observe(const sign_in::LoginEvent& event) {
    auto app = app_.lock();
    if (!app) return;
    const auto context = [&](const std::string& operation) {
      json::Object summary;
      summary.add("authorizationMode", json::Value(std::string(tracing::json_name(event.mode))));
      return ledger::AwsCallContext(operation, tracing::AwsService::sign_in)
          .with_flow_id(event.flow_id)
          .with_tab_id(event.tab_id)
          .with_profile(event.profile)
          .with_request_summary(json::Value(std::move(summary)));
    };
    // The operation is a parameter because the sweep below closes calls under their own names, not
    // under the name of the event that ended them.
    const auto errors = [&](const std::string& operation) {
      tracing::AwsErrorContext c;
      c.operation = operation;
      c.service = tracing::AwsService::sign_in;
      c.profile = event.profile;
      return c;
    };
    // Built as an unknown error and then marked as a timeout, so the failure kind tells it apart
    // from an ordinary failed sign-in.
    const auto timed_out = [](const tracing::AwsErrorContext& c) {
      tracing::AwsError error = tracing::unknown_error(c, kSignInTimedOut);
      error.failure_kind = tracing::AwsFailureKind::timeout;
      return error;
    };

    // Held until observe returns, so two events cannot take the same open run. The mutex is not
    // recursive: nothing called from here, the hub's publish included, may lead back into observe
    // on this thread.
    std::lock_guard lock(mutex_);
    const bool cancel = event.operation == "CancelLogin";
    const bool timeout = event.operation == "LoginTimeout";
    // Keys sort by flow id and then by operation, and an empty operation sorts first, so
    // lower_bound lands on the flow's first open call. With (f1, A), (f1, B) and (f2, A) open, a
    // cancel for f1 closes the first two and stops at f2.
    if (cancel || timeout) {
      // Whatever the flow had in flight ends with it.
      for (auto it = open_.lower_bound({event.flow_id, ""}); it != open_.end() && it->first.first == event.flow_id;) {
        const auto c = errors(it->first.second);
        if (cancel) {
          (void)ledger::cancel_aws_call(*app, std::move(it->second), tracing::cancelled_error(c, kSignInCancelled));
        } else {
          (void)ledger::fail_aws_call(*app, std::move(it->second), timed_out(c));
        }
        // erase returns the next entry, which keeps the loop valid after the current one is
        // removed. The run has already been moved out by then.
        it = open_.erase(it);
      }
    }
    const Key key{event.flow_id, event.operation};
    if (event.kind == sign_in::LoginEventKind::Started) {
      // If the ledger gives no run, nothing is stored, and the closing event later takes the path
      // for calls without a recorded start.
      if (auto run = ledger::start_aws_call(*app, context(event.operation))) {
        // A repeated start for the same flow and operation replaces the run stored earlier.
        open_.insert_or_assign(key, std::move(*run));
      }
    } else {
      std::optional<ledger::AwsCallRun> run;
      if (auto it = open_.find(key); it != open_.end()) {
        // The run is moved out before the erase, which destroys the map entry it lived in.
        run.emplace(std::move(it->second));
        open_.erase(it);
      } else if (auto started = ledger::start_aws_call(*app, context(event.operation))) {
        // An event whose start was not recorded opens a call here and closes it just below, so it
        // still appears in the ledger.
        run.emplace(std::move(*started));
      }
      if (run) close(*app, std::move(*run), event, errors(event.operation), timed_out);
    }
    // Announced only after the cache write has succeeded, so listeners that reload credentials
    // find them written. Without a hub the announcement is skipped.
    if (event.operation == "WriteLoginCache" && event.kind == sign_in::LoginEventKind::Succeeded) {
      if (auto hub = host::credentials_change_hub(*app)) {
        hub->publish(credentials::ProfileCredentialsChanged{event.profile, true});
      }
    }
  }

 private:
  using Key = std::pair<std::string, std::string>;

  // Picks the ledger ending for one call. Failure is tested first, so a CancelLogin or
  // LoginTimeout that itself failed is recorded with its own error, or with the general text if it
  // has none. What passes all three tests counts as success and records its elapsed time.
  template <class TimedOut>
  static void close(const host::AppHandle& app, ledger::AwsCallRun run, const sign_in::LoginEvent& event,
                    const tracing::AwsErrorContext& c, TimedOut timed_out) {
    if (event.kind == sign_in::LoginEventKind::Failed) {
      const std::string text = event.error ? *event.error : std::string(kSignInFailed);
      (void)ledger::fail_aws_call(app, std::move(run), tracing::unknown_error(c, text));
    } else if (event.operation == "CancelLogin") {
      (void)ledger::cancel_aws_call(app, std::move(run), tracing::cancelled_error(c, kSignInCancelled));
    } else if (event.operation == "LoginTimeout") {
      (void)ledger::fail_aws_call(app, std::move(run), timed_out(c));
    } else {
      json::Object result;
      result.add("elapsedMs", json::Value(static_cast<std::int64_t>(event.elapsed_ms)));
      (void)ledger::finish_aws_call(app, std::move(run), json::Value(std::move(result)));
    }
  }

  host::WeakAppHandle app_;
  std::mutex mutex_;  // after the manager's registry lock, never before
  // Calls started and not yet closed. The sweep in observe depends on the ordering by flow id, so
  // an unordered map would not do here.
  std::map<Key, ledger::AwsCallRun> open_;
};

tracing::LoginFlowStatus flow_status(const sign_in::LoginStatus& status) {
  return tracing::LoginFlowStatus{status.flow_id, status.mode, status.phase, status.expires_at, status.error};
}

// Returns the registered state or registers one first. The second lookup hands back what the app
// actually holds, not the object just created, so that callers work with the same flows.
std::shared_ptr<LoginDesktopState> login_state(const host::AppHandle& app) {
  if (auto state = app.try_state<LoginDesktopState>()) return state;
  register_login_state(app);
  return app.try_state<LoginDesktopState>();
}

// Reads the status afresh from the manager. A flow it cannot report becomes a failure with the
// login error's message.
CommandReply status_reply(const sign_in::LoginManager& manager, std::string_view flow_id) {
  auto status = manager.status(flow_id);
  if (!status) return CommandReply::failure(sign_in::message(status.error()));
  return CommandReply::success(flow_status(*status));
}

// The two values a flow needs from the profile.
struct LoginTarget {
  std::string login_session;
  std::string region;
};

// Loads the profile and accepts it only if it is a plain login profile. The error is one of the
// fixed texts above, so details of the underlying failure do not reach the caller.
std::expected<LoginTarget, std::string_view> login_target(std::string_view profile_name) {
  auto profiles = corvabel::aws_auth::AwsProfileManager::create();
  if (!profiles) return std::unexpected(kProfilesUnreadable);
  auto root = profiles->creds_root(profile_name);
  if (!root) {
    using Kind = corvabel::aws_auth::ProfileErrorKind;
    // Read and parse errors concern the configuration files as a whole and get the general text.
    // Other kinds get the text about this one profile.
    const bool files = root.error().kind == Kind::read || root.error().kind == Kind::parse;
    return std::unexpected(files ? kProfilesUnreadable : kProfileUnreadable);
  }
  // Having a login session is not enough: a profile that also has an SSO start URL or an MFA
  // serial is refused, as is one whose type is not standard.
  if (root->profile_type != tracing::AwsProfileType::standard || root->sso_start_url || root->mfa_serial ||
      !root->login_session) {
    return std::unexpected(kNotALoginProfile);
  }
  std::string region;
  // An empty region counts as missing, so it falls through to the default chain too.
  if (root->region && !root->region->empty()) {
    region = *root->region;
  } else {
    // The environment, then the profile's own setting, then "us-east-1".
    region = corvabel::aws_auth::default_region_chain(profile_name);
  }
  return LoginTarget{*root->login_session, std::move(region)};
}

}  // namespace login_command_detail

namespace detail = login_command_detail;

std::shared_ptr<LoginDesktopState> LoginDesktopState::create(const host::AppHandle& app) {
  return create(app, nullptr, nullptr);
}

// Takes the backend and clock from the caller, while the two-part form above passes null for both.
// The ledger hook is installed either way.
std::shared_ptr<LoginDesktopState> LoginDesktopState::create(
    const host::AppHandle& app, std::shared_ptr<corvabel::aws_auth::login::Backend> backend,
    std::shared_ptr<platform::async::Clock> clock) {
  return std::make_shared<LoginDesktopState>(LoginDesktopState{
      corvabel::aws_auth::login::LoginManager::create(observe_login(app), std::move(backend), std::move(clock))});
}

// The result of manage is dropped on purpose: login_state looks the state up again afterwards.
void register_login_state(const host::AppHandle& app) { (void)app.manage(LoginDesktopState::create(app)); }

// The lambda captures a shared pointer because OpenLoginCalls holds a mutex and cannot be copied.
// Copies of the hook therefore share one table of open calls, and a start seen through one can be
// closed through another.
corvabel::aws_auth::login::LoginHook observe_login(const host::AppHandle& app) {
  auto calls = std::make_shared<detail::OpenLoginCalls>(app);
  return [calls](const corvabel::aws_auth::login::LoginEvent& event) { calls->observe(event); };
}

platform::async::Task<ipc::CommandReply> start_aws_login(ipc::CommandCall call) {
  auto name = call.required<std::string>("profileName");
  if (!name) co_return ipc::CommandReply::failure(name.error());
  auto mode = call.required<corvabel::aws_tracing::LoginAuthorizationMode>("mode");
  if (!mode) co_return ipc::CommandReply::failure(mode.error());
  auto tab_id = call.optional<std::string>("tabId");
  if (!tab_id) co_return ipc::CommandReply::failure(tab_id.error());

  // Resolved before the login state is touched, so an unsuitable profile is refused without
  // registering a state or starting a flow.
  auto target = detail::login_target(*name);
  if (!target) co_return ipc::CommandReply::failure(target.error());
  const auto state = detail::login_state(call.app());
  // The profile name is copied, while the session, region and tab id are moved out of their
  // locals.
  corvabel::aws_auth::login::LoginRequest request{.login_session = std::move(target->login_session),
                                                  .region = std::move(target->region),
                                                  .profile = *name,
                                                  .cache_directory = std::nullopt,
                                                  .tab_id = std::move(*tab_id),
                                                  .mode = *mode};
  auto starting = state->manager.start(std::move(request));
  auto started = co_await std::move(starting);
  if (!started) co_return ipc::CommandReply::failure(corvabel::aws_auth::login::message(started.error()));
  // The reply combines the flow's current status with the authorization URL from the start. If the
  // manager cannot report the flow by now, the whole command fails.
  auto status = state->manager.status(started->flow_id);
  if (!status) co_return ipc::CommandReply::failure(corvabel::aws_auth::login::message(status.error()));
  co_return ipc::CommandReply::success(
      corvabel::aws_tracing::StartLoginResponse{detail::flow_status(*status), std::move(started->authorization_url)});
}

platform::async::Task<ipc::CommandReply> submit_aws_login_code(ipc::CommandCall call) {
  auto flow_id = call.required<std::string>("flowId");
  if (!flow_id) co_return ipc::CommandReply::failure(flow_id.error());
  auto code = call.required<std::string>("code");
  if (!code) co_return ipc::CommandReply::failure(code.error());
  // The pasted code is moved into a SecretString straight after decoding, and is handed on only in
  // that form.
  platform::base::SecretString pasted(std::move(*code));
  const auto state = detail::login_state(call.app());
  auto submitting = state->manager.submit_code(*flow_id, std::move(pasted));
  auto submitted = co_await std::move(submitting);
  // Read after the submission has finished, because on a refusal the flow's phase decides between
  // an error and a status reply.
  auto status = state->manager.status(*flow_id);
  if (submitted) co_return detail::status_reply(state->manager, *flow_id);
  // A refused paste leaves the flow waiting for another try: the refusal
  // is the answer. A flow that moved on answers its status.
  if (!status || status->phase == corvabel::aws_auth::login::LoginFlowPhase::waiting) {
    co_return ipc::CommandReply::failure(corvabel::aws_auth::login::message(submitted.error()));
  }
  co_return ipc::CommandReply::success(detail::flow_status(*status));
}

ipc::CommandReply get_aws_login_status(const ipc::CommandCall& call) {
  auto flow_id = call.required<std::string>("flowId");
  if (!flow_id) return ipc::CommandReply::failure(flow_id.error());
  return detail::status_reply(detail::login_state(call.app())->manager, *flow_id);
}

// A refused cancel returns the manager's error. Otherwise the reply is the flow's status as it
// stands after the cancel.
ipc::CommandReply cancel_aws_login(const ipc::CommandCall& call) {
  auto flow_id = call.required<std::string>("flowId");
  if (!flow_id) return ipc::CommandReply::failure(flow_id.error());
  const auto state = detail::login_state(call.app());
  if (auto cancelled = state->manager.cancel(*flow_id); !cancelled) {
    return ipc::CommandReply::failure(corvabel::aws_auth::login::message(cancelled.error()));
  }
  return detail::status_reply(state->manager, *flow_id);
}

}  // namespace corvabel_lib::commands::login
