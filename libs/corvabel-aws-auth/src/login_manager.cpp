#include "corvabel/aws_auth/login/manager.hpp"

#include <utility>

#include "corvabel/aws_auth/login/backend.hpp"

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
  return true;
}

LoginManager LoginManager::create(LoginHook hook) { return create(std::move(hook), std::make_shared<AwsBackend>()); }

LoginManager LoginManager::create(LoginHook hook, std::shared_ptr<Backend> backend) {
  return create(std::move(hook), std::move(backend), nullptr);
}

LoginManager LoginManager::create(LoginHook hook, std::shared_ptr<Backend> backend,
                                  std::shared_ptr<platform::async::Clock> clock) {
  auto inner = std::make_shared<Inner>();
  inner->hook = std::move(hook);
  inner->backend = backend ? std::move(backend) : std::make_shared<AwsBackend>();
  inner->clock = std::move(clock);
  return LoginManager(std::move(inner));
}

std::pair<Entry, platform::async::WatchReceiver<bool>> LoginManager::make_entry(LoginRequest request) const {
  auto [stop, receiver] = platform::async::watch(false);
  Entry entry{
      .request = std::move(request),
      .flow_id = platform::base::uuid_v4(),
      .mode = LoginAuthorizationMode::browser,
      .phase = LoginFlowPhase::waiting,
      .expires_at = platform::base::format_rfc3339(
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() + kLoginFlowLifetime),
          platform::base::FractionDigits::automatic, platform::base::UtcSuffix::plus_zero),
      .error = std::nullopt,
      .secrets = std::nullopt,
      .started = now(),
      .stop = std::move(stop)};
  entry.mode = entry.request.mode;
  return {std::move(entry), std::move(receiver)};
}

std::string LoginManager::insert(LoginRequest request) {
  auto made = make_entry(std::move(request));
  std::string id = made.first.flow_id;
  std::lock_guard lock(inner_->mutex);
  inner_->registry.insert_or_assign(id, std::move(made.first));
  return id;
}

std::pair<std::string, platform::async::WatchReceiver<bool>> LoginManager::register_flow(
    LoginRequest request, std::string_view trimmed_session) const {
  auto made = make_entry(std::move(request));
  std::string id = made.first.flow_id;
  std::lock_guard lock(inner_->mutex);
  // The newest attempt of a session replaces every running one.
  for (auto& [other_id, other] : inner_->registry) {
    if (is_final(other.phase) || trim_white_space(other.request.login_session) != trimmed_session) continue;
    end_locked(other, LoginFlowPhase::cancelled);
    emit(other_id, other, "CancelLogin", LoginEventKind::Succeeded, std::nullopt);
  }
  // Ended flows stay readable for a while; a running flow is never removed.
  const auto at = now();
  std::erase_if(inner_->registry, [&](const auto& item) {
    return is_final(item.second.phase) &&
           std::chrono::duration_cast<std::chrono::seconds>(at - item.second.started) >= kLoginFlowRetention;
  });
  made.first.started = at;
  inner_->registry.insert_or_assign(id, std::move(made.first));
  return {std::move(id), std::move(made.second)};
}

void LoginManager::emit(std::string_view flow_id, const Entry& entry, std::string_view operation, LoginEventKind kind,
                        std::optional<std::string> error) const {
  const auto elapsed = now() - entry.started;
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

void LoginManager::event(std::string_view flow_id, std::string_view operation, LoginEventKind kind,
                         std::optional<std::string> error) const {
  std::lock_guard lock(inner_->mutex);
  const auto it = inner_->registry.find(std::string(flow_id));
  if (it == inner_->registry.end()) return;
  emit(flow_id, it->second, operation, kind, std::move(error));
}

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
  if (it == inner_->registry.end() || is_final(it->second.phase)) return;
  it->second.error = std::string(message(error));
  end_locked(it->second, LoginFlowPhase::failed);
  emit(flow_id, it->second, operation, LoginEventKind::Failed, std::string(message(error)));
}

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
