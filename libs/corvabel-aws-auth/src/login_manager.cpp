/*
 * Keeps a registry of login flows and moves each from waiting towards one final phase, telling an
 * optional hook about it on the way. insert files a flow under a fresh id, phase advances it, and
 * fail or terminate ends it; cancel is terminate with a check for unknown ids. The registry is
 * read and changed under one mutex, and a final flow is no longer changed by these methods, so the
 * first ending wins.
 */
#include "corvabel/aws_auth/login/manager.hpp"

#include <utility>

#include <platform/base/random.hpp>
#include <platform/base/rfc3339.hpp>

namespace corvabel::aws_auth::login {

bool is_final(LoginFlowPhase phase) noexcept {
  switch (phase) {
    case LoginFlowPhase::waiting:
    case LoginFlowPhase::exchanging:
    case LoginFlowPhase::verifying:
    case LoginFlowPhase::persisting:
      return false;
    case LoginFlowPhase::succeeded:
    case LoginFlowPhase::failed:
    case LoginFlowPhase::cancelled:
    case LoginFlowPhase::timed_out:
      return true;
  }
  // A value outside the listed phases counts as final, so phase, fail and terminate leave such a
  // flow alone.
  return true;
}

LoginManager LoginManager::create(LoginHook hook) {
  auto inner = std::make_shared<Inner>();
  inner->hook = std::move(hook);
  return LoginManager(std::move(inner));
}

std::string LoginManager::insert(LoginRequest request) {
  auto [stop, unused_receiver] = platform::async::watch(false);
  // Two clocks are used: expires_at is wall-clock text 300 seconds ahead, while started is
  // monotonic, so elapsed times are not bent by a clock change.
  Entry entry{.request = std::move(request),
              .flow_id = platform::base::uuid_v4(),
              .mode = LoginAuthorizationMode::browser,
              .phase = LoginFlowPhase::waiting,
              .expires_at = platform::base::format_rfc3339(
                  std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() +
                                                                         std::chrono::seconds(300)),
                  platform::base::FractionDigits::automatic, platform::base::UtcSuffix::plus_zero),
              .error = std::nullopt,
              .secrets = std::nullopt,
              .started = std::chrono::steady_clock::now(),
              .stop = std::move(stop)};
  // Read from the entry, because request has been moved into it.
  entry.mode = entry.request.mode;
  std::string id = entry.flow_id;
  std::lock_guard lock(inner_->mutex);
  inner_->registry.insert_or_assign(id, std::move(entry));
  return id;
}

// Callers hold the mutex, so entry stays valid. The hook runs inside that lock, and other threads
// that need the registry wait until it returns.
void LoginManager::emit(std::string_view flow_id, const Entry& entry, std::string_view operation, LoginEventKind kind,
                        std::optional<std::string> error) const {
  const auto elapsed = std::chrono::steady_clock::now() - entry.started;
  LoginEvent event{
      .flow_id = std::string(flow_id),
      .profile = entry.request.profile,
      .tab_id = entry.request.tab_id,
      .error = std::move(error),
      .operation = std::string(operation),
      .elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
      .mode = entry.request.mode,
      .kind = kind};
  if (inner_->hook) inner_->hook(event);
}

// Reports a step without changing the flow. An unknown id is ignored, while a final flow is still
// reported.
void LoginManager::event(std::string_view flow_id, std::string_view operation, LoginEventKind kind,
                         std::optional<std::string> error) const {
  std::lock_guard lock(inner_->mutex);
  const auto it = inner_->registry.find(std::string(flow_id));
  if (it == inner_->registry.end()) return;
  emit(flow_id, it->second, operation, kind, std::move(error));
}

// The caller holds the mutex and has checked that the flow is not final yet. Dropping the secrets
// here means an ended flow keeps none in its entry.
void LoginManager::end_locked(Entry& entry, LoginFlowPhase phase) const {
  entry.phase = phase;
  entry.secrets.reset();
  // Setting the signal also with no receiver is harmless: a later
  // subscriber sees only later values, and the flow is final anyway.
  entry.stop.send(true);
}

void LoginManager::fail(std::string_view flow_id, LoginError error, std::string_view operation) const {
  std::lock_guard lock(inner_->mutex);
  const auto it = inner_->registry.find(std::string(flow_id));
  // A late failure, say from work still running after a cancel, stops here and leaves both phase
  // and error as they were.
  if (it == inner_->registry.end() || is_final(it->second.phase)) return;
  it->second.error = std::string(message(error));
  end_locked(it->second, LoginFlowPhase::failed);
  emit(flow_id, it->second, operation, LoginEventKind::Failed, std::string(message(error)));
}

// Sets the phase alone, leaving secrets and stop signal untouched; ending a flow therefore belongs
// to fail or terminate, which go through end_locked.
std::expected<void, LoginError> LoginManager::phase(std::string_view flow_id, LoginFlowPhase phase) const {
  std::lock_guard lock(inner_->mutex);
  const auto it = inner_->registry.find(std::string(flow_id));
  if (it == inner_->registry.end()) return std::unexpected(LoginError::NotFound);
  if (is_final(it->second.phase)) return std::unexpected(LoginError::Inactive);
  it->second.phase = phase;
  return {};
}

void LoginManager::terminate(std::string_view flow_id, LoginFlowPhase phase, std::string_view operation) const {
  std::lock_guard lock(inner_->mutex);
  const auto it = inner_->registry.find(std::string(flow_id));
  if (it == inner_->registry.end() || is_final(it->second.phase)) return;
  end_locked(it->second, phase);
  emit(flow_id, it->second, operation, LoginEventKind::Succeeded, std::nullopt);
}

std::expected<void, LoginError> LoginManager::cancel(std::string_view flow_id) const {
  // status releases the mutex before terminate takes it again. A flow that has ended by then stays
  // as it is and the call still succeeds; only an unknown id is an error.
  if (auto snapshot = status(flow_id); !snapshot) return std::unexpected(snapshot.error());
  terminate(flow_id, LoginFlowPhase::cancelled, "CancelLogin");
  return {};
}

std::expected<LoginStatus, LoginError> LoginManager::status(std::string_view flow_id) const {
  std::lock_guard lock(inner_->mutex);
  const auto it = inner_->registry.find(std::string(flow_id));
  if (it == inner_->registry.end()) return std::unexpected(LoginError::NotFound);
  const Entry& entry = it->second;
  return LoginStatus{entry.flow_id, entry.mode, entry.phase, entry.expires_at, entry.error};
}

}  // namespace corvabel::aws_auth::login
