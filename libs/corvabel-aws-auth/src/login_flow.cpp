// The sign-in flow itself: start, the flow task with its browser callback,
// the pasted code and the completion (exchange, identity check, cache write).

#include <string>
#include <utility>

#include <fmt/format.h>

#include <corvabel/aws_auth/login/backend.hpp>
#include <corvabel/aws_auth/login/cache.hpp>
#include <corvabel/aws_auth/login/listener.hpp>
#include <corvabel/aws_auth/login/manager.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/select.hpp>
#include <platform/async/sleep.hpp>

namespace corvabel::aws_auth::login {

struct LoginFlowAccess {
  static std::pair<std::string, platform::async::WatchReceiver<bool>> register_flow(const LoginManager& manager,
                                                                                    LoginRequest request,
                                                                                    std::string_view trimmed) {
    return manager.register_flow(std::move(request), trimmed);
  }
};

namespace login_flow_detail {

namespace async = platform::async;
using asio::ip::tcp;
using platform::base::SecretString;
using Registry = LoginManager::Registry;

// The browser half of a flow task: serve the listener until a code, a
// denial or a listener failure.
async::Task<void> serve_login_callback(LoginManager manager, std::string flow_id, tcp::acceptor listener) {
  // Copies the state out in one short registry access, so the registry is not held while waiting
  // for the browser. If the flow is gone or has no secrets, there is nothing to wait for and the
  // port is closed.
  auto state = manager.with_registry([&](Registry& registry) -> std::optional<std::string> {
    const auto it = registry.find(flow_id);
    if (it == registry.end() || !it->second.secrets) return std::nullopt;
    return it->second.secrets->state();
  });
  if (!state) {
    std::error_code ignored;
    listener.close(ignored);
    co_return;
  }
  // A refused callback is recorded as an event and does not itself end the flow. The lambda holds
  // its own copies of the manager and the id because it is moved into the receiving task.
  RefusalReporter report = [manager, flow_id](LoginError refusal) {
    manager.event(flow_id, "ValidateLoginCallback", LoginEventKind::Failed, std::string(message(refusal)));
  };
  auto receiving = receive_callback(std::move(listener), std::move(*state), std::move(report));
  auto code = co_await std::move(receiving);
  if (!code) {
    manager.fail(flow_id, code.error(), "CallbackListener");
    co_return;
  }
  // The result can be dropped because `complete` records a failed step on the flow itself.
  auto completing = manager.complete(flow_id, std::move(*code));
  (void)co_await std::move(completing);
}

// The flow task: the first of the flow's end, its time limit and (browser
// mode) the callback. The branches are looked at in this fixed order; since
// `terminate` and `fail` leave an ended flow alone, the order changes
// nothing visible.
async::Task<void> watch_flow(LoginManager manager, std::string flow_id, async::WatchReceiver<bool> stop,
                             std::optional<tcp::acceptor> listener) {
  auto limit = async::sleep(kLoginFlowLifetime);
  bool timed_out = false;
  if (listener) {
    auto callback = serve_login_callback(manager, flow_id, std::move(*listener));
    // Moving out of an optional leaves it engaged with an emptied acceptor, so it is cleared by
    // hand.
    listener.reset();
    // The time limit has to stay the second branch here and in the race below, since index 1 is
    // what marks a time-out.
    auto race = async::select(stop.changed(), std::move(limit), std::move(callback));
    auto picked = co_await std::move(race);
    timed_out = picked.index() == 1;
  } else {
    // Without a listener the task only watches for the end or the time limit; the code arrives
    // through `submit_code`.
    auto race = async::select(stop.changed(), std::move(limit));
    auto picked = co_await std::move(race);
    timed_out = picked.index() == 1;
  }
  // The listener is closed by now: the losing callback branch is gone.
  if (timed_out) manager.terminate(flow_id, LoginFlowPhase::timed_out, "LoginTimeout");
}

// What `complete_flow` takes out of the registry in one step, so that the network calls can run
// without holding it.
struct TakenFlow {
  Secrets secrets;
  LoginRequest request;
  async::WatchReceiver<bool> stop;
};

std::expected<void, LoginError> failed_step(const LoginManager& manager, const std::string& flow_id, LoginError error,
                                            std::string_view operation) {
  manager.fail(flow_id, error, operation);
  return std::unexpected(error);
}

// Takes a flow from waiting through exchanging, verifying and persisting to succeeded. The browser
// callback and the pasted code both end up here. The first step moves the secrets out and changes
// the phase under one lock, so a code is sent at most once per flow: a second call no longer finds
// the flow waiting and gets Inactive.
async::Task<std::expected<void, LoginError>> complete_flow(LoginManager manager, std::string flow_id,
                                                           SecretString code) {
  auto taken = manager.with_registry([&](Registry& registry) -> std::expected<TakenFlow, LoginError> {
    const auto it = registry.find(flow_id);
    if (it == registry.end()) return std::unexpected(LoginError::NotFound);
    Entry& entry = it->second;
    if (entry.phase != LoginFlowPhase::waiting || !entry.secrets) return std::unexpected(LoginError::Inactive);
    // Subscribing under the same lock as the phase test leaves no gap: an end before it shows in
    // the phase, and an end after it reaches this receiver.
    TakenFlow out{std::move(*entry.secrets), entry.request, entry.stop.subscribe()};
    // A moved-from optional still counts as filled. The reset is what makes the other tests of
    // `entry.secrets` see that the secrets are taken.
    entry.secrets.reset();
    entry.phase = LoginFlowPhase::exchanging;
    return out;
  });
  if (!taken) co_return std::unexpected(taken.error());
  manager.event(flow_id, "CreateOAuth2Token", LoginEventKind::Started, std::nullopt);
  // This shared pointer keeps the backend alive across the awaits below.
  const std::shared_ptr<Backend> backend = manager.backend();

  // The flow's end is looked at first at every wake-up: a cancellation or
  // time-out drops the call in flight and records nothing more.
  auto exchange = backend->exchange(taken->secrets, std::move(code));
  // The exchange holds a reference to `taken->secrets`, so `taken` must stay in this frame,
  // unmoved, until the race is over.
  auto exchange_race = async::select(taken->stop.changed(), std::move(exchange));
  auto exchanged = co_await std::move(exchange_race);
  // Both tests are needed: the exchange may win the race and the flow may still end before this
  // line runs. No failure is recorded, since the flow has already ended.
  if (exchanged.index() == 0 || taken->stop.has_changed()) co_return std::unexpected(LoginError::Inactive);
  auto& tokens = std::get<1>(exchanged);
  if (!tokens) co_return failed_step(manager, flow_id, tokens.error(), "CreateOAuth2Token");
  manager.event(flow_id, "CreateOAuth2Token", LoginEventKind::Succeeded, std::nullopt);
  // The phase change can be refused; that error goes straight back and is not recorded as a failed
  // step.
  if (auto moved = manager.phase(flow_id, LoginFlowPhase::verifying); !moved) co_return moved;

  manager.event(flow_id, "VerifyLoginIdentity", LoginEventKind::Started, std::nullopt);
  // The backend compares this text exactly with the ARN from STS, so it is trimmed here in the
  // same way as when the flow started.
  auto verify =
      backend->verify(taken->request.region, std::string(trim_white_space(taken->request.login_session)), *tokens);
  auto verify_race = async::select(taken->stop.changed(), std::move(verify));
  auto verified = co_await std::move(verify_race);
  if (verified.index() == 0 || taken->stop.has_changed()) co_return std::unexpected(LoginError::Inactive);
  auto& account = std::get<1>(verified);
  if (!account) co_return failed_step(manager, flow_id, account.error(), "VerifyLoginIdentity");
  manager.event(flow_id, "VerifyLoginIdentity", LoginEventKind::Succeeded, std::nullopt);
  if (auto moved = manager.phase(flow_id, LoginFlowPhase::persisting); !moved) co_return moved;

  manager.event(flow_id, "WriteLoginCache", LoginEventKind::Started, std::nullopt);
  // The write runs under the registry lock, so no cancellation can come
  // between the file and the phase succeeded.
  auto persisted = manager.with_registry([&](Registry& registry) -> std::expected<void, LoginError> {
    // The flow is looked up anew because the registry may have changed during the awaits, which
    // also makes an older iterator or reference unusable.
    const auto it = registry.find(flow_id);
    if (it == registry.end()) return std::unexpected(LoginError::NotFound);
    Entry& entry = it->second;
    if (is_final(entry.phase)) return std::unexpected(LoginError::Inactive);
    auto directory = cache::directory(taken->request.cache_directory);
    if (!directory) return std::unexpected(directory.error());
    // On failure the phase stays at persisting for the moment; `failed_step` records the error
    // once the lock has been released.
    if (auto written = backend->persist(*directory, taken->request.login_session, *account, *tokens, taken->secrets);
        !written) {
      return written;
    }
    entry.phase = LoginFlowPhase::succeeded;
    entry.secrets.reset();
    // Wakes the watching task, which ends its wait for the time limit. In browser mode this
    // coroutine runs inside a branch of that same task, and the wake-up can drop the branch.
    // Nothing after this point awaits, so it still runs to its end; an await added below could be
    // cut off.
    entry.stop.send(true);
    // While the registry is held, this code uses `emit` with the entry at hand; `event`, `fail`
    // and `phase` are called only outside it. New steps should keep to that split.
    manager.emit(flow_id, entry, "WriteLoginCache", LoginEventKind::Succeeded, std::nullopt);
    return {};
  });
  if (!persisted) co_return failed_step(manager, flow_id, persisted.error(), "WriteLoginCache");
  co_return std::expected<void, LoginError>{};
}

// Accepts a pasted code only for a waiting flow that was started in code mode; a browser flow
// answers Inactive. A code that cannot be parsed is recorded as an event, but phase and secrets
// stay as they are, so the user can paste again while the flow is waiting.
async::Task<std::expected<void, LoginError>> submit_flow_code(LoginManager manager, std::string flow_id,
                                                              SecretString pasted) {
  auto code = manager.with_registry([&](Registry& registry) -> std::expected<SecretString, LoginError> {
    const auto it = registry.find(flow_id);
    if (it == registry.end()) return std::unexpected(LoginError::NotFound);
    const Entry& entry = it->second;
    if (entry.phase != LoginFlowPhase::waiting || entry.mode != LoginAuthorizationMode::code || !entry.secrets) {
      return std::unexpected(LoginError::Inactive);
    }
    auto parsed = parse_manual_code(pasted.expose(), entry.secrets->state());
    if (!parsed) {
      manager.emit(flow_id, entry, "ValidateLoginCode", LoginEventKind::Failed, std::string(message(parsed.error())));
    }
    return parsed;
  });
  if (!code) co_return std::unexpected(code.error());
  // The lock is free between the test above and this call, so two submissions may both get this
  // far. `complete_flow` tests again as it takes the secrets, and only one of them goes on.
  auto completing = complete_flow(manager, std::move(flow_id), std::move(*code));
  co_return co_await std::move(completing);
}

// Registers the flow, prepares the redirect address, creates and stores the secrets, and only then
// starts the watching task. An invalid session is refused before registration and leaves no entry;
// later failures have a flow on which they can be recorded.
async::Task<std::expected<StartedLogin, LoginError>> start_flow(LoginManager manager, LoginRequest request) {
  const std::string trimmed(trim_white_space(request.login_session));
  if (!valid_session(trimmed)) co_return std::unexpected(LoginError::InvalidSession);
  // Mode and region are copied out here because `request` is moved into the registration below.
  const LoginAuthorizationMode mode = request.mode;
  const std::string region = request.region;
  auto registered = LoginFlowAccess::register_flow(manager, std::move(request), trimmed);
  const std::string flow_id = registered.first;
  manager.event(flow_id, "StartLogin", LoginEventKind::Succeeded, std::nullopt);

  std::optional<tcp::acceptor> listener;
  std::string redirect_uri;
  if (mode == LoginAuthorizationMode::code) {
    redirect_uri = signin_endpoint(region) + "/v1/sessions/confirmation";
  } else {
    auto binding = manager.backend()->listener();
    auto bound = co_await std::move(binding);
    if (!bound) {
      manager.fail(flow_id, LoginError::CallbackUnavailable, "CallbackListener");
      co_return std::unexpected(LoginError::CallbackUnavailable);
    }
    listener.emplace(std::move(*bound));
    manager.event(flow_id, "CallbackListener", LoginEventKind::Succeeded, std::nullopt);
    std::error_code error;
    const auto local = listener->local_endpoint(error);
    if (error) {
      manager.fail(flow_id, LoginError::CallbackUnavailable, "CallbackListener");
      co_return std::unexpected(LoginError::CallbackUnavailable);
    }
    redirect_uri = fmt::format("http://127.0.0.1:{}/oauth/callback", local.port());
  }

  auto secrets = Secrets::create(region, mode, std::move(redirect_uri));
  if (!secrets) {
    manager.fail(flow_id, secrets.error(), "StartLogin");
    co_return std::unexpected(secrets.error());
  }
  // Has to be read before the secrets are moved into the registry below.
  std::string url = secrets->authorization_url();
  auto stored = manager.with_registry([&](Registry& registry) -> std::expected<std::string, LoginError> {
    const auto it = registry.find(flow_id);
    if (it == registry.end()) return std::unexpected(LoginError::NotFound);
    // The flow may have been ended while the listener was being opened. Secrets stored now would
    // stay behind in an ended flow, so the start fails instead.
    if (is_final(it->second.phase)) return std::unexpected(LoginError::Inactive);
    it->second.secrets.emplace(std::move(*secrets));
    return it->second.expires_at;
  });
  // A listener not handed to the task closes when it goes out of scope.
  if (!stored) co_return std::unexpected(stored.error());
  // The task is detached and gets its own copies of the manager and the id, so it does not depend
  // on this coroutine. A browser that connects before the task runs is not turned away: the port
  // is already listening and the system queues the connection.
  async::spawn(watch_flow(manager, flow_id, std::move(registered.second), std::move(listener))).detach();
  co_return StartedLogin{flow_id, std::move(url), std::move(*stored)};
}

}  // namespace login_flow_detail

// Hands the coroutine a copy of the manager, so the returned task does not refer to this object
// while it is suspended.
platform::async::Task<std::expected<StartedLogin, LoginError>> LoginManager::start(LoginRequest request) const {
  return login_flow_detail::start_flow(*this, std::move(request));
}

platform::async::Task<std::expected<void, LoginError>> LoginManager::submit_code(
    std::string flow_id, platform::base::SecretString pasted) const {
  return login_flow_detail::submit_flow_code(*this, std::move(flow_id), std::move(pasted));
}

platform::async::Task<std::expected<void, LoginError>> LoginManager::complete(std::string flow_id,
                                                                              platform::base::SecretString code) const {
  return login_flow_detail::complete_flow(*this, std::move(flow_id), std::move(code));
}

}  // namespace corvabel::aws_auth::login
